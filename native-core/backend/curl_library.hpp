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

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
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
// thread; later calls return the same answer. A failure is also written to the log once. Not
// loaded yet once the process's end has begun (common::process_end), it is not loaded then: the
// call is refused, unless the thread is already inside a use. Callers that use the library hold
// a CurlUse first; only freeing what the library made goes without one.
const std::expected<const CurlLibrary*, std::string>& curl_library();

// Held by each use of libcurl while it runs, the library's load included (nested uses count
// once). The process waits for every use to end before it exits (end_curl_uses), and a thread
// lets go of the state OpenSSL keeps for it (its error queue, its random generators) as its last
// use ends: a thread still inside the library at exit meets OpenSSL's clean-up at exit, which
// frees the library's global state under it and leaves that thread's own state unfreed. A use
// cannot always be cut short: loading libcurl maps some thirty libraries and runs OpenSSL's
// initialisation, which takes seconds on a busy machine. No use begins once the process's end
// has begun (common::process_end): one asked for then is refused, and false.
class CurlUse {
 public:
  CurlUse();
  ~CurlUse();
  CurlUse(const CurlUse&) = delete;
  CurlUse& operator=(const CurlUse&) = delete;
  explicit operator bool() const { return !refused_; }

 private:
  bool refused_ = false;
};

// Stopped once the process has begun to end (end_curl_uses): an exchange stops at once.
std::stop_token curl_ending();

// Begins the process's end, stops the exchanges under way and waits up to `limit`, or until
// `cut` is stopped, until no thread is inside libcurl; false when one still is. For the end of
// the process only, after its runtime has shut down: no exchange begins afterwards.
bool end_curl_uses(std::chrono::milliseconds limit, std::stop_token cut = {});

// A URL as libcurl's parser reads it.
class Url {
 public:
  // Nothing when libcurl cannot be loaded or does not accept `text` with `flags` (CURLU_*), or
  // once the process's end has begun.
  static std::optional<Url> parse(const std::string& text, unsigned int flags = 0);
  // The part as libcurl gives it; nothing when the URL has none, or once the process's end has
  // begun.
  std::optional<std::string> part(CURLUPart which) const;

 private:
  struct Free {
    void operator()(CURLU* url) const;
  };
  explicit Url(CURLU* handle) : handle_(handle) {}
  std::unique_ptr<CURLU, Free> handle_;
};

}  // namespace corvane::http
