#pragma once
// The browser sign-in bridge. The account service asks it to show the sign-in page and to
// close it again; the bridge reports how the browser session ended through the request's
// `complete` callable, at most once.
//
//   auto opened = co_await session->open(std::move(request));   // once the page is showing
//   session->cancel(attempt);                                   // closes that attempt's page
//
// The application shell owns the real bridge; `DesktopBrowserSession` opens the page in the
// user's default browser (tests script a fake of their own).

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/task.hpp"

namespace corvane::auth::browser {

// The URL scheme the sign-in page returns through: the bundle identifier.
inline constexpr std::string_view kCallbackScheme = "rid.eradovaruriror.ozodizu";

inline constexpr std::string_view kOpenFailed =
    "Could not open the system browser. Cancel and retry.";
inline constexpr std::string_view kCanceled = "Sign-in request canceled.";
// The account's message while a browser sign-in waits and the callback cannot come back by itself.
inline constexpr std::string_view kAutomaticReturnUnavailable =
    "Automatic return is unavailable. Choose Having trouble returning? to finish sign-in.";

// How a browser session ended.
struct BrowserResult {
  enum class Kind : std::uint8_t { Callback, Canceled, Failed };
  Kind kind = Kind::Failed;
  std::string url;  // the callback URL, for Kind::Callback only

  static BrowserResult callback(std::string url) { return {Kind::Callback, std::move(url)}; }
  static BrowserResult canceled() { return {Kind::Canceled, {}}; }
  static BrowserResult failed() { return {Kind::Failed, {}}; }
  bool operator==(const BrowserResult&) const = default;
};

struct BrowserRequest {
  std::string url;  // the sign-in page
  std::string callback_scheme{kCallbackScheme};
  // Whether the attempt is still the account's pending sign-in.
  std::function<bool()> is_current;
  // Reports the end of the browser session; call it at most once.
  std::function<void(BrowserResult)> complete;
  std::uint64_t attempt = 0;  // the account epoch the sign-in started under
};

class BrowserSession {
 public:
  virtual ~BrowserSession() = default;
  // Nothing once the browser session has started, or the sentence saying why it did not.
  virtual runtime::Task<std::expected<void, std::string>> open(BrowserRequest request) = 0;
  // Closes the browser session of `attempt` if it is still open; its `complete` is then never
  // called.
  virtual void cancel(std::uint64_t attempt) = 0;
  // Whether the callback address is registered with the system, so that the page can return
  // by itself; when not, the user finishes with the typed code.
  virtual bool callback_registered() const { return true; }
};

// Opens the sign-in page in the default browser. The browser cannot report back by itself: the
// page's callback returns through the URL scheme (a second launch), and the shell hands a result
// it learns about to `complete_active`.
class DesktopBrowserSession final : public BrowserSession {
 public:
  using Opener = std::function<std::expected<void, std::string>(std::string_view url)>;
  // `opener` defaults to the desktop's browser opener.
  explicit DesktopBrowserSession(Opener opener = {});

  runtime::Task<std::expected<void, std::string>> open(BrowserRequest request) override;
  void cancel(std::uint64_t attempt) override;

  // Ends the active browser session with `result`; false when none is active.
  bool complete_active(BrowserResult result);
  std::optional<std::uint64_t> active_attempt() const;

  // What the shell learnt of the callback scheme's registration (registered until told not).
  void set_callback_registered(bool registered);
  bool callback_registered() const override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvane::auth::browser
