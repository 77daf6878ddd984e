// Runs a task from the test thread as Runtime::block_on does, for at most `limit` of real time,
// whatever the runtime's clock: a task still running then is aborted and fails the test, saying
// what the test waited for: it ends the test with an exception, which the test framework reports.
// For waits on something that may never come: a status, a change, a reply.
//
//   auto snapshot = test::block_on_within(runtime, 60s, until_signed_out(auth), "signed out");
//   test::wait_within(started, 60s, "the job to start");   // a latch another thread opens
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/runtime/runtime.hpp"

namespace corvane::test {

namespace detail {

template <class T>
struct Outcome {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
  std::exception_ptr error;
};

template <class T>
runtime::Task<void> deliver(runtime::Task<T> task, std::shared_ptr<Outcome<T>> outcome) {
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
    } else {
      T value = co_await std::move(task);
      std::lock_guard lock(outcome->mutex);
      outcome->value.emplace(std::move(value));
    }
  } catch (...) {
    error = std::current_exception();
  }
  std::lock_guard lock(outcome->mutex);
  outcome->error = error;
  outcome->done = true;
  outcome->ended.notify_all();
}

[[noreturn]] inline void never_came(std::chrono::milliseconds limit, const std::string& what) {
  std::ostringstream said;
  said << "waited " << std::chrono::duration<double>(limit).count() << " s for " << what
       << ": it never came";
  throw std::runtime_error(said.str());
}

}  // namespace detail

// Waits for the latch to open, for at most `limit` of real time; it ends the test as above.
inline void wait_within(std::latch& latch, std::chrono::milliseconds limit,
                        const std::string& what) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!latch.try_wait()) {
    if (std::chrono::steady_clock::now() >= deadline) detail::never_came(limit, what);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

template <class T>
T block_on_within(runtime::Runtime& runtime, std::chrono::milliseconds limit, runtime::Task<T> task,
                  const std::string& what) {
  auto outcome = std::make_shared<detail::Outcome<T>>();
  const runtime::TaskHandle handle = runtime.spawn(detail::deliver(std::move(task), outcome));
  std::unique_lock lock(outcome->mutex);
  if (!outcome->ended.wait_for(lock, limit, [&] { return outcome->done; })) {
    lock.unlock();
    handle.abort();
    detail::never_came(limit, what);
  }
  if (outcome->error) std::rethrow_exception(outcome->error);
  if constexpr (!std::is_void_v<T>) return std::move(*outcome->value);
}

}  // namespace corvane::test
