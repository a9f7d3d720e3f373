#pragma once
// Worker threads of the daemons. Their stack size is set here, not left to
// the C library: glibc gives a thread 8 MiB, the board's musl 128 KiB, and a
// worker that runs SQLite statements must not depend on which one it got.
#include <pthread.h>
#include <cstddef>

// Room for SQLite's deepest statements (its parser and VDBE frames) with
// margin; twice musl's default, a thirty-second of glibc's. Only the pages a
// thread touches become resident.
constexpr size_t worker_stack_bytes = 256 * 1024;

// Starts `entry(argument)` on a new thread with worker_stack_bytes of stack
// and the caller's signal mask. 0 on success, else the pthread error number.
int start_worker_thread(pthread_t *thread, void *(*entry)(void *), void *argument);

