/*
 * Opens the recognition database and turns away files that fail its checks. open_inner creates a
 * missing file; an existing one is inspected through a read-only connection before
 * open_for_writing opens it again. If a hot journal blocks that inspection, check_hot_journal has
 * validate_recovery try the rollback on a copy, and only then may the writable connection roll
 * back the original. Later writes start with transaction, which repeats the quick inspection under
 * the write lock. Failures travel as message texts in Result.
 */
#include "native-core/recognition/decisions/recognition_store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "native-core/backend/operations.hpp"
#include "native-core/recognition/decisions/temporary_name.hpp"
#include "platform/common/files.hpp"

namespace corvane::recognition_store {

namespace files = common::files;

// These texts also reach check_schema through kFormat, so editing one changes which existing files
// are accepted, not just how new ones are made. In diagnostics and catalog_metadata the primary
// key must be 1, which limits each table to a single row.
const std::array<TableSchema, 7> kSchema{{
    {"decisions",
     "CREATE TABLE decisions (identity TEXT PRIMARY KEY, version INTEGER NOT NULL CHECK(version = "
     "1), category TEXT NOT NULL CHECK(category IN ('game','launcher','host','other','unknown')), "
     "confidence REAL NOT NULL CHECK(confidence BETWEEN 0 AND 1), expires_at INTEGER NOT NULL "
     "CHECK(expires_at >= 0), source TEXT NOT NULL, input_tokens INTEGER NOT NULL "
     "CHECK(input_tokens BETWEEN 0 AND 65536))"},
    {"corrections",
     "CREATE TABLE corrections (account TEXT NOT NULL, identity TEXT NOT NULL, category TEXT NOT "
     "NULL CHECK(category IN ('game','other')), PRIMARY KEY(account, identity))"},
    {"diagnostics",
     "CREATE TABLE diagnostics (id INTEGER PRIMARY KEY CHECK(id = 1), utc_day INTEGER NOT NULL, "
     "local_hits INTEGER NOT NULL, shared_hits INTEGER NOT NULL, misses INTEGER NOT NULL, "
     "inference_input_tokens INTEGER NOT NULL, estimated_neurons REAL NOT NULL)"},
    {"catalog_metadata",
     "CREATE TABLE catalog_metadata (id INTEGER PRIMARY KEY CHECK(id = 1), version INTEGER NOT "
     "NULL CHECK(version = 1), etag TEXT, checked_at_ms INTEGER NOT NULL, source TEXT NOT NULL, "
     "fetched_at INTEGER NOT NULL, attribution TEXT NOT NULL)"},
    {"catalog_entries",
     "CREATE TABLE catalog_entries (position INTEGER PRIMARY KEY, platform TEXT NOT NULL "
     "CHECK(platform IN ('windows','macos')), name TEXT NOT NULL, title TEXT NOT NULL, kind TEXT "
     "NOT NULL CHECK(kind IN ('game','launcher')))"},
    {"catalog_alias_titles",
     "CREATE TABLE catalog_alias_titles (position INTEGER PRIMARY KEY, title TEXT NOT NULL)"},
    {"catalog_aliases",
     "CREATE TABLE catalog_aliases (title_position INTEGER NOT NULL REFERENCES "
     "catalog_alias_titles(position), position INTEGER NOT NULL, name TEXT NOT NULL, PRIMARY "
     "KEY(title_position, position))"},
}};

namespace {

constexpr char kDirectoryUnavailable[] = "Recognition directory unavailable.";
constexpr char kNotCreated[] = "Recognition database could not be created.";
constexpr char kCorruptRetained[] = "Recognition database is corrupt; original retained.";
constexpr std::size_t kFingerprintBlock = 65'536;
constexpr int kTemporaryNameAttempts = 16;
constexpr std::array<uint8_t, 8> kJournalMagic{0xD9, 0xD5, 0x05, 0xF9, 0x20, 0xA1, 0x63, 0xD7};
// The length is given because the signature ends in a zero byte, where a plain conversion from the
// literal would stop.
constexpr std::string_view kHeaderSignature{"SQLite format 3\0", 16};

Result<void> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// Removes a file or directory tree on every path out of a scope.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::filesystem::path path) : path_(std::move(path)) {}
  // A copy would delete the tree when it went out of scope, while the first object still relied on
  // it.
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  ~RemoveOnExit() {
    // The error code form reports a failed removal without throwing, which a destructor must not
    // do; the result is ignored.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

 private:
  std::filesystem::path path_;
};

// Creates a new private directory named ".tmpXXXXXX" in `dir`.
std::optional<std::filesystem::path> create_temporary_directory(const std::filesystem::path& dir) {
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    const auto name = temporary_name();
    if (!name) return std::nullopt;
    const auto path = dir / *name;
    // mkdir checks and claims the name in one step, so two processes cannot both get the same
    // directory. Only a name already taken leads to another attempt; other errors would just
    // repeat.
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

uint32_t big_endian32(const uint8_t* bytes) {
  // Each byte is widened before the shift, because a byte of 0x80 or more moved up by 24 as a
  // plain int would run into the sign bit. The bytes 0x51, 0x5A, 0x52, 0x43 give 0x515A5243, the
  // value of kApplicationId.
  return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
         static_cast<uint32_t>(bytes[2]) << 8 | static_cast<uint32_t>(bytes[3]);
}

// Reads exactly `size` bytes at `offset`.
bool read_exact(int fd, uint8_t* out, std::size_t size, off_t offset) {
  std::size_t done = 0;
  while (done < size) {
    // pread may return fewer bytes than asked, so the loop goes on from where it stopped. Reaching
    // the end of the file early returns 0 and counts as a failure.
    const ssize_t n = ::pread(fd, out + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Creation and inspection share this one description, so a new file is checked against the same
// identity, version and tables it was made with. It is defined after kSchema so that kSchema is
// initialized first.
const sqlite::Format kFormat{kApplicationId, kUserVersion, kSchema};

Result<void> create(const std::filesystem::path& path) {
  auto created = sqlite::create_file(path, kFormat, {.refuse_links = false});
  if (created) return {};
  switch (created.error()) {
    case sqlite::CreateProblem::kDirectory:
      return fail(kDirectoryUnavailable);
    case sqlite::CreateProblem::kFile:
      return fail(kNotCreated);
    case sqlite::CreateProblem::kSchema:
      return fail("Recognition schema could not be created.");
    case sqlite::CreateProblem::kCommit:
      return fail("Recognition schema could not be committed.");
  }
  return fail(kNotCreated);
}

// Step 14 of an opening: the read-write connection handed to the caller.
Result<sqlite::Connection> open_for_writing(const std::filesystem::path& path) {
  // Without SQLITE_OPEN_CREATE, a file that has vanished since the checks is an error and is not
  // replaced by an empty database.
  auto db = sqlite::Connection::open(path, SQLITE_OPEN_READWRITE);
  if (!db) return std::unexpected("Recognition database could not be opened for persistence.");
  if (!db->busy_timeout(kBusyTimeoutMs)) {
    return std::unexpected("Recognition persistence unavailable.");
  }
  // After a recovery, this first read is where SQLite rolls the hot journal back.
  if (auto checked = inspect(*db, true); !checked) return std::unexpected(checked.error());
  // SQLite keeps this setting per connection, not in the file, and ignores it inside a
  // transaction, so it is set here before the caller can begin one.
  if (!db->execute("PRAGMA foreign_keys = 1")) {
    return std::unexpected("Recognition persistence unavailable.");
  }
  return std::move(*db);
}

// Reads the raw bytes of both files instead of asking SQLite, since a writable connection to the
// original would already start the rollback. The cheap checks come first, and the trial on a copy
// runs only when they pass.
Result<void> check_hot_journal(const std::filesystem::path& path) {
  files::UniqueFd database(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!database) return fail("Recognition recovery file unreadable.");
  std::array<uint8_t, 100> header{};
  if (!read_exact(database.get(), header.data(), header.size(), 0) ||
      std::memcmp(header.data(), kHeaderSignature.data(), kHeaderSignature.size()) != 0) {
    return fail("Recognition database header is corrupt; original retained.");
  }
  // The SQLite header stores the user version at offset 60 and the application id at offset 68,
  // both big-endian.
  if (big_endian32(header.data() + 60) != kUserVersion ||
      big_endian32(header.data() + 68) != kApplicationId) {
    return fail("Recognition recovery identity/version is unsupported; original retained.");
  }
  files::UniqueFd journal(::open(journal_path(path).c_str(), O_RDONLY | O_CLOEXEC));
  if (!journal) return fail("Recognition journal unavailable; retry available.");
  std::array<uint8_t, 8> tail{};
  const off_t end = ::lseek(journal.get(), 0, SEEK_END);
  // A failed lseek gives -1 and so ends here too, like a journal shorter than 8 bytes. For a
  // journal of 512 bytes the read covers offsets 504 to 511.
  if (end < static_cast<off_t>(tail.size()) ||
      !read_exact(journal.get(), tail.data(), tail.size(), end - static_cast<off_t>(tail.size()))) {
    return fail("Recognition journal is corrupt; original retained.");
  }
  // A super-journal record ends with the magic: a transaction over several databases.
  if (tail == kJournalMagic) {
    return fail("Recognition multi-database journal is unsupported; original retained.");
  }
  return validate_recovery(path);
}

}  // namespace

Result<sqlite::Connection> open_observed(const std::filesystem::path& path) {
  // When open_inner has to recover the file, that time is part of this measurement as well as of
  // its own observation.
  return operations::measure(operations::Operation::SqliteOpen, [&] { return open_inner(path); });
}

std::filesystem::path journal_path(const std::filesystem::path& path) {
  // The suffix goes after the whole name, as in recognition.sqlite-journal, because that is where
  // SQLite looks for the journal.
  return std::filesystem::path(path.native() + "-journal");
}

Result<void> inspect(sqlite::Connection& db, bool quick) {
  // Identity and version come before the content checks, so a database of another kind gets its
  // own message instead of being called corrupt.
  if (auto header = sqlite::check_header(db, kFormat); !header) {
    switch (header.error()) {
      case sqlite::HeaderProblem::kVersionUnreadable:
        return fail("Recognition database is unreadable or corrupt.");
      case sqlite::HeaderProblem::kWrongVersion:
        return fail("Recognition database version is unsupported; original retained.");
      case sqlite::HeaderProblem::kIdentityUnreadable:
        return fail("Recognition database identity is unreadable.");
      case sqlite::HeaderProblem::kWrongIdentity:
        return fail("Recognition database identity is unsupported; original retained.");
    }
  }
  // quick_check and foreign_key_check read through the tables and grow slower with the data, so
  // the quick form, used on each write transaction, leaves them out.
  if (!quick) {
    auto check = sqlite::Statement::prepare(db, "PRAGMA quick_check");
    // An intact database gives a single row with the text "ok"; otherwise the rows describe the
    // problems.
    if (!check || check->step() != SQLITE_ROW || check->text(0) != "ok")
      return fail(kCorruptRetained);
  }
  if (auto schema = sqlite::check_schema(db, kFormat); !schema) {
    if (schema.error() == sqlite::SchemaProblem::kUnreadable) {
      return fail("Recognition schema is unreadable.");
    }
    return fail("Recognition schema is unsupported; original retained.");
  }
  if (!quick) {
    auto check = sqlite::Statement::prepare(db, "PRAGMA foreign_key_check");
    if (!check) return fail("Recognition database is corrupt.");
    const int rc = check->step();
    if (rc == SQLITE_ROW) return fail(kCorruptRetained);
    if (rc != SQLITE_DONE) return fail("Recognition database is corrupt.");
  }
  return {};
}

Result<Transaction> transaction(sqlite::Connection& db) {
  // Immediate mode takes the write lock at the start, so no other connection can change the schema
  // between the inspection below and the caller's writes.
  auto guard = Transaction::begin(db, Transaction::Mode::kImmediate);
  if (!guard) {
    return std::unexpected("Recognition database is busy or not writable; retry available.");
  }
  // On failure the guard goes out of scope here and rolls the transaction back.
  if (auto checked = inspect(db, true); !checked) return std::unexpected(checked.error());
  return std::move(*guard);
}

Result<common::Sha256Digest> fingerprint(const std::filesystem::path& path) {
  files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected("Recognition recovery files unavailable; retry available.");
  common::Sha256 hasher;
  // The file is read in blocks, so memory use does not depend on its size.
  std::vector<uint8_t> block(kFingerprintBlock);
  for (;;) {
    const ssize_t n = ::read(fd.get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected("Recognition recovery files unreadable; original retained.");
    if (n == 0) break;
    hasher.update(std::span<const uint8_t>(block.data(), static_cast<std::size_t>(n)));
  }
  return hasher.finish();
}

Result<void> validate_recovery(const std::filesystem::path& path) {
  const auto journal = journal_path(path);
  // Both files are hashed before the copy and again after the trial. Equal hashes support the
  // claim that the copy matches what is still on disk; if another process has changed either file
  // in between, the trial's result is discarded.
  const auto database_before = fingerprint(path);
  if (!database_before) return fail(database_before.error());
  const auto journal_before = fingerprint(journal);
  if (!journal_before) return fail(journal_before.error());

  const auto dir = path.parent_path();
  if (dir.empty()) return fail(kDirectoryUnavailable);
  const auto scratch = create_temporary_directory(dir);
  if (!scratch) return fail("Recognition recovery validation unavailable; retry available.");
  RemoveOnExit cleanup(*scratch);
  {
    const auto copy = *scratch / "recognition.sqlite";
    std::error_code ec;
    // The journal's copy must be named after the database's copy, or SQLite would not find it and
    // the trial would judge the database without its rollback.
    if (!std::filesystem::copy_file(path, copy, ec) ||
        !std::filesystem::copy_file(journal, journal_path(copy), ec)) {
      return fail("Recognition recovery validation unavailable.");
    }
    // The connection must be writable because a read-only one cannot perform the rollback being
    // tried.
    auto db = sqlite::Connection::open(copy, SQLITE_OPEN_READWRITE);
    if (!db) return fail("Recognition recovery validation unavailable.");
    // The first read rolls the copied journal back into the copy, so this judges exactly the
    // database the recovery will produce.
    if (auto checked = inspect(*db, false); !checked) return checked;
  }
  const auto database_after = fingerprint(path);
  if (!database_after) return fail(database_after.error());
  const auto journal_after = fingerprint(journal);
  if (!journal_after) return fail(journal_after.error());
  if (*database_after != *database_before || *journal_after != *journal_before) {
    return fail("Recognition recovery files changed; retry available.");
  }
  return {};
}

Result<sqlite::Connection> open_inner(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    // Only a missing file may lead to creation. With other errors, such as a denied search of the
    // directory, a database may well exist there.
    if (errno != ENOENT) {
      return std::unexpected("Recognition database could not be inspected; original retained.");
    }
    if (auto created = create(path); !created) return std::unexpected(created.error());
    return open_for_writing(path);
  }

  bool hot_journal = false;
  {
    // Read-only, so that a file which turns out to be unsupported is not altered by looking at it.
    auto db = sqlite::Connection::open(path, SQLITE_OPEN_READONLY);
    if (!db) return std::unexpected("Recognition database could not be read; original retained.");
    if (!db->busy_timeout(kBusyTimeoutMs)) {
      return std::unexpected("Recognition inspection unavailable.");
    }
    // A read-only connection cannot roll a hot journal back and says so with this code.
    if (!sqlite::query_integer(*db, "PRAGMA user_version") &&
        db->extended_error() == SQLITE_READONLY_ROLLBACK) {
      hot_journal = true;
    } else if (auto checked = inspect(*db, false); !checked) {
      return std::unexpected(checked.error());
    }
  }
  if (!hot_journal) return open_for_writing(path);

  // A failure unless the final connection comes back.
  operations::Observation observation(operations::Operation::SqliteRecovery);
  // This has to come before open_for_writing, whose first read changes the original file.
  if (auto checked = check_hot_journal(path); !checked) return std::unexpected(checked.error());
  auto db = open_for_writing(path);
  if (db) observation.set_outcome(operations::Outcome::Success);
  return db;
}

}  // namespace corvane::recognition_store
