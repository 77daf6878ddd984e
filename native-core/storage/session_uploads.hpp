// Session sharing: which finished sessions leave the machine, the body that carries them to the
// backend, and the record of the backend's answer. No network traffic happens here.
//
//   session_uploads::Uploads uploads(store);
//   uploads.observe_account(user_id, wall_ms);          // when the signed-in account changes
//   auto batch = uploads.pending(user_id);               // at most 50, oldest first
//   auto body = uploads.body(*batch);                    // JSON text to post
//   ... post it ...
//   uploads.acknowledge(*batch, reply_bytes, wall_ms);   // marks what the reply names, then prunes
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "native-core/storage/local_store.hpp"

namespace corvane::session_uploads {

using session_core::EndReason;
using session_core::TitleSource;

inline constexpr std::uint32_t kBatchSize = 50;
inline constexpr char kUnexpectedReply[] = "Unexpected session sharing reply.";

// One shared session as the backend receives it.
struct UploadSession {
  std::string id;
  std::string title;
  TitleSource title_source = TitleSource::Catalog;
  std::uint64_t started_at_ms = 0;
  std::uint64_t ended_at_ms = 0;
  EndReason end_reason = EndReason::UserStopped;

  friend bool operator==(const UploadSession&, const UploadSession&) = default;
};

// Each byte as two lower-case hexadecimal digits.
std::string hex_lower(std::span<const std::uint8_t> bytes);
// 16 bytes from the system's secure random source, as 32 lower-case hexadecimal digits.
std::expected<std::string, std::string> random_device_id();
// Lower-case hexadecimal SHA-256 of the account id's UTF-8 bytes.
std::string account_key(std::string_view account_id);

class Uploads {
 public:
  explicit Uploads(std::shared_ptr<local_store::LocalStore> store) : store_(std::move(store)) {}

  // Stores the account's key; the time moves only when the key differs from the stored one.
  std::expected<void, std::string> observe_account(std::string_view account_id,
                                                   std::uint64_t now_ms);
  // Unshared sessions of that account that ended after it was first seen: the 50 oldest.
  std::expected<std::vector<UploadSession>, std::string> pending(std::string_view account_id);
  // The request body (compact JSON) for the sessions, in their order.
  std::expected<std::string, std::string> body(const std::vector<UploadSession>& sessions);
  // Marks as shared the sessions of `sent` whose ids the reply lists under "accepted",
  // "rejected" or "known"; ids that were not sent are ignored. Then prunes. Returns the number of
  // ids in the reply, duplicates counted.
  std::expected<std::size_t, std::string> acknowledge(std::span<const UploadSession> sent,
                                                      std::string_view reply, std::uint64_t now_ms);

 private:
  std::expected<std::string, std::string> device_id();

  std::shared_ptr<local_store::LocalStore> store_;
};

}  // namespace corvane::session_uploads
