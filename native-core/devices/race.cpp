/*
 * Runs each task inside a spawned contender that reports into a shared RaceState. The first report
 * wakes first_of, which aborts and joins the contenders before it reads the results, so more than
 * one entry can be true when others finished before their abort took effect.
 */
#include "native-core/devices/race.hpp"

#include <exception>
#include <mutex>

#include "platform/runtime/runtime.hpp"

namespace corvane::devices {
namespace {

struct RaceState {
  explicit RaceState(std::size_t n) : done(n, false) {}
  std::mutex mutex;
  std::vector<bool> done;
  std::exception_ptr error;
  runtime::Notify finished;
};

runtime::Task<void> contend(std::shared_ptr<RaceState> state, std::size_t index,
                            runtime::Task<void> task) {
  std::exception_ptr error;
  try {
    co_await std::move(task);
  } catch (...) {
    error = std::current_exception();
  }
  // An abort is passed on without being recorded or notified, so a stopped loser neither wakes the
  // race nor becomes its error.
  if (error && runtime::is_abort(error)) std::rethrow_exception(error);
  {
    std::lock_guard lock(state->mutex);
    if (error) {
      if (!state->error) state->error = error;
    } else {
      state->done[index] = true;
    }
  }
  state->finished.notify_one();
}

}  // namespace

runtime::Task<std::vector<bool>> first_of(std::vector<runtime::Task<void>> tasks) {
  auto state = std::make_shared<RaceState>(tasks.size());
  std::vector<runtime::TaskHandle> handles;
  // Abandoning the race (this task aborted) stops every contender too.
  struct AbortAll {
    std::vector<runtime::TaskHandle>& handles;
    ~AbortAll() {
      for (const auto& handle : handles) handle.abort();
    }
  } abort_all{handles};
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    handles.push_back(runtime::spawn(contend(state, i, std::move(tasks[i]))));
  }
  // Needs at least one task, since only a contender's report ends this wait.
  co_await state->finished.notified();
  for (const auto& handle : handles) handle.abort();
  for (const auto& handle : handles) co_await handle.join();
  std::lock_guard lock(state->mutex);
  // An error outranks finished contenders: it is rethrown even if some entry of done is true.
  if (state->error) std::rethrow_exception(state->error);
  co_return state->done;
}

}  // namespace corvane::devices
