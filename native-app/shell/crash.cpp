/*
 * Keeps a marker on disk while a run is active and turns a marker left behind into a crash record.
 * Session::start records the unclean exit first and then writes its own marker, which finish
 * removes. install_panic_hook copies what a record needs into the global g_panic, so the signal
 * and terminate handlers can write one without reaching into a Session. Markers and records alike
 * go to disk through write_in_place, which replaces the target instead of writing through it.
 */
#include "native-app/shell/crash.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>

#include "platform/common/files.hpp"
#include "platform/common/json.hpp"

namespace corvane::crash {

namespace json = common::json;

namespace {

std::string sys_error(int err) {
  return std::strerror(err);
}

// Async-signal-safe: lstat, unlink, open, write, fsync and close only. `sync`: fsync before
// the close.
int write_in_place(const char* path, const char* data, std::size_t size, bool sync = true) {
  // lstat looks at a link itself, so the link is unlinked and its target keeps its content.
  // Directories and other special files give EISDIR and stay; a missing path goes on to the open.
  struct stat st;
  if (::lstat(path, &st) == 0) {
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
      if (::unlink(path) != 0) return errno;
    } else {
      return EISDIR;
    }
  } else if (errno != ENOENT) {
    return errno;
  }
  // With O_EXCL the open fails if something has appeared at the path since the unlink, so that
  // file is not written to.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return errno;
  std::size_t done = 0;
  // A write may take fewer bytes than asked, so the loop goes on from `done`. A result of zero
  // sets no errno and becomes EIO, which also keeps the loop from spinning.
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return err;
    }
    done += static_cast<std::size_t>(n);
  }
  // Groups as (!sync || fsync succeeded) ? 0 : errno, so fsync is skipped when `sync` is false.
  // The first error wins: a failing close counts only if nothing failed before it.
  int err = !sync || ::fsync(fd) == 0 ? 0 : errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

std::expected<void, std::string> write_document(const std::filesystem::path& path,
                                                const std::string& text, bool sync = true) {
  // Checked before the old file is unlinked, so a refused document leaves the path as it was.
  if (text.size() > kMaxDocument) return std::unexpected("oversized crash record");
  int err = write_in_place(path.c_str(), text.data(), text.size(), sync);
  if (err == EISDIR) return std::unexpected("crash record target is not a file");
  if (err != 0) return std::unexpected(sys_error(err));
  return {};
}

std::string serialize_marker(std::uint64_t started_at_ms, std::string_view version) {
  json::Writer w;
  w.begin_object()
      .key("schemaVersion")
      .u64(1)
      .key("appVersion")
      .string(version)
      .key("startedAtMs")
      .u64(started_at_ms)
      .end_object();
  return w.take();
}

// The previous run's start time, when its marker is sound.
std::optional<std::uint64_t> read_marker(const std::filesystem::path& path) {
  // Each failure below gives nullopt. start() still records the unclean exit then, with a null
  // start time.
  auto text = common::files::read_bounded(path, kMaxDocument);
  if (!text) return std::nullopt;
  auto doc = json::parse(*text, {.max_bytes = kMaxDocument});
  if (!doc) return std::nullopt;
  if (!json::expect_exact_members(*doc, {"schemaVersion", "appVersion", "startedAtMs"})) {
    return std::nullopt;
  }
  auto schema = json::get_u8(*doc, "schemaVersion");
  auto version = json::get_string(*doc, "appVersion");
  auto started = json::get_u64(*doc, "startedAtMs");
  if (!schema || *schema != 1 || !version || !started) return std::nullopt;
  return *started;
}

// What the fatal-signal handler needs, prepared before any signal can arrive.
struct PanicState {
  // install_panic_hook clears this before it rewrites the fields below and sets it after, so a
  // signal that interrupts the copying writes no half-filled record.
  std::atomic<bool> armed{false};
  char record_path[4096] = {};
  char version[64] = {};
  std::uint64_t started_at_ms = 0;
};
PanicState g_panic;
std::terminate_handler g_previous_terminate = nullptr;
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// Entry i belongs to kFatalSignals[i]; on_fatal_signal puts the earlier action back by that index.
struct sigaction g_previous_actions[sizeof kFatalSignals / sizeof kFatalSignals[0]];

// Appends decimal digits without the C library's formatting.
char* put_u64(char* out, std::uint64_t v) {
  // The largest value, 18446744073709551615, has exactly 20 digits.
  char digits[20];
  int n = 0;
  // Runs at least once, so 0 gives "0". Digits come out last first: 405 is stored as 5, 0, 4 and
  // then copied backwards.
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}
char* put_text(char* out, const char* text) {
  while (*text) *out++ = *text++;
  return out;
}

void write_panic_record() {
  if (!g_panic.armed.load()) return;
  struct timespec ts;
  std::uint64_t now = 0;
  if (::clock_gettime(CLOCK_REALTIME, &ts) == 0 && ts.tv_sec >= 0) {
    now = static_cast<std::uint64_t>(ts.tv_sec) * 1000 +
          static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
  }
  // The longest record has 95 fixed characters, 63 of version and two numbers of up to 20 digits:
  // 198 in all, so the unchecked put_ calls stay inside the buffer.
  char buf[kMaxDocument];
  char* p = buf;
  p = put_text(p, "{\"schemaVersion\":1,\"reason\":\"panic_exit\",\"appVersion\":\"");
  p = put_text(p, g_panic.version);
  p = put_text(p, "\",\"observedAtMs\":");
  p = put_u64(p, now);
  p = put_text(p, ",\"sessionStartedAtMs\":");
  // If the clock was set back, or could not be read and left `now` at 0, a start of 777 would lie
  // after the observation; null is written instead.
  p = g_panic.started_at_ms <= now ? put_u64(p, g_panic.started_at_ms) : put_text(p, "null");
  p = put_text(p, "}");
  (void)write_in_place(g_panic.record_path, buf, static_cast<std::size_t>(p - buf));
}

void on_fatal_signal(int sig) {
  write_panic_record();
  g_panic.armed.store(false);
  for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
    if (kFatalSignals[i] == sig) ::sigaction(sig, &g_previous_actions[i], nullptr);
  }
  ::raise(sig);
}

void on_terminate() {
  write_panic_record();
  // The abort that follows raises SIGABRT, which on_fatal_signal also catches; disarmed, it does
  // not write the record again.
  g_panic.armed.store(false);
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

}  // namespace

// Gives the same members in the same order as the literals in write_panic_record, so a change to
// the format belongs in both.
std::string serialize(const CrashRecord& record) {
  json::Writer w;
  w.begin_object().key("schemaVersion").u64(1).key("reason").string(record.reason);
  w.key("appVersion").string(record.app_version).key("observedAtMs").u64(record.observed_at_ms);
  w.key("sessionStartedAtMs");
  if (record.session_started_at_ms) {
    w.u64(*record.session_started_at_ms);
  } else {
    w.null();
  }
  w.end_object();
  return w.take();
}

std::expected<void, std::string> write_record(const std::filesystem::path& path,
                                              const CrashRecord& record) {
  return write_document(path, serialize(record));
}

// Copies of a Session share one Inner, so the marker goes when the last copy is dropped, even
// without a call to finish().
Inner::~Inner() {
  finish();
}

void Inner::finish() {
  // Only the first caller gets past the exchange; a later call leaves alone a marker that another
  // run has written since.
  if (finished.exchange(true)) return;
  // The hook keeps only a weak hold: once the run ended cleanly it writes nothing.
  if (std::strcmp(g_panic.record_path, record_path.c_str()) == 0) g_panic.armed.store(false);
  std::error_code ec;
  std::filesystem::remove(marker_path, ec);
}

std::expected<Session, std::string> Session::start(const std::filesystem::path& data_dir,
                                                   std::uint64_t now_ms,
                                                   std::string_view app_version) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return std::unexpected(ec.message());
  auto inner = std::make_shared<Inner>();
  inner->marker_path = data_dir / kMarkerName;
  inner->record_path = data_dir / kRecordName;
  inner->app_version = std::string(app_version);
  // Until the new marker stands, dropping the session must not remove the old one.
  inner->finished.store(true);

  struct stat st;
  if (::lstat(inner->marker_path.c_str(), &st) == 0) {
    std::optional<std::uint64_t> previous = read_marker(inner->marker_path);
    // With now_ms 5000, a marker that says 9000 loses its start time, while 500 is kept.
    if (previous && *previous > now_ms) previous.reset();
    CrashRecord record{std::string(kUncleanExit), inner->app_version, now_ms, previous};
    // The record comes before the new marker: if it cannot be written, the old marker still stands
    // and the next start tries again.
    if (auto ok = write_record(inner->record_path, record); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  // Not synced here: sync_marker() does, off the thread that waits for the window.
  if (auto ok = write_document(inner->marker_path, serialize_marker(now_ms, app_version), false);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  inner->started_at_ms = now_ms;
  inner->finished.store(false);
  return Session(std::move(inner));
}

void Session::sync_marker() const {
  if (inner_->finished.load()) return;
  // Never created here: a finished run's marker stays gone.
  const int fd = ::open(inner_->marker_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

void Session::install_panic_hook() const {
  const std::string& path = inner_->record_path.native();
  // The sizes leave room for the terminator: a version of 63 characters fits, while one of 64
  // leaves the hook and g_panic untouched.
  if (path.size() >= sizeof g_panic.record_path ||
      inner_->app_version.size() >= sizeof g_panic.version) {
    return;
  }
  g_panic.armed.store(false);
  std::memcpy(g_panic.record_path, path.c_str(), path.size() + 1);
  std::memcpy(g_panic.version, inner_->app_version.c_str(), inner_->app_version.size() + 1);
  g_panic.started_at_ms = inner_->started_at_ms;
  g_panic.armed.store(!inner_->finished.load());
  static std::once_flag once;
  // Once per process: a second installation would save on_fatal_signal as its own predecessor, and
  // the raise would come back to it. Later sessions only refill g_panic.
  std::call_once(once, [] {
    g_previous_terminate = std::set_terminate(on_terminate);
    for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
      struct sigaction action {};
      action.sa_handler = on_fatal_signal;
      sigemptyset(&action.sa_mask);
      // Lets the raise at the end of on_fatal_signal take effect at once; otherwise the signal
      // would stay blocked until the handler returned.
      action.sa_flags = SA_NODEFER;
      ::sigaction(kFatalSignals[i], &action, &g_previous_actions[i]);
    }
  });
}

}  // namespace corvane::crash
