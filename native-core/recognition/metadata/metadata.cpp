#include "native-core/recognition/metadata/metadata.hpp"

#include <sys/stat.h>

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

std::string Metadata::identity() const {
  common::json::Writer w;
  w.begin_array().u64(1).string(platform);
  w.string(uni::to_lower(uni::trim(executable)));
  identity_text(w, product);
  identity_text(w, publisher);
  identity_text(w, bundle_id);
  identity_text(w, app_version);
  w.end_array();
  return common::sha256_hex(w.str());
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
