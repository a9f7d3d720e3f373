#pragma once
// Delivery of the one message that the main thread waits for: its own
// message id is awaited, so the completion of a birth packet or of any other
// message never confirms it, and a lost connection ends the wait.
//
// The publisher calls ack_arm, publishes, then ack_expect with the id the
// client gave (or ack_disarm if the client refused the message), then
// ack_wait. The network thread reports completions and losses.

// Starts tracking; completions seen from here on count, even those that
// arrive before the publisher knows the message id.
void ack_arm();

// The id of the message awaited.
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

// Blocks until the awaited message completes (0), or the connection is lost
// or quit_flag is set first (1). Ends the tracking.
int ack_wait();
