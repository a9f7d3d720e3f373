#pragma once
// Delivery tickets of the messages that the main thread publishes. Every
// publish gets a ticket that no later publish can share: the pair of the
// client's generation (a new one for every client made) and the message id
// that client gave. A ticket is pending until the broker's answer for that
// pair arrives (done) or until nothing can answer it any more (failed):
//  - the client that sent it is given up: its messages go with it;
//  - the link is lost and the client will not send it again: a QoS 0
//    message not yet written out; a QoS 2 message, whose second half a clean
//    session may complete for a message the broker already dropped;
//  - a later message of the same client took the same id (ids wrap at
//    65535), so the two answers could not be told apart.
// At QoS 1 a ticket outlives a link loss: the same client sends the message
// again on its next connection, and that acknowledgement is the broker's
// real answer.
//
// The network thread reports completions, losses and clients; the main
// thread publishes, reads states and waits for changes.
#include <chrono>
#include <cstdint>

// 0 is no ticket.
using Ticket = uint64_t;

// Publishes through `publish` (which returns 0 or 1 and stores the message
// id it was given) with the tracking locked, so that no completion can come
// before the ticket exists. The ticket of an accepted message, or 0.
Ticket ack_publish(int (*publish)(void *context, int *mid), void *context);

// A message published outside the tickets (birth packet, ping) took `mid`:
// a pending ticket of the same client and id can no longer be told apart.
void ack_untracked(int mid);

// The current client reported message `mid` complete: a QoS 0 message was
// written out, or the broker's PUBACK (QoS 1) or PUBCOMP (QoS 2) arrived.
void ack_completed(int mid);

// The link was lost; `resent` tells whether the client sends its pending
// messages again on its next connection (QoS 1).
void ack_link_lost(bool resent);

// The current client is given up; the next one starts a new generation.
void ack_client_ended();

// 0 done, 1 failed (or not tracked), 2 pending.
int ack_state(Ticket ticket);

// Ends the tracking of `ticket`.
void ack_forget(Ticket ticket);

// Counts every change of state (and every ack_wake); read it before looking
// at the states, then wait with ack_wait_change so that no change is missed.
uint64_t ack_changes();

// Blocks until ack_changes differs from `seen`, `limit` has passed or
// quit_flag is set (looked at every 100 ms).
void ack_wait_change(uint64_t seen, std::chrono::milliseconds limit);

// Wakes a waiter (the connection came up, a stop was asked for).
void ack_wake();
