#pragma once
// Delivery of the messages that the main thread publishes: each is tracked
// by its own message id, so the completion of a birth packet or of any other
// message never confirms it, and a lost connection ends every wait. Several
// may be tracked at once (batches in flight).
//
// The publisher calls ack_arm, publishes, then ack_expect with the id the
// client gave (or ack_disarm if the client refused the message), then
// ack_wait (the message just published), or ack_state / ack_wait_for and
// ack_forget for messages it keeps in flight. The network thread reports
// completions and losses.
#include <cstdint>

// Starts tracking; completions seen from here on count, even those that
// arrive before the publisher knows the message id.
void ack_arm();

// The id of the message just published; it is tracked until ack_forget.
void ack_expect(int mid);

// Stops tracking without waiting (the message was refused).
void ack_disarm();

// A message completed: a QoS 0 message was written out, or the broker's
// acknowledgement of a QoS 1 or 2 message arrived.
void ack_completed(int mid);

// The broker connection was lost or closed.
void ack_link_lost();

// Wakes a waiter so that it sees a stop at once.
void ack_wake();

// Blocks until the message last given to ack_expect completes (0), or the
// connection is lost or quit_flag is set first (1). Ends its tracking.
int ack_wait();

// 0 when `mid` completed, 1 when the connection it went out on was lost (or
// it is not tracked), 2 while it is still awaited.
int ack_state(int mid);

// Blocks until `mid` completes (0), or its connection is lost or quit_flag
// is set first (1). Keeps the tracking.
int ack_wait_for(int mid);

// Ends the tracking of `mid`.
void ack_forget(int mid);
