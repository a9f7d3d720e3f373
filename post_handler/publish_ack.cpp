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

std::mutex ack_mutex;
std::condition_variable ack_changed;
bool armed = false;
bool id_known = false;
int awaited = 0;
bool delivered = false;
bool lost = false;
std::vector<int> early;  // completions seen while the id was not yet known

} // namespace

void ack_arm()
{
    std::lock_guard<std::mutex> lock(ack_mutex);
    armed = true;
    id_known = false;
    delivered = false;
    lost = false;
    early.clear();
}

void ack_expect(int mid)
{
    std::lock_guard<std::mutex> lock(ack_mutex);
    awaited = mid;
    id_known = true;
    // A QoS 0 message can be written out, and reported, before the client
    // hands its id back to the publisher.
    delivered = std::find(early.begin(), early.end(), mid) != early.end();
    early.clear();
}

void ack_disarm()
{
    std::lock_guard<std::mutex> lock(ack_mutex);
    armed = false;
    early.clear();
}

void ack_completed(int mid)
{
    std::lock_guard<std::mutex> lock(ack_mutex);
    if (!armed)
        return;
    if (id_known) {
        if (mid == awaited) {
            delivered = true;
            ack_changed.notify_all();
        }
    } else if (early.size() < kEarlyLimit) {
        early.push_back(mid);
    }
}

void ack_link_lost()
{
    std::lock_guard<std::mutex> lock(ack_mutex);
    if (!armed)
        return;
    lost = true;
    ack_changed.notify_all();
}

void ack_wake()
{
    std::lock_guard<std::mutex> lock(ack_mutex);
    ack_changed.notify_all();
}

int ack_wait()
{
    std::unique_lock<std::mutex> lock(ack_mutex);
    while (!delivered && !lost && !quit_flag.load())
        ack_changed.wait_for(lock, kStopCheck);
    const bool ok = delivered;
    armed = false;
    return ok ? 0 : 1;
}
