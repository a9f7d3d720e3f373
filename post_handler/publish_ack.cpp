#include "publish_ack.h"

#include "uploader_state.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace {

// A signal handler cannot notify the condition, so the waiter also looks at
// quit_flag this often.
constexpr auto kStopCheck = std::chrono::milliseconds(100);
// Completions that can arrive between the publish call and the publisher
// learning its message id are a handful; a bound keeps a flood harmless.
constexpr size_t kEarlyLimit = 64;

struct Tracked {
    int mid;
    bool done;
    uint32_t losses;  // link losses counted when it was published
};

std::mutex ack_mutex;
std::condition_variable ack_changed;
bool arming = false;
uint32_t arm_losses = 0;
uint32_t losses = 0;
int last_mid = 0;
std::vector<Tracked> tracked;
std::vector<int> early;  // completions seen while the id was not yet known

// Message ids start again with every client, so an entry from before a loss
// never matches a completion from after it.
Tracked *find(int mid)
{
    for (Tracked &entry : tracked) {
        if (entry.mid == mid && entry.losses == losses)
            return &entry;
    }
    return nullptr;
}

int state_locked(int mid)
{
    for (const Tracked &entry : tracked) {
        if (entry.mid != mid)
            continue;
        if (entry.done)
            return 0;
        return entry.losses == losses ? 2 : 1;
    }
    return 1;
}

void forget_locked(int mid)
{
    const auto at = std::find_if(tracked.begin(), tracked.end(), [mid](const Tracked &e) { return e.mid == mid; });
    if (at != tracked.end())
        tracked.erase(at);
}

} // namespace

void ack_arm()
{
    std::lock_guard<std::mutex> lock(ack_mutex);
    arming = true;
    arm_losses = losses;
    early.clear();
}

void ack_expect(int mid)
{
    std::lock_guard<std::mutex> lock(ack_mutex);
    // A QoS 0 message can be written out, and reported, before the client
    // hands its id back to the publisher.
    const bool done = std::find(early.begin(), early.end(), mid) != early.end();
    forget_locked(mid);
    tracked.push_back({mid, done, arm_losses});
    last_mid = mid;
    arming = false;
    early.clear();
}

void ack_disarm()
{
    std::lock_guard<std::mutex> lock(ack_mutex);
    arming = false;
    early.clear();
}

void ack_completed(int mid)
{
    std::lock_guard<std::mutex> lock(ack_mutex);
    Tracked *entry = find(mid);
    if (entry != nullptr) {
        entry->done = true;
        ack_changed.notify_all();
    } else if (arming && early.size() < kEarlyLimit) {
        early.push_back(mid);
    }
}

void ack_link_lost()
{
    std::lock_guard<std::mutex> lock(ack_mutex);
    ++losses;
    ack_changed.notify_all();
}

void ack_wake()
{
    std::lock_guard<std::mutex> lock(ack_mutex);
    ack_changed.notify_all();
}

int ack_state(int mid)
{
    std::lock_guard<std::mutex> lock(ack_mutex);
    return state_locked(mid);
}

int ack_wait_for(int mid)
{
    std::unique_lock<std::mutex> lock(ack_mutex);
    int state;
    while ((state = state_locked(mid)) == 2 && !quit_flag.load())
        ack_changed.wait_for(lock, kStopCheck);
    return state == 0 ? 0 : 1;
}

void ack_forget(int mid)
{
    std::lock_guard<std::mutex> lock(ack_mutex);
    forget_locked(mid);
}

int ack_wait()
{
    int mid;
    {
        std::lock_guard<std::mutex> lock(ack_mutex);
        mid = last_mid;
    }
    const int result = ack_wait_for(mid);
    ack_forget(mid);
    return result;
}
