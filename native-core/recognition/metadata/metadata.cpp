#include "native-core/recognition/metadata/metadata.hpp"

#include <sys/stat.h>

#include <unordered_map>

#include "native-core/recognition/catalog/document.hpp"
#include "platform/common/files.hpp"
#include "platform/common/json.hpp"
#include "platform/common/sha256.hpp"
#include "platform/common/unicode.hpp"

namespace corvane::application_metadata {
namespace {

namespace fs = std::filesystem;
namespace uni = common::unicode;

void identity_text(common::json::Writer& w, const std::optional<std::string>& value) {
  if (value) {
    w.string(uni::to_lower(uni::trim(*value)));
  } else {
    w.null();
  }
}

}  // namespace

std::optional<std::string> field(std::string_view text) {
  std::string collapsed = uni::collapse_white_space(text);
  if (collapsed.empty() || collapsed.size() > 160) return std::nullopt;
  for (char32_t c : uni::to_scalars(collapsed)) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '/' || c == ':' || c == '\\') {
      return std::nullopt;
    }
  }
  return collapsed;
}

bool games_category(std::string_view category) {
  if (category == "public.app-category.games") return true;
  return category.size() >= 27 && category.starts_with("public.app-category.") &&
         category.ends_with("-games");
}

namespace {

// SHA-256 of the identifying fields, trimmed and lower-cased, as a JSON array.
std::string worked_out_identity(const Metadata& m) {
  common::json::Writer w;
  w.begin_array().u64(1).string(m.platform);
  w.string(uni::to_lower(uni::trim(m.executable)));
  identity_text(w, m.product);
  identity_text(w, m.publisher);
  identity_text(w, m.bundle_id);
  identity_text(w, m.app_version);
  w.end_array();
  return common::sha256_hex(w.str());
}

// A pass asks for the identities of the same few hundred records many times over, and each is a
// lower-casing and a SHA-256. An identity depends only on the fields it is made of, so each
// thread remembers the ones it worked out, by those fields' exact bytes.
class IdentityMemo {
 public:
  const std::string& identity(const Metadata& m) {
    key_.clear();
    add(&m.platform);
    add(&m.executable);
    add(m.product ? &*m.product : nullptr);
    add(m.publisher ? &*m.publisher : nullptr);
    add(m.bundle_id ? &*m.bundle_id : nullptr);
    add(m.app_version ? &*m.app_version : nullptr);
    if (auto found = known_.find(key_); found != known_.end()) return found->second;
    // Bounded: a thread that meets many applications starts over rather than growing.
    if (known_.size() >= kMost) known_.clear();
    return known_.emplace(key_, worked_out_identity(m)).first->second;
  }

 private:
  static constexpr std::size_t kMost = 1024;

  // Each field with its length; an absent one apart from an empty one.
  void add(const std::string* value) {
    if (!value) {
      key_.push_back('-');
      return;
    }
    key_.append(std::to_string(value->size())).push_back(':');
    key_.append(*value);
  }

  std::string key_;
  std::unordered_map<std::string, std::string> known_;
};

}  // namespace

std::string Metadata::identity() const {
  thread_local IdentityMemo memo;
  return memo.identity(*this);
}

bool Metadata::enriched() const {
  if (platform == game_catalog::platform_text(game_catalog::Platform::Windows))
    return product && publisher;
  return bundle_id.has_value();
}

std::optional<std::string> Metadata::correction_identity() const {
  if (enriched()) return identity();
  return local_file_identity;
}

std::string Metadata::to_json() const {
  common::json::Writer w;
  auto opt = [&](const char* key, const std::optional<std::string>& v) {
    w.key(key);
    if (v) {
      w.string(*v);
    } else {
      w.null();
    }
  };
  w.begin_object().key("version").u64(version).key("platform").string(platform);
  w.key("executable").string(executable);
  opt("product", product);
  opt("publisher", publisher);
  opt("bundleId", bundle_id);
  opt("appVersion", app_version);
  w.end_object();
  return w.take();
}

std::optional<std::string> local_file_identity(const fs::path& path, const Metadata& metadata) {
  auto resolved = common::files::canonical_path(path);
  if (!resolved) return std::nullopt;
  struct stat st {};
  if (::stat(resolved->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  std::string text = resolved->string();
  if (!uni::is_valid_utf8(text)) return std::nullopt;
  common::json::Writer w;
  w.begin_array().string("local-file-v1").string(metadata.identity()).string(text);
  w.u64(static_cast<std::uint64_t>(st.st_size));
  w.u64(static_cast<std::uint64_t>(st.st_mtim.tv_sec));
  w.u64(static_cast<std::uint64_t>(st.st_mtim.tv_nsec));
  w.end_array();
  return common::sha256_hex(w.str());
}

}  // namespace corvane::application_metadata
