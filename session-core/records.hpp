// The values that describe one tracked process and one finished play session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::session_core {

// One running process as the process table reports it. Equal only when pid, start time and
// name all match, so a reused pid (with another start time) never matches an older process.
struct ProcessIdentity {
  std::string name;              // process name, invalid UTF-8 already replaced
  std::uint64_t start_time = 0;  // 0 means unknown
  std::uint32_t pid = 0;

  friend bool operator==(const ProcessIdentity& a, const ProcessIdentity& b) {
    return a.pid == b.pid && a.start_time == b.start_time && a.name == b.name;
  }
};

// Why a session ended. The numeric values are the indexes of the text forms.
enum class EndReason : std::uint8_t {
  UserStopped = 0,
  ProcessExited = 1,
  CompanionClosed = 2,
  Interrupted = 3,
  Switched = 4,
};

// Where a session's title came from.
enum class TitleSource : std::uint8_t {
  Catalog = 0,
  Steam = 1,
  Epic = 2,
  Metadata = 3,
  Correction = 4,
};

// The only external forms of the two enumerations ("user_stopped", "catalog", ...).
std::string_view to_text(EndReason reason);
std::string_view to_text(TitleSource source);

// Exactly one of the text forms (same case, nothing around it), else none.
template <class E>
std::optional<E> from_text(std::string_view text);
template <>
std::optional<EndReason> from_text<EndReason>(std::string_view text);
template <>
std::optional<TitleSource> from_text<TitleSource>(std::string_view text);

// One finished play session; its fields are the columns of the stored sessions table.
struct SessionRecord {
  std::string app_name;
  std::optional<std::string> upload_id;  // session id used for sharing; absent if never named
  std::optional<std::string> title;      // trimmed, at most 160 scalar values
  std::uint64_t started_at_ms = 0;       // Unix ms
  std::uint64_t ended_at_ms = 0;         // Unix ms
  std::uint64_t elapsed_secs = 0;        // tracked whole seconds on the monotonic clock
  EndReason end_reason = EndReason::UserStopped;
  std::optional<TitleSource> title_source;

  friend bool operator==(const SessionRecord&, const SessionRecord&) = default;
};

}  // namespace corvane::session_core
