#pragma once
// Internal to the runtime: how the blocking pool starts a thread. pthread_create unless replaced;
// tests replace it to see what a refused start does, since the machine's own thread limit
// cannot be reached safely from a test.

#include <pthread.h>

#include <atomic>

namespace corvane::runtime::detail {

using StartThread = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

extern std::atomic<StartThread> start_pool_thread;

}  // namespace corvane::runtime::detail
