#include "native-core/backend/curl_library.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "platform/common/log.hpp"
#include "platform/common/process_end.hpp"
#include "platform/common/shared_library.hpp"

namespace corvane::http {
namespace {

// The uses of libcurl under way, in every thread.
struct Uses {
  std::mutex mutex;
  std::condition_variable_any ended;
  int count = 0;
  std::stop_source ending;
};

// Never destroyed: a thread the runtime gave up on at its shut-down may end its use after main.
Uses& uses() {
  static Uses& all = *new Uses;
  return all;
}

thread_local int t_depth = 0;

// OpenSSL's OPENSSL_thread_stop, through libcurl's own link to it; null until libcurl is loaded,
// or where libcurl does not use OpenSSL.
std::atomic<void (*)()> g_thread_stop{nullptr};

std::expected<const CurlLibrary*, std::string> load() {
  auto lib = common::SharedLibrary::open("libcurl.so.4");
  if (!lib) return std::unexpected(std::move(lib.error()));
  static CurlLibrary table;
  lib->bind(table.global_init, "curl_global_init");
  lib->bind(table.easy_init, "curl_easy_init");
  lib->bind(table.easy_cleanup, "curl_easy_cleanup");
  lib->bind(table.easy_setopt, "curl_easy_setopt");
  lib->bind(table.easy_getinfo, "curl_easy_getinfo");
  lib->bind(table.easy_strerror, "curl_easy_strerror");
  lib->bind(table.share_init, "curl_share_init");
  lib->bind(table.share_setopt, "curl_share_setopt");
  lib->bind(table.share_cleanup, "curl_share_cleanup");
  lib->bind(table.multi_init, "curl_multi_init");
  lib->bind(table.multi_cleanup, "curl_multi_cleanup");
  lib->bind(table.multi_add_handle, "curl_multi_add_handle");
  lib->bind(table.multi_remove_handle, "curl_multi_remove_handle");
  lib->bind(table.multi_perform, "curl_multi_perform");
  lib->bind(table.multi_poll, "curl_multi_poll");
  lib->bind(table.multi_wakeup, "curl_multi_wakeup");
  lib->bind(table.multi_info_read, "curl_multi_info_read");
  lib->bind(table.slist_append, "curl_slist_append");
  lib->bind(table.slist_free_all, "curl_slist_free_all");
  lib->bind(table.url, "curl_url");
  lib->bind(table.url_cleanup, "curl_url_cleanup");
  lib->bind(table.url_set, "curl_url_set");
  lib->bind(table.url_get, "curl_url_get");
  lib->bind(table.free, "curl_free");
  if (auto bound = lib->bound(); !bound) return std::unexpected(std::move(bound.error()));
  if (auto stop = lib->symbol<void (*)()>("OPENSSL_thread_stop")) g_thread_stop.store(*stop);
  if (table.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    return std::unexpected(std::string("The HTTP library could not be initialized."));
  }
  return &table;
}

}  // namespace

CurlUse::CurlUse() {
  if (t_depth > 0) {
    ++t_depth;
    return;
  }
  Uses& all = uses();
  std::lock_guard lock(all.mutex);
  // Looked at under the lock that end_curl_uses counts the uses under, after it began the end: a
  // use either is counted there or sees the end.
  if (common::process_end::begun()) {
    refused_ = true;
    return;
  }
  ++t_depth;
  ++all.count;
}

CurlUse::~CurlUse() {
  if (refused_) return;
  if (--t_depth > 0) return;
  if (auto stop = g_thread_stop.load()) stop();
  Uses& all = uses();
  std::lock_guard lock(all.mutex);
  --all.count;
  all.ended.notify_all();
}

std::stop_token curl_ending() {
  return uses().ending.get_token();
}

bool end_curl_uses(std::chrono::milliseconds limit, std::stop_token cut) {
  common::process_end::begin();
  Uses& all = uses();
  all.ending.request_stop();
  std::unique_lock lock(all.mutex);
  return all.ended.wait_for(lock, cut, limit, [&] { return all.count == 0; });
}

const std::expected<const CurlLibrary*, std::string>& curl_library() {
  // Set once the load below has run: handing its answer out sets nothing up.
  static std::atomic<const std::expected<const CurlLibrary*, std::string>*> ready{nullptr};
  static const std::expected<const CurlLibrary*, std::string> refused =
      std::unexpected(std::string("The HTTP library is not loaded once the companion is ending."));
  if (const auto* answer = ready.load()) return *answer;
  // The load runs OpenSSL's initialisation, which keeps state for this thread.
  const CurlUse use;
  if (!use) return refused;
  static const std::expected<const CurlLibrary*, std::string> loaded = [] {
    auto result = load();
    if (!result) log::line(result.error());
    return result;
  }();
  ready.store(&loaded);
  return loaded;
}

void Url::Free::operator()(CURLU* url) const {
  // Only a loaded library makes handles.
  (*curl_library())->url_cleanup(url);
}

std::optional<Url> Url::parse(const std::string& text, unsigned int flags) {
  const CurlUse use;
  if (!use) return std::nullopt;
  const auto& curl = curl_library();
  if (!curl) return std::nullopt;
  CURLU* handle = (*curl)->url();
  if (handle == nullptr) return std::nullopt;
  Url url(handle);
  if ((*curl)->url_set(handle, CURLUPART_URL, text.c_str(), flags) != CURLUE_OK) {
    return std::nullopt;
  }
  return url;
}

std::optional<std::string> Url::part(CURLUPart which) const {
  const CurlUse use;
  if (!use) return std::nullopt;
  // A URL was parsed: the library is loaded.
  const CurlLibrary& curl = **curl_library();
  char* text = nullptr;
  if (curl.url_get(handle_.get(), which, &text, 0) != CURLUE_OK || text == nullptr) {
    return std::nullopt;
  }
  std::string out(text);
  curl.free(text);
  return out;
}

}  // namespace corvane::http
