#include "thread.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Uses about `bytes` of its stack in frames of 4 KiB that the compiler cannot
// fold away; a stack smaller than that ends the process.
size_t touch_stack(size_t bytes)
{
    volatile char frame[4096];
    std::memset(const_cast<char *>(frame), static_cast<int>(bytes & 0xff), sizeof frame);
    if (bytes <= sizeof frame)
        return frame[bytes % sizeof frame];
    return frame[0] + touch_stack(bytes - sizeof frame);
}

void *deep_worker(void *)
{
    // Three quarters of the chosen size: more than musl's 128 KiB default.
    touch_stack(worker_stack_bytes * 3 / 4);
    return reinterpret_cast<void *>(1);
}

void *report_stack_size(void *result)
{
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstacksize(&attributes, static_cast<size_t *>(result));
        pthread_attr_destroy(&attributes);
    }
    return nullptr;
}

} // namespace

TEST(WorkerThread, GetsTheChosenStackWhateverTheCLibraryDefault)
{
    pthread_t thread;
    size_t size = 0;
    ASSERT_EQ(start_worker_thread(&thread, report_stack_size, &size), 0);
    pthread_join(thread, nullptr);
    EXPECT_GE(size, worker_stack_bytes);
    EXPECT_LT(size, 2 * worker_stack_bytes);

    void *result = nullptr;
    ASSERT_EQ(start_worker_thread(&thread, deep_worker, nullptr), 0);
    pthread_join(thread, &result);
    EXPECT_EQ(result, reinterpret_cast<void *>(1));
}
