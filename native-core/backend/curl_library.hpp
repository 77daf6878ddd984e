// libcurl, loaded by the first request or URL that needs it. Linked to the program, libcurl and
// the libraries it links (two TLS stacks, Kerberos, LDAP, SSH, ...) would be mapped and
// relocated before the first window could be drawn, and held in memory by a companion that may
// not make a request for minutes.
//
//   auto curl = http::curl_library();          // expected<const CurlLibrary*, string>
//   if (!curl) return fail(curl.error());      // "libcurl.so.4 could not be loaded: ..."
//   CURL* easy = (*curl)->easy_init();
//
//   auto url = http::Url::parse("https://host/a/b", CURLU_PATH_AS_IS);
//   if (url) auto path = url->part(CURLUPART_PATH);   // nullopt: absent, or not a URL at all
#pragma once

#include <curl/curl.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace corvane::http {

// The libcurl calls the companion makes, bound once.
struct CurlLibrary {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_share_init) share_init = nullptr;
  decltype(&::curl_share_setopt) share_setopt = nullptr;
  decltype(&::curl_share_cleanup) share_cleanup = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_free) free = nullptr;
};

// Loads libcurl and runs its global initialization the first time it is called, from any
// thread; later calls return the same answer. A failure is also written to the log once.
const std::expected<const CurlLibrary*, std::string>& curl_library();

// A URL as libcurl's parser reads it.
class Url {
 public:
  // Nothing when libcurl cannot be loaded or does not accept `text` with `flags` (CURLU_*).
  static std::optional<Url> parse(const std::string& text, unsigned int flags = 0);
  // The part as libcurl gives it; nothing when the URL has none.
  std::optional<std::string> part(CURLUPart which) const;

 private:
  struct Free {
    void operator()(CURLU* url) const;
  };
  explicit Url(CURLU* handle) : handle_(handle) {}
  std::unique_ptr<CURLU, Free> handle_;
};

}  // namespace corvane::http
