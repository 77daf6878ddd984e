#pragma once
// Internal to the runtime: called on a task's strand as the task ends, once it has left the
// runtime's live tasks and before its end is seen (its joiners and block_on woken). Nothing unless
// set; tests set it to hold that moment, which a busy machine can stretch.

#include <atomic>

namespace corvane::runtime::detail {

using TaskEnding = void (*)();

extern std::atomic<TaskEnding> task_ending;

}  // namespace corvane::runtime::detail
