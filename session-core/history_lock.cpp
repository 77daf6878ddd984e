#include "session-core/history_lock.hpp"

#include <memory>
#include <mutex>
#include <optional>

#include "platform/runtime/runtime.hpp"

namespace corvane::session_core {

namespace files = common::files;

namespace {

constexpr std::chrono::milliseconds kRetryPause{25};

// Makes the lock file's directory; why not, when it cannot.
std::optional<std::string> prepare(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  if (parent.empty() || !path.has_filename()) return "Invalid app-data directory.";
  // The data directory itself must not be a link; links among its ancestors are followed.
  if (auto made = files::create_private_dirs(parent); !made) {
    return "Could not create the local history directory: " + made.error().message;
  }
  return std::nullopt;
}

std::string refusal(const files::FileError& error) {
  // Held elsewhere, or opened but not lockable for another reason: both mean this history
  // cannot be ours.
  if (error.code == files::FileErrc::kHeld || error.code == files::FileErrc::kNotLocked) {
    return "Local history is already in use or cannot be locked. Close the other companion "
           "instance before starting.";
  }
  return "Could not open the local history lock.";
}

}  // namespace

std::expected<HistoryLock, std::string> HistoryLock::acquire(const std::filesystem::path& path) {
  if (auto why = prepare(path)) return std::unexpected(std::move(*why));
  auto file = files::LockFile::acquire(path);
  if (!file) return std::unexpected(refusal(file.error()));
  return HistoryLock(std::move(*file));
}

namespace {

// The looks of one wait, each on the blocking pool, which a wait given up no longer awaits. Once
// the wait has gone a look takes nothing, and a lock a look took is let go as the wait goes:
// left to the pool it would be held for nobody a while longer, and a child process forked
// meanwhile would keep it.
struct Looks {
  std::mutex mutex;
  bool given_up = false;
  std::optional<files::LockFile> taken;
};

// Gives the wait's looks up as the wait ends, whether it ran to its end or was aborted.
struct GiveUp {
  std::shared_ptr<Looks> looks;
  ~GiveUp() {
    std::lock_guard lock(looks->mutex);
    looks->given_up = true;
    looks->taken.reset();
  }
};

}  // namespace

runtime::Task<std::expected<HistoryLock, std::string>> HistoryLock::wait_for(
    std::filesystem::path path, std::chrono::milliseconds wait) {
  const runtime::Instant until = runtime::now() + wait;
  auto prepared = runtime::blocking([path] { return prepare(path); });
  std::optional<std::string> why = co_await std::move(prepared);
  if (why) co_return std::unexpected(std::move(*why));
  const GiveUp give_up{std::make_shared<Looks>()};
  for (;;) {
    auto look = runtime::blocking([path, looks = give_up.looks]() -> files::FileResult<void> {
      std::lock_guard lock(looks->mutex);
      if (looks->given_up) return {};
      auto file = files::LockFile::acquire(path);
      if (!file) return std::unexpected(std::move(file.error()));
      looks->taken.emplace(std::move(*file));
      return {};
    });
    files::FileResult<void> looked = co_await std::move(look);
    if (looked) {
      std::optional<files::LockFile> taken;
      {
        std::lock_guard lock(give_up.looks->mutex);
        taken.swap(give_up.looks->taken);
      }
      co_return HistoryLock(std::move(*taken));
    }
    if (looked.error().code != files::FileErrc::kHeld || runtime::now() >= until) {
      co_return std::unexpected(refusal(looked.error()));
    }
    co_await runtime::sleep(kRetryPause);
  }
}

}  // namespace corvane::session_core
