/*
 * Selects finished sessions from the local SQLite store, writes them as a JSON request body and
 * records the backend's answer in the same store. The single upload_state row links the steps: it
 * holds the device id, the hash of the current account and the time from which that account's
 * sessions count. observe_account has to set that hash first, because pending joins on it and
 * finds nothing for another account. The batch from pending goes to body and then, with the reply,
 * to acknowledge, which stamps uploaded_at_ms so that later calls to pending skip those rows.
 */
#include "native-core/storage/session_uploads.hpp"

#include <sqlite3.h>
#include <algorithm>
#include <array>
#include <unordered_set>

#include "platform/common/hex.hpp"
#include "platform/common/json.hpp"
#include "platform/common/random.hpp"
#include "platform/common/sha256.hpp"

namespace corvane::session_uploads {

namespace {

using local_store::from_text;
using local_store::Step;
using local_store::to_text;

// The account service never hands over more than this.
constexpr std::size_t kMaxReplyBytes = 131'072;

// The join has no column linking the two tables: it lets sessions through only while the stored
// key equals ?1. A session with a NULL ended_at_ms drops out because its comparison is not true,
// and one that ended exactly at since_ms is left out too. seq settles the order of equal end
// times.
constexpr char kSelectPending[] =
    "SELECT s.upload_id, s.title, s.title_source, s.started_at_ms, s.ended_at_ms, s.end_reason\n"
    "                 FROM sessions s JOIN upload_state u ON u.account_key = ?1\n"
    "                 WHERE s.uploaded_at_ms IS NULL AND s.upload_id IS NOT NULL AND s.title IS "
    "NOT NULL\n"
    "                   AND s.title_source IS NOT NULL AND s.ended_at_ms > u.since_ms\n"
    "                 ORDER BY s.ended_at_ms, s.seq LIMIT ?2";

// Column numbers follow the SELECT list of kSelectPending, so the two must change together. A NULL
// column or an enum text that from_text does not recognise yields nullopt.
std::optional<UploadSession> read_upload(const sqlite::Statement& st) {
  auto id = st.text(0);
  auto title = st.text(1);
  auto source_text = st.text(2);
  auto started = local_store::read_u64(st, 3);
  auto ended = local_store::read_u64(st, 4);
  auto reason_text = st.text(5);
  auto source = source_text ? from_text<TitleSource>(*source_text) : std::nullopt;
  auto reason = reason_text ? from_text<EndReason>(*reason_text) : std::nullopt;
  if (!id || !title || !source || !started || !ended || !reason) return std::nullopt;
  return UploadSession{std::move(*id), std::move(*title), *source, *started, *ended, *reason};
}

// The ids of the three lists, duplicates kept; none when the reply does not have that shape.
std::optional<std::vector<std::string>> reply_ids(std::string_view reply) {
  namespace json = common::json;
  auto doc = json::parse(reply, {.max_bytes = kMaxReplyBytes});
  if (!doc || !doc->is_object()) return std::nullopt;
  std::vector<std::string> ids;
  // All three members must be present and convert to strings; one missing list rejects the whole
  // reply.
  for (const char* member : {"accepted", "rejected", "known"}) {
    auto list = json::get(*doc, member);
    if (!list) return std::nullopt;
    auto strings = json::to_strings(**list);
    if (!strings) return std::nullopt;
    ids.insert(ids.end(), std::make_move_iterator(strings->begin()),
               std::make_move_iterator(strings->end()));
  }
  return ids;
}

}  // namespace

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  return common::hex_lower(bytes);
}

std::expected<std::string, std::string> random_device_id() {
  std::array<std::uint8_t, 16> bytes{};
  if (auto filled = common::fill_random(bytes); !filled) return std::unexpected(filled.error());
  return hex_lower(bytes);
}

// observe_account stores this hash and pending looks it up, so both must derive it the same way.
// Changing the derivation would leave the stored key unmatched until the next observe_account,
// which would then also move since_ms forward.
std::string account_key(std::string_view account_id) {
  return hex_lower(common::sha256(account_id));
}

// Uses write even for the lookup, since the first call inserts the row. Later calls return the
// stored id, so it stays stable.
std::expected<std::string, std::string> Uploads::device_id() {
  return store_->write([](sqlite::Connection& db) -> Step<std::string> {
    {
      auto st = sqlite::Statement::prepare(db, "SELECT device_id FROM upload_state");
      if (!st) return local_store::step_failed();
      int rc = st->step();
      if (rc == SQLITE_ROW) {
        auto id = st->text(0);
        if (!id) return local_store::step_failed();
        return std::move(*id);
      }
      if (rc != SQLITE_DONE) return local_store::step_failed();
    }
    // Reached only when the table has no row. The inner block has already destroyed the lookup
    // statement.
    auto fresh = random_device_id();
    if (!fresh) return local_store::step_failed();
    auto st = sqlite::Statement::prepare(
        db,
        "INSERT INTO upload_state (id, device_id, account_key, since_ms) VALUES (1, ?1, NULL, 0)");
    if (!st || !st->bind(1, *fresh) || !local_store::run_to_end(*st)) {
      return local_store::step_failed();
    }
    return std::move(*fresh);
  });
}

std::expected<void, std::string> Uploads::observe_account(std::string_view account_id,
                                                          std::uint64_t now_ms) {
  // Called for its side effect: the UPDATE below needs an existing row and would otherwise change
  // nothing.
  if (auto id = device_id(); !id) return std::unexpected(id.error());
  const std::string key = account_key(account_id);
  return store_->write([&](sqlite::Connection& db) -> Step<void> {
    // IS NOT treats the initial NULL key as different, where != would never match it. Seeing A at
    // 1000 and again at 5000 keeps since_ms at 1000; B at 6000 and A again at 9000 move it to
    // 9000, so A's earlier sessions are no longer pending.
    auto st = sqlite::Statement::prepare(
        db, "UPDATE upload_state SET account_key = ?1, since_ms = ?2 WHERE account_key IS NOT ?1");
    if (!st || !st->bind(1, key) || !local_store::bind_u64(*st, 2, now_ms) ||
        !local_store::run_to_end(*st)) {
      return local_store::step_failed();
    }
    return {};
  });
}

std::expected<std::vector<UploadSession>, std::string> Uploads::pending(
    std::string_view account_id) {
  const std::string key = account_key(account_id);
  return store_->read([&](sqlite::Connection& db) -> Step<std::vector<UploadSession>> {
    auto st = sqlite::Statement::prepare(db, kSelectPending);
    if (!st || !st->bind(1, key) || !st->bind(2, std::int64_t{kBatchSize})) {
      return local_store::step_failed();
    }
    std::vector<UploadSession> out;
    for (;;) {
      int rc = st->step();
      if (rc == SQLITE_DONE) return out;
      if (rc != SQLITE_ROW) return local_store::step_failed();
      auto session = read_upload(*st);
      // One unreadable row fails the whole call instead of being skipped.
      if (!session) return local_store::step_failed();
      out.push_back(std::move(*session));
    }
  });
}

std::expected<std::string, std::string> Uploads::body(const std::vector<UploadSession>& sessions) {
  // May create the device id if no earlier call has done so.
  auto id = device_id();
  if (!id) return std::unexpected(id.error());
  common::json::Writer w;
  w.begin_object().key("schemaVersion").u64(1).key("source").string("desktop");
  w.key("deviceId").string(*id).key("sessions").begin_array();
  for (const auto& s : sessions) {
    w.begin_object();
    w.key("id").string(s.id).key("title").string(s.title);
    w.key("titleSource").string(to_text(s.title_source));
    w.key("startedAtMs").u64(s.started_at_ms).key("endedAtMs").u64(s.ended_at_ms);
    w.key("endReason").string(to_text(s.end_reason));
    w.end_object();
  }
  w.end_array().end_object();
  return w.take();
}

std::expected<std::size_t, std::string> Uploads::acknowledge(std::span<const UploadSession> sent,
                                                             std::string_view reply,
                                                             std::uint64_t now_ms) {
  auto ids = reply_ids(reply);
  if (!ids) return std::unexpected(kUnexpectedReply);
  // Only what was offered can be marked: an id the backend invents must not hide a session
  // that was never sent.
  std::unordered_set<std::string_view> offered;
  // The set holds views into the strings of sent, which must stay alive and unchanged until the
  // write ends.
  for (const auto& s : sent) offered.insert(s.id);
  auto marked = store_->write([&](sqlite::Connection& db) -> Step<void> {
    // The IS NULL test keeps the first upload time, so an id repeated in the reply changes nothing
    // the second time.
    auto st = sqlite::Statement::prepare(
        db,
        "UPDATE sessions SET uploaded_at_ms = ?2 WHERE upload_id = ?1 AND uploaded_at_ms IS NULL");
    if (!st) return local_store::step_failed();
    for (const auto& id : *ids) {
      if (!offered.contains(id)) continue;
      // The statement is reused for each id, so it must be reset before the next bind.
      if (!st->bind(1, id) || !local_store::bind_u64(*st, 2, now_ms) ||
          !local_store::run_to_end(*st) || !st->reset()) {
        return local_store::step_failed();
      }
    }
    return {};
  });
  if (!marked) return std::unexpected(marked.error());
  // An error here is returned even though the marking write has already succeeded.
  if (auto pruned = store_->prune(now_ms); !pruned) return std::unexpected(pruned.error());
  // Counts reply ids, not updated rows: accepted [a, a], rejected [] and known [b], with only a
  // sent, returns 3 but marks at most the sessions with id a.
  return ids->size();
}

}  // namespace corvane::session_uploads
