#pragma once
// Inside the account service: the actor that performs every job one at a time. Only the
// service's own sources include this.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native-core/auth/gate.hpp"
#include "native-core/auth/io.hpp"
#include "native-core/auth/job_queue.hpp"
#include "native-core/auth/jobs.hpp"
#include "native-core/auth/oauth.hpp"
#include "native-core/auth/service.hpp"
#include "platform/common/lock.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/sync.hpp"

namespace corvane::auth {

inline constexpr std::chrono::seconds kActorTick{30};
inline constexpr std::chrono::seconds kRevalidateAfter{300};
inline constexpr std::chrono::seconds kEvidenceBlock{86'400};

namespace text {
inline constexpr std::string_view kCanceled = "Sign-in request canceled.";
inline constexpr std::string_view kPendingBrowser =
    "Finish sign-in in your browser. This attempt expires in five minutes.";
inline constexpr std::string_view kNoAttempt = "No active browser sign-in. Start again.";
inline constexpr std::string_view kExpired = "Browser sign-in expired. Start again.";
inline constexpr std::string_view kRevocationUnconfirmed =
    "Signed out on this computer. Server revocation was not confirmed; the saved credential was "
    "removed.";
}  // namespace text

// Why a backend request brought no answer: the code decides on `kind`, the user reads `text`.
struct RequestFailure {
  enum class Kind : std::uint8_t {
    Failed,        // the transport or the credential store failed
    Canceled,      // the account moved on while the request ran
    NoSession,     // no usable saved session to send
    Refused,       // the backend no longer accepts the session
    MovedOn,       // the account moved on once the answer was in
    NotRolledOut,  // the backend does not offer the route yet
  };
  Kind kind = Kind::Failed;
  std::string text;
};
using ResponseResult = std::expected<transport::Response, RequestFailure>;
using RouteBytes = std::expected<std::string, RequestFailure>;

class Actor {
 public:
  Actor(AuthHandle handle, std::shared_ptr<AuthIo> io,
        std::optional<runtime::Hold> restore_hold = std::nullopt);

  // The loop; ends only when its task is aborted.
  static runtime::Task<void> run(std::shared_ptr<Actor> self, JobReceiver jobs);

  runtime::Task<SnapshotResult> perform(Action& action, std::uint64_t epoch);
  runtime::Task<ResponseResult> net(transport::Route route, std::optional<std::string> credential,
                                    std::optional<std::string> body, std::uint64_t epoch);
  runtime::Task<SnapshotResult> clear();

  // Sign-in and session (actions 0 to 10).
  // Whether the backend enables the sign-in method: a browser provider, or the e-mail code.
  runtime::Task<DoneResult> readiness(std::optional<SignInProvider> provider);
  runtime::Task<SnapshotResult> sign_out_native(std::uint64_t epoch);
  runtime::Task<SnapshotResult> refresh(cookies::SessionCredential credential, std::uint64_t epoch);
  runtime::Task<SnapshotResult> finish(transport::Response response, std::uint64_t epoch);
  runtime::Task<SnapshotResult> finish_cookie(transport::Response response, std::uint64_t epoch);
  runtime::Task<SnapshotResult> redeem(std::string code, std::uint64_t epoch);

  // Credentialed routes (actions 11 to 14).
  // Applies an answer's cookies to the credential in use. False: the session was refused and
  // the account has ended (signed out is published); a rotated cookie is saved.
  runtime::Task<std::expected<bool, std::string>> settle_credential(
      cookies::SessionCredential credential, const std::vector<std::string>& set_cookies,
      std::uint16_t status, std::uint64_t epoch);
  runtime::Task<ResponseResult> authorized_post(transport::Route route, std::string body,
                                                std::uint64_t epoch, std::string_view no_session,
                                                std::string_view refused,
                                                std::string_view moved_on);
  runtime::Task<RouteBytes> classification_route(transport::Route route, std::string body,
                                                 std::uint64_t epoch);
  runtime::Task<void> classify(Action::Classify job, std::uint64_t epoch);
  runtime::Task<void> fitness(Action::Fitness job, std::uint64_t epoch);
  runtime::Task<FitnessResult> fitness_request(std::optional<std::uint64_t> cursor,
                                               std::uint64_t epoch);
  runtime::Task<void> upload(Action::UploadSessions job, std::uint64_t epoch);
  runtime::Task<void> feedback(Action::Feedback job, std::uint64_t epoch);

 private:
  runtime::Task<void> handle_job(Job job);
  runtime::Task<SnapshotResult> start_browser(SignInProvider provider, std::uint64_t epoch);
  runtime::Task<SnapshotResult> expire(std::uint64_t epoch);
  runtime::Task<std::expected<void, std::string>> store_rotated(
      const cookies::SessionCredential& credential);
  runtime::Task<std::expected<void, std::string>> write_saved(SavedSession session);
  void publish_result(Job& job, SnapshotResult result);
  bool saved_valid() const;
  bool gate_busy() const;
  std::int64_t unix_now() const;

  AuthHandle handle_;
  std::shared_ptr<AuthIo> io_;
  std::optional<SavedSession> saved_;
  std::optional<oauth::Attempt> attempt_;
  std::optional<runtime::Instant> verified_at_;
  std::optional<runtime::Instant> catalog_blocked_until_;
  // What the start's restore waits for before it reads the credential store (see AuthOptions).
  std::optional<runtime::Hold> restore_hold_;
};

}  // namespace corvane::auth
