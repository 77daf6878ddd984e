#pragma once
// The crash marker and crash record. While the companion runs, `native-session-active.json`
// says so; a start that finds it writes `native-crash.json` ("unclean_exit"), and a fatal signal
// or an uncaught exception writes one with kPanicReason. Both documents are at most 512 bytes
// and written in place.
//
//   auto session = crash::Session::start(data_dir, common::wall_ms(), version);
//   if (session) session->install_panic_hook();
//   session->sync_marker();                // on a thread that may wait for the disk
//   ...
//   session->finish();                     // removes the marker once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::crash {

inline constexpr std::string_view kMarkerName = "native-session-active.json";
inline constexpr std::string_view kRecordName = "native-crash.json";
inline constexpr std::string_view kUncleanExit = "unclean_exit";
// An internal failure that ended the process (fatal signal or uncaught exception).
inline constexpr std::string_view kPanicReason = "panic_exit";
inline constexpr std::size_t kMaxDocument = 512;

struct CrashRecord {
  std::string reason;
  std::string app_version;
  std::uint64_t observed_at_ms = 0;
  std::optional<std::uint64_t> session_started_at_ms;
};

std::string serialize(const CrashRecord& record);
// Writes the record in place: a file or link at the path is removed, then a new 0666 file
// (less the umask) is written and synced.
std::expected<void, std::string> write_record(const std::filesystem::path& path,
                                              const CrashRecord& record);

struct Inner {
  std::filesystem::path marker_path;
  std::filesystem::path record_path;
  std::uint64_t started_at_ms = 0;
  std::string app_version;
  std::atomic<bool> finished{false};
  ~Inner();
  void finish();
};

class Session {
 public:
  // Records an unclean end of the previous run, then writes this run's marker (not yet synced).
  static std::expected<Session, std::string> start(const std::filesystem::path& data_dir,
                                                   std::uint64_t now_ms,
                                                   std::string_view app_version);
  // Puts the marker on disk, unless the run has finished; it may wait for the disk.
  void sync_marker() const;
  // Fatal signals and std::terminate write a record first, then go on as before.
  void install_panic_hook() const;
  void finish() const { inner_->finish(); }
  std::uint64_t started_at_ms() const { return inner_->started_at_ms; }

 private:
  explicit Session(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

}  // namespace corvane::crash
