#pragma once
// What the instance's files share: the exchange's time limits and wire marks, and socket I/O
// within deadlines on the runtime.

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "native-app/shell/instance.hpp"
#include "platform/common/files.hpp"
#include "platform/runtime/fd.hpp"
#include "platform/runtime/runtime.hpp"

namespace corvane::shell::instance::detail {

namespace fs = std::filesystem;
namespace rt = corvane::runtime;
using common::files::UniqueFd;
using std::chrono::milliseconds;

inline constexpr milliseconds kClientBudget = kHandOverBudget;
inline constexpr milliseconds kRetryPause{25};
// How long a step that failed in a way that may pass (passes()) waits before it tries again.
inline constexpr milliseconds kTryAgain{100};
// How often a launch waiting for an ending companion offers itself again to the owner.
inline constexpr milliseconds kOfferAgain{250};
inline constexpr milliseconds kStepLimit{250};
// How long the owner waits, from its reply, for the thread that acts on launches to catch up
// before it refuses one (EventSink::answer_after): a launch retries a refused one a moment later.
inline constexpr milliseconds kCaughtUpLimit{1000};
// How long a launch waits for the owner's answer from when it read the owner's reply, at the
// least: the owner took or refused the launch within kCaughtUpLimit of writing that reply, and
// its answer has a step's time to come. So the owner's wait always ends before the launch's, and
// a launch it takes is never one whose start counted it refused and offered it again.
inline constexpr milliseconds kAnswerWait = kCaughtUpLimit + kStepLimit;
// How long past its deadline a launch refused by a compatible owner offers itself once more: the
// owner, a start still waiting for the local history, has decided by then.
inline constexpr milliseconds kVerdictGrace{500};
inline constexpr std::uint16_t kMaxCallbackWire = 2048;
// Put before a launch's id, after its request.
inline constexpr unsigned char kIdMark = 0x49;  // "I"
// How many launches an owner remembers having taken: far more than are offered again while a
// start waits.
inline constexpr std::size_t kTakenRemembered = 256;

std::string sys_error(int err);

// Whether a system error may pass by itself: the system short of open files, memory or buffers
// for a moment, a network home's lock manager or disk that did not answer, a call a signal
// interrupted. Not what the person must mend (a link, a folder of another user's, no /proc).
bool passes(int err);

// Why the instance's place refused a start, and whether it may pass by itself (passes()).
struct PlaceError {
  std::string sentence;
  bool passes = false;
};

// `failed` ("Native app lock file <path> could not be locked"), with the system's error; one that
// may pass says so.
PlaceError failed_at_place(std::string failed, int err);
// The same, where an error that cannot pass is said as the system's error alone.
PlaceError system_failure(std::string failed, int err);

// --- Socket I/O within deadlines, on the runtime ---

// Waits until `fd` is ready for `interest`; false once `deadline` passed.
rt::Task<bool> wait_for(int fd, rt::FdInterest interest, rt::Instant deadline);

enum class Io { Done, Closed, TimedOut, Failed };

// The next connection on `listener`, once one comes; invalid once the listener itself is gone.
// A failure of one connection is passed over, and one that may pass by itself (no open files
// left, no memory) is waited out a moment before the next try: the connection stays queued
// until it can be taken.
rt::Task<UniqueFd> accept_next(int listener);

rt::Task<Io> read_exact(int fd, unsigned char* out, std::size_t n, rt::Instant deadline);

rt::Task<std::expected<void, int>> write_all(int fd, const unsigned char* data, std::size_t n,
                                             rt::Instant deadline);

bool peer_is_us(int fd);

// The address of the socket `name` in the folder open at `folder`, through that descriptor
// (/proc/self/fd/<n>/<name>): the socket is made or met in the very folder the descriptor was
// opened on and checked, whatever has happened at its path since, and however long that path is
// (a socket address holds 107 bytes). The descriptor must stay open while the address is used.
class SocketAddress {
 public:
  SocketAddress(int folder, std::string_view name) {
    addr_.sun_family = AF_UNIX;
    std::snprintf(addr_.sun_path, sizeof addr_.sun_path, "/proc/self/fd/%d/%.*s", folder,
                  static_cast<int>(name.size()), name.data());
  }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  socklen_t size() const { return sizeof addr_; }

 private:
  sockaddr_un addr_{};
};

// Whether /proc is there, through which every socket of the instance is made and reached
// (SocketAddress).
bool proc_mounted();

// Connects `fd` to the socket `name` in the instance's folder of the data directory `data`,
// reached through its descriptor and the folder's, opened without following a link at its place;
// 0, or the errno of the step that failed (ENOENT: no folder, or no socket in it).
int connect_in(int fd, const DataDirectory& data, std::string_view name);

bool valid_identity(std::uint8_t kind, std::uint8_t flag);

}  // namespace corvane::shell::instance::detail
