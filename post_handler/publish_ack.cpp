#include "publish_ack.h"

#include "uploader_state.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace {

// A signal handler cannot notify the condition, so a waiter also looks at
// quit_flag this often.
constexpr auto kStopCheck = std::chrono::milliseconds(100);

enum class State { Pending, Done, Failed };

struct Entry {
    Ticket ticket;
    uint32_t generation;
    int mid;
    State state;
};

std::mutex ack_mutex;
std::condition_variable ack_changed;
uint32_t generation = 1;
Ticket last_ticket = 0;
uint64_t changes = 0;
// A few per sensor and the ping at most; the owner forgets each.
std::vector<Entry> entries;

void changed_locked()
{
    ++changes;
    ack_changed.notify_all();
}

// Fails the pending entries that `fails` picks.
template <typename Predicate>
void fail_locked(Predicate fails)
{
    bool any = false;
    for (Entry &entry : entries) {
        if (entry.state == State::Pending && fails(entry)) {
            entry.state = State::Failed;
            any = true;
        }
    }
    if (any)
        changed_locked();
}

void id_taken_locked(int mid)
{
    fail_locked([mid](const Entry &e) { return e.generation == generation && e.mid == mid; });
}

Entry *find_locked(Ticket ticket)
{
    for (Entry &entry : entries) {
        if (entry.ticket == ticket)
            return &entry;
    }
    return nullptr;
}

} // namespace

Ticket ack_publish(int (*publish)(void *context, int *mid), void *context)
{
    // The lock is held through the publish: the network thread's completion
    // handler waits for it, so the ticket exists before its answer counts.
    // The library takes none of its callback locks in a publish call.
    std::lock_guard<std::mutex> lock(ack_mutex);
    int mid = 0;
    if (publish(context, &mid) != 0)
        return 0;
    id_taken_locked(mid);
    entries.push_back({++last_ticket, generation, mid, State::Pending});
    return last_ticket;
}

void ack_untracked(int mid)
{
    std::lock_guard<std::mutex> lock(ack_mutex);
    id_taken_locked(mid);
}

void ack_completed(int mid)
{
    std::lock_guard<std::mutex> lock(ack_mutex);
    for (Entry &entry : entries) {
        if (entry.state == State::Pending && entry.generation == generation && entry.mid == mid) {
            entry.state = State::Done;
            changed_locked();
            return;
        }
    }
}

void ack_link_lost(bool resent)
{
    std::lock_guard<std::mutex> lock(ack_mutex);
    if (!resent)
        fail_locked([](const Entry &) { return true; });
    changed_locked();
}

void ack_client_ended()
{
    std::lock_guard<std::mutex> lock(ack_mutex);
    fail_locked([](const Entry &) { return true; });
    ++generation;
    changed_locked();
}

int ack_state(Ticket ticket)
{
    std::lock_guard<std::mutex> lock(ack_mutex);
    const Entry *entry = find_locked(ticket);
    if (entry == nullptr || entry->state == State::Failed)
        return 1;
    return entry->state == State::Done ? 0 : 2;
}

void ack_forget(Ticket ticket)
{
    std::lock_guard<std::mutex> lock(ack_mutex);
    entries.erase(std::remove_if(entries.begin(), entries.end(), [ticket](const Entry &e) { return e.ticket == ticket; }),
                  entries.end());
}

uint64_t ack_changes()
{
    std::lock_guard<std::mutex> lock(ack_mutex);
    return changes;
}

void ack_wait_change(uint64_t seen, std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    std::unique_lock<std::mutex> lock(ack_mutex);
    while (changes == seen && !quit_flag.load()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until)
            return;
        ack_changed.wait_for(lock, std::min<std::chrono::steady_clock::duration>(until - now, kStopCheck));
    }
}

void ack_wake()
{
    std::lock_guard<std::mutex> lock(ack_mutex);
    changed_locked();
}
