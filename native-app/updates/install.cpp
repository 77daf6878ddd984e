/*
 * Takes a staged archive to a running update and handles the relaunch at process start. prepare()
 * checks the archive, has update_bundle expand it and checks it again; handoff() then consumes the
 * prepared bundle and launches it. relaunch_helper_result() recognises a process started as the
 * relaunch helper, checks its arguments and turns the helper's result into an outcome for the
 * process entry.
 */
#include "native-app/updates/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <vector>

#include "native-app/updates/file_checks.hpp"
#include "platform/common/files.hpp"
#include "platform/desktop/system_log.hpp"

namespace corvane::update_install {

// The cheap checks come first: a missing entry, a link or a wrong length is refused before a byte
// is hashed. lstat does not follow links, so a link fails the regular-file test.
std::expected<void, std::string> verify_bytes(const updates::StagedUpdate& staged) {
  struct stat st {};
  if (::lstat(staged.path.c_str(), &st) != 0) {
    return std::unexpected("The staged installer is unavailable.");
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != staged.bytes) {
    return std::unexpected("The staged installer length is invalid.");
  }
  auto fd = common::files::open_regular(staged.path);
  if (!fd) return std::unexpected("The staged installer is unavailable.");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The length just seen is the limit, so a file that grows meanwhile stops the read instead of
  // being hashed to its new end. One that shrinks reads cleanly and is caught by the total below.
  const auto hashed = updates::detail::hash_descriptor(fd->get(), size);
  using Outcome = updates::detail::Hashed::Outcome;
  switch (hashed.outcome) {
    case Outcome::kReadError:
      return std::unexpected("The staged installer could not be read.");
    case Outcome::kOverflow:
      return std::unexpected("The staged installer is too large.");
    case Outcome::kOverLimit:
      return std::unexpected("The staged installer grew after verification.");
    case Outcome::kRead:
      break;
  }
  if (hashed.total != size || hashed.digest != staged.sha256) {
    return std::unexpected("The staged installer changed after download.");
  }
  return {};
}

std::expected<PreparedUpdate, std::string> prepare(const updates::StagedUpdate& staged,
                                                   const update_bundle::InstallSettings& settings) {
  // The archive is checked before and after expanding, so a change made to it while the bundle was
  // being prepared also fails the attempt.
  if (auto ok = verify_bytes(staged); !ok) return std::unexpected(ok.error());
  auto bundle = update_bundle::prepare(staged, settings);
  if (!bundle) return std::unexpected(bundle.error());
  PreparedUpdate prepared{std::move(*bundle)};
  // Dropping `prepared` on this failure removes what was expanded.
  if (auto ok = verify_bytes(staged); !ok) return std::unexpected(ok.error());
  return prepared;
}

// Takes the bundle by value: the caller moves it in and cannot hand it off twice.
std::expected<void, std::string> handoff(PreparedUpdate prepared, bool autostart) {
  return update_bundle::launch(prepared.bundle, autostart);
}

std::expected<void, std::string> confirm_startup(const std::filesystem::path& data_dir,
                                                 const update_bundle::InstallSettings& settings) {
  return update_bundle::confirm_startup(data_dir, settings);
}

namespace {

// Accepts an optional sign and then digits only, and returns nothing for empty text, a lone sign,
// spaces or a value outside the int range.
std::optional<int> parse_i32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  for (char c : text) {
    value = value * 10 + (c - '0');
    // The bound is one above the int maximum so that "-2147483648" gets through; "+2147483648" is
    // refused after the sign is applied. Stopping here also keeps a long digit string from
    // overflowing the 64-bit value.
    if (value > 2'147'483'648LL) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > 2'147'483'647LL) return std::nullopt;
  return static_cast<int>(value);
}

}  // namespace

// Without a helper flag the outcome stays NotHelper, whose exit_code() is 1, so the caller must
// look at the kind first. With a flag, the arguments "4321" and "1" call the helper with 4321 and
// true.
HelperOutcome relaunch_helper_result(int argc, const char* const* argv,
                                     const update_bundle::InstallSettings& settings) {
  if (argc < 2) return {};
  const std::string_view flag = argv[1];
  if (flag != update_bundle::kHelperFlag && flag != update_bundle::kLegacyHelperFlag) return {};
  std::expected<void, std::string> result;
  // With only the flag present there is no parent to parse, so that case reports an invalid
  // parent, not invalid arguments.
  const auto parent = argc >= 3 ? parse_i32(argv[2]) : std::nullopt;
  if (!parent) {
    result = std::unexpected("The update parent process is invalid.");
  } else if (argc != 4 || (std::string_view(argv[3]) != "0" && std::string_view(argv[3]) != "1")) {
    result = std::unexpected("The update relaunch arguments are invalid.");
  } else {
    result =
        update_bundle::run_relaunch_helper(*parent, std::string_view(argv[3]) == "1", settings);
  }
  if (result) return {HelperOutcome::Kind::Succeeded, {}};
  desktop::system_log("Corvane Molvend updater", result.error());
  return {HelperOutcome::Kind::Failed, result.error()};
}

}  // namespace corvane::update_install
