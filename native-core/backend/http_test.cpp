#include "native-core/backend/http.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <latch>
#include <optional>
#include <thread>
#include <vector>

#include "native-core/backend/curl_library.hpp"
#include "platform/common/files.hpp"
#include "platform/common/process_end.hpp"
#include "platform/runtime/runtime.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/own_process.hpp"
#include "tests/support/spawn.hpp"
#include "tests/support/temp_dir.hpp"

namespace corvane::http {
namespace {

using namespace std::chrono_literals;
using test::LoopbackServer;
using test::Reply;

BodyDecision read_up_to(std::size_t limit) {
  return [limit](const Head&) { return BodyPolicy{true, limit}; };
}

std::shared_ptr<Client> client_for(const LoopbackServer& server,
                                   std::chrono::milliseconds total = 10s) {
  Settings settings = api_settings(server.origin(), server.ca_file());
  settings.total_timeout = total;
  return *Client::build(settings);
}

Request get(const LoopbackServer& server, std::string path) {
  return Request{.method = "GET", .url = server.origin() + path};
}

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(HttpClient, SendsHeadersInOrderAndReadsTheAnswer) {
  LoopbackServer server;
  server.on("GET", "/thing", Reply::json(R"({"ok":true})"));
  auto client = client_for(server);
  Request req = get(server, "/thing?x=1");
  req.headers = {{"Accept", "application/json"}, {"X-App-Version", "0.1.3"}};

  auto res = client->perform(req, read_up_to(1024));
  ASSERT_TRUE(res.has_value()) << res.error().detail;
  EXPECT_EQ(res->head.status, 200);
  EXPECT_TRUE(declares_json(res->head));
  EXPECT_EQ(res->body.value(), R"({"ok":true})");

  auto got = server.received("/thing").at(0);
  EXPECT_EQ(got.target, "/thing?x=1");
  EXPECT_EQ(got.header("accept"), "application/json");
  EXPECT_EQ(got.header("x-app-version"), "0.1.3");
  EXPECT_EQ(got.header("user-agent"), "CorVane-Companion/0.1.0");
  EXPECT_EQ(got.header_count("content-type"), 0u);
  EXPECT_EQ(got.header_count("expect"), 0u);
}

TEST(HttpClient, PostsBodiesAndBodilessPostsCarryNoContentType) {
  LoopbackServer server;
  server.on("POST", "/p", Reply::json("{}"));
  auto client = client_for(server);
  Request with_body{.method = "POST",
                    .url = server.origin() + "/p",
                    .headers = {{"Content-Type", "application/json"}},
                    .body = std::string(5000, 'x')};
  ASSERT_TRUE(client->perform(with_body, read_up_to(100)).has_value());
  Request bare{.method = "POST", .url = server.origin() + "/p"};
  ASSERT_TRUE(client->perform(bare, read_up_to(100)).has_value());

  auto got = server.received("/p");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].body, std::string(5000, 'x'));
  EXPECT_EQ(got[0].header("content-type"), "application/json");
  EXPECT_EQ(got[1].body, "");
  EXPECT_EQ(got[1].header_count("content-type"), 0u);
}

TEST(HttpClient, RedirectsReachTheCallerUnfollowed) {
  LoopbackServer server;
  server.on("GET", "/old", Reply{.status = 301, .headers = {{"Location", "/new"}}});
  server.on("GET", "/new", Reply::json("{}"));
  auto res = client_for(server)->perform(get(server, "/old"), read_up_to(100));
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->head.status, 301);
  EXPECT_EQ(res->head.find("location"), "/new");
  EXPECT_TRUE(server.received("/new").empty());
}

TEST(HttpClient, BodyLimitIsExactAndStopsTheTransfer) {
  LoopbackServer server;
  server.on("GET", "/exact", Reply::json(std::string(131072, 'a')));
  server.on("GET", "/over", Reply::json(std::string(131073, 'a')));
  server.on("GET", "/huge", Reply::json(std::string(8 << 20, 'a')));
  auto client = client_for(server);
  auto exact = client->perform(get(server, "/exact"), read_up_to(131072));
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->body.value().size(), 131072u);

  auto over = client->perform(get(server, "/over"), read_up_to(131072));
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(over->body.error(), BodyError::TooLarge);

  auto huge = client->perform(get(server, "/huge"), read_up_to(1000));
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(huge->body.error(), BodyError::TooLarge);
  EXPECT_EQ(huge->head.content_length(), 8u << 20);
}

TEST(HttpClient, DeclinedBodyIsNotRead) {
  LoopbackServer server;
  server.on("GET", "/x", Reply{.status = 404, .body = std::string(1 << 20, 'z')});
  auto res = client_for(server)->perform(get(server, "/x"), [](const Head&) {
    return BodyPolicy{false, 0};
  });
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->head.status, 404);
  EXPECT_EQ(res->body.error(), BodyError::NotRead);
}

TEST(HttpClient, ContentTypeMustBeExactlyJson) {
  struct Case {
    std::string type;
    bool json;
  };
  for (const Case& c : std::vector<Case>{{"application/json", true},
                                         {"application/json; charset=utf-8", true},
                                         {"  application/json ;x", true},
                                         {"Application/JSON", false},
                                         {"application/problem+json", false},
                                         {"text/html", false},
                                         {"application/json\x80", false},
                                         {"", false}}) {
    Head head{200, {{"Content-Type", c.type}}};
    EXPECT_EQ(declares_json(head), c.json) << c.type;
  }
  EXPECT_FALSE(declares_json(Head{200, {}}));
}

TEST(HttpClient, RefusesPlainHttpAndUntrustedCertificates) {
  LoopbackServer server;
  server.on("GET", "/x", Reply::json("{}"));
  auto client = client_for(server);
  auto plain = client->perform(
      Request{.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/x"}, read_up_to(10));
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().kind, SendError::Failed);

  // The system trust store does not know the test authority.
  // Loading the system's whole trust store can take seconds on a loaded or instrumented build.
  Settings system_trust = api_settings(server.origin());
  system_trust.connect_timeout = 60s;
  system_trust.total_timeout = 60s;
  auto untrusting = *Client::build(system_trust);
  auto tls = untrusting->perform(get(server, "/x"), read_up_to(10));
  ASSERT_FALSE(tls.has_value());
  EXPECT_EQ(tls.error().kind, SendError::Failed);
  EXPECT_TRUE(server.received().empty());
}

TEST(HttpClient, TimeOutsBeforeTheHeadAndWhileReading) {
  LoopbackServer server;
  server.on("GET", "/slow-head", Reply{.body = "x", .delay = 120s});
  server.on("GET", "/slow-body", Reply{.body = "x", .body_delay = 30s});
  auto client = client_for(server, 300ms);

  auto head = client->perform(get(server, "/slow-head"), read_up_to(10));
  ASSERT_FALSE(head.has_value());
  EXPECT_EQ(head.error().kind, SendError::TimedOut);

  // Long enough for the head to arrive on a busy machine under a sanitizer (its TLS handshake
  // alone can take a second there); the body never does in time.
  auto body = client_for(server, 3s)->perform(get(server, "/slow-body"), read_up_to(10));
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->head.status, 200);
  EXPECT_EQ(body->body.error(), BodyError::TimedOut);

  // A request's own time-out replaces the client's: it ends the exchange long before the head
  // or the client's time-out would.
  auto long_client = client_for(server, 120s);
  Request req = get(server, "/slow-head");
  req.timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto own = long_client->perform(req, read_up_to(10));
  ASSERT_FALSE(own.has_value());
  EXPECT_EQ(own.error().kind, SendError::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(HttpClient, DroppedConnectionsAndShortBodies) {
  LoopbackServer server;
  server.on("GET", "/drop", Reply::dropped());
  server.on("GET", "/short", Reply{.body = std::string(1000, 'y'), .cut_after = 10});
  auto client = client_for(server);

  auto drop = client->perform(get(server, "/drop"), read_up_to(10));
  ASSERT_FALSE(drop.has_value());
  EXPECT_EQ(drop.error().kind, SendError::Failed);

  auto cut = client->perform(get(server, "/short"), read_up_to(5000));
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->body.error(), BodyError::Failed);
}

TEST(HttpClient, StopTokenCancelsATransferInFlight) {
  LoopbackServer server;
  // Neither the reply nor the client's time-out comes before the test ends; the transfer ends
  // long before either.
  server.on("GET", "/hang", Reply{.body = "x", .delay = 120s});
  server.on("GET", "/hang-body", Reply{.body = "x", .body_delay = 120s});
  auto client = client_for(server, 120s);
  for (const char* path : {"/hang", "/hang-body"}) {
    std::stop_source source;
    std::thread canceler([&] {
      std::this_thread::sleep_for(100ms);
      source.request_stop();
    });
    auto start = std::chrono::steady_clock::now();
    auto res = client->perform(get(server, path), read_up_to(10), source.get_token());
    canceler.join();
    ASSERT_FALSE(res.has_value()) << path;
    EXPECT_EQ(res.error().kind, SendError::Canceled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << path;
  }
}

// Set in the copy of this test binary that runs where the name server never answers.
constexpr const char* kSilentNameServer = "CORVANE_TEST_SILENT_NAME_SERVER";
constexpr const char* kHangingHost = "lookup-hangs.corvane-test.example";

// The first of `fds` that is readable within `limit`, or -1.
int first_readable(std::initializer_list<int> fds, std::chrono::milliseconds limit) {
  std::vector<pollfd> polled;
  for (int fd : fds) polled.push_back({.fd = fd, .events = POLLIN, .revents = 0});
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        until - std::chrono::steady_clock::now()));
    const int ready = ::poll(polled.data(), polled.size(), static_cast<int>(left.count()));
    if (ready > 0) break;
    if (ready == 0 || errno != EINTR) return -1;
  }
  for (const pollfd& p : polled)
    if (p.revents != 0) return p.fd;
  return -1;
}

// A network namespace is made with its loopback interface down.
bool bring_loopback_up() {
  const common::files::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq lo{};
  std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  if (!s || ::ioctl(s.get(), SIOCGIFFLAGS, &lo) != 0) return false;
  lo.ifr_flags |= IFF_UP;
  return ::ioctl(s.get(), SIOCSIFFLAGS, &lo) == 0;
}

// Where the name server does not answer (a network that dropped, a resolver that went away), a
// host lookup takes a minute. A transfer that is stopped, or whose connect time-out passes,
// during that lookup ends at once instead. The lookup hangs for real: the test runs itself again
// in mount and network namespaces of its own, where host names are looked up only through an
// /etc/resolv.conf that names a server on 127.0.0.1 that takes queries and never answers them.
TEST(HttpClient, AStopOrTimeOutDuringAHostLookupThatHangsEndsTheTransfer) {
  if (getenv(kSilentNameServer) != nullptr) {
    ASSERT_TRUE(bring_loopback_up()) << std::strerror(errno);
    const common::files::UniqueFd silent(
        ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ASSERT_TRUE(silent);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0)
        << std::strerror(errno);
    struct Case {
      const char* name;
      std::chrono::milliseconds connect_timeout;
      bool stop;
      SendError error;
    } cases[] = {
        {"stopped", 300s, true, SendError::Canceled},
        {"connect time-out", 500ms, false, SendError::TimedOut},
    };
    for (const Case& c : cases) {
      // Queries of the case before, whose lookup goes on after its transfer ended.
      char query[512];
      while (::recv(silent.get(), query, sizeof query, 0) >= 0) {
      }
      Settings settings = api_settings(std::string("https://") + kHangingHost);
      settings.proxy = Proxy::None;
      settings.connect_timeout = c.connect_timeout;
      settings.total_timeout = 300s;
      std::stop_source source;
      const common::files::UniqueFd ended(::eventfd(0, EFD_CLOEXEC));
      ASSERT_TRUE(ended);
      // The stop comes once the lookup is under way: when the name server has the query.
      bool asked = false;
      std::thread watcher([&] {
        asked = first_readable({silent.get(), ended.get()}, 30s) == silent.get();
        if (c.stop) source.request_stop();
      });
      auto start = std::chrono::steady_clock::now();
      auto res = (*Client::build(settings))
                     ->perform(Request{.url = settings.origin + "/v1/config"}, read_up_to(10),
                               source.get_token());
      const auto took = std::chrono::steady_clock::now() - start;
      ::eventfd_write(ended.get(), 1);
      watcher.join();
      // A time-out may strike before the query is out; the lookup had begun if it comes later.
      if (!c.stop && !asked) asked = first_readable({silent.get()}, 30s) == silent.get();
      EXPECT_TRUE(asked) << c.name << ": the name server had no query";
      ASSERT_FALSE(res.has_value()) << c.name;
      EXPECT_EQ(res.error().kind, c.error) << c.name << ": " << res.error().detail;
      // The lookup itself would take 60 s.
      EXPECT_LT(took, 20s) << c.name;
    }
    return;
  }
  test::TempDir dir;
  const std::string resolv_conf = dir / "resolv.conf";
  std::ofstream(resolv_conf) << "nameserver 127.0.0.1\noptions timeout:30 attempts:2\n";
  // Host names from the name server alone, not from a local resolver service.
  const std::string nsswitch_conf = dir / "nsswitch.conf";
  std::ofstream(nsswitch_conf) << "hosts: dns\n";
  // `command` run in mount and network namespaces of its own with those two files in /etc:
  // made directly where this process may (root), else inside a user namespace of its own. What
  // it says on standard error comes with its output.
  const auto isolated = [&](bool user_namespace, std::vector<std::string> command,
                            std::vector<std::string> environment = {}) {
    std::vector<std::string> argv = {"unshare", "--mount", "--propagation", "private", "--net"};
    if (user_namespace) argv.insert(argv.begin() + 1, {"--user", "--map-root-user"});
    argv.insert(argv.end(), {"sh", "-c",
                             "mount --bind \"$0\" /etc/resolv.conf && "
                             "mount --bind \"$1\" /etc/nsswitch.conf && shift && exec \"$@\"",
                             resolv_conf, nsswitch_conf});
    argv.insert(argv.end(), command.begin(), command.end());
    return test::run({.argv = std::move(argv),
                      .environment = std::move(environment),
                      .io = {test::Io::from(STDERR_FILENO, STDOUT_FILENO)}});
  };
  // A way this process may not take (namespaces made directly, without root) is refused with a
  // complaint, which is kept for the skip: a run that finds another way says nothing of it.
  std::optional<bool> user_namespace;
  std::string refused;
  for (bool with_user : {false, true}) {
    const test::Finished probe = isolated(with_user, {"true"});
    if (probe.status == 0) {
      user_namespace = with_user;
      break;
    }
    refused = probe.out;
  }
  if (!user_namespace) {
    GTEST_SKIP() << "no private mount and network namespaces can be made here, nor a user "
                    "namespace to make them in: "
                 << refused;
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  test::Finished inner =
      isolated(*user_namespace,
               {std::filesystem::read_symlink("/proc/self/exe"),
                std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()},
               {std::string(kSilentNameServer) + "=1"});
  EXPECT_EQ(inner.status, 0) << inner.out;
}

// The thread of the exchange under way as the process ends, once the exchange has its head;
// whether the step that holds it is over.
std::atomic<pid_t> g_exchange_thread{0};
std::atomic<bool> g_held_step_over{false};
// Set once the process is past OpenSSL's clean-up at exit.
std::atomic<bool> g_exiting{false};

// Runs at exit after OpenSSL's own clean-up (registered later, as the test's server sets OpenSSL
// up): lets the exchange's thread end and waits until it has, so that what OpenSSL kept for that
// thread is freed by then or found by the leak check that follows.
void end_with_the_exchange_thread() {
  g_exiting.store(true);
  const pid_t tid = g_exchange_thread.load();
  if (tid == 0) return;
  const std::filesystem::path task = "/proc/self/task/" + std::to_string(tid);
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::filesystem::exists(task) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
}

// An exchange whose head's decision holds it 2 s, a step that no stop cuts short; its thread then
// stays until the process is past OpenSSL's clean-up, as a thread the runtime gave up on may.
struct HeldExchange {
  std::shared_ptr<const Client> client;
  Request request;
  void operator()() const {
    const BodyDecision held = [](const Head&) {
      g_exchange_thread.store(::gettid());
      std::this_thread::sleep_for(2s);
      g_held_step_over.store(true);
      return BodyPolicy{true, 10};
    };
    (void)client->perform(request, held, std::stop_token());
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!g_exiting.load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
  }
};

runtime::Task<void> exchange_on_the_pool(HeldExchange exchange) {
  auto job = runtime::blocking(std::move(exchange));
  co_await std::move(job);
}

// A companion that quits gives its runtime a limit to stop in, then ends the process, where an
// exchange may still be inside libcurl: loading it (seconds on a busy machine) or in a step no
// stop cuts short. The process ends only once that exchange has returned, and its thread keeps
// nothing of OpenSSL's from then on: a thread that ends after OpenSSL's clean-up at exit leaves
// its state unfreed (a leak that AddressSanitizer reports), and one still inside the library
// then finds its global state freed. The test runs in a process of its own, whose first exchange
// it is, the one that loads the library, and whose end it sees.
TEST(HttpClient, AnExchangeUnderWayAsTheProcessEndsReturnsBeforeIt) {
  if (test::ran_in_own_process()) return;
  std::atexit(end_with_the_exchange_thread);
  LoopbackServer server;
  server.on("GET", "/a", Reply{.body = "x"});
  runtime::Runtime rt;
  rt.spawn(exchange_on_the_pool(HeldExchange{client_for(server), get(server, "/a")}));
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (g_exchange_thread.load() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(g_exchange_thread.load(), 0) << "the exchange never had its head";
  (void)rt.shutdown(100ms);
  EXPECT_TRUE(end_curl_uses(60s));
  EXPECT_TRUE(g_held_step_over.load()) << "the process would end with the exchange under way";
}

// What the exchange below gave once let go: 0 before, 1 refused unsent, 2 anything else.
std::atomic<int> g_late_answer{0};
std::shared_ptr<std::latch> g_late_release;

// An exchange on the pool held until the process ends, as one held in a debugger: the runtime's
// shut-down leaves it behind.
struct LateExchange {
  std::shared_ptr<std::latch> started;
  std::shared_ptr<std::latch> release;
  void operator()() const {
    started->count_down();
    release->wait();
    const auto client = *Client::build(api_settings("https://127.0.0.1:1", std::nullopt));
    const auto answer =
        client->perform(Request{.method = "GET", .url = client->origin() + "/"}, read_up_to(10));
    g_late_answer.store(!answer && answer.error().kind == SendError::Canceled ? 1 : 2);
  }
};

// At exit, after main returned: lets the exchange go and ends the process with 1 unless it was
// refused without loading libcurl.
void let_the_late_exchange_go() {
  g_late_release->count_down();
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (g_late_answer.load() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  const bool loaded = ::dlopen("libcurl.so.4", RTLD_LAZY | RTLD_NOLOAD) != nullptr;
  if (g_late_answer.load() == 1 && !loaded) return;
  std::fprintf(stderr, "the late exchange gave %d, libcurl %s\n", g_late_answer.load(),
               loaded ? "loaded" : "not loaded");
  std::fflush(stderr);
  std::_Exit(1);
}

// A job that the runtime's shut-down left running, let go only once main has returned and exit()
// runs (as a debugger's hold may let it go), starts an exchange: once the process's end has
// begun, the exchange is refused before it loads or sets up libcurl, which would otherwise run
// its set-up, OpenSSL's included, beside exit()'s clean-up. The test runs in a process of its
// own, where nothing loaded libcurl before.
TEST(HttpClient, AnExchangeLetGoAfterMainReturnedLeavesTheLibraryUnloaded) {
  if (test::ran_in_own_process()) return;
  ASSERT_EQ(::dlopen("libcurl.so.4", RTLD_LAZY | RTLD_NOLOAD), nullptr);
  auto started = std::make_shared<std::latch>(1);
  g_late_release = std::make_shared<std::latch>(1);
  std::atexit(let_the_late_exchange_go);
  runtime::Runtime rt;
  rt.spawn([](LateExchange exchange) -> runtime::Task<void> {
    auto job = runtime::blocking(std::move(exchange));
    co_await std::move(job);
  }(LateExchange{started, g_late_release}));
  started->wait();
  // As the companion's quit does once it is done, before its runtime stops.
  common::process_end::begin();
  EXPECT_FALSE(rt.shutdown(100ms));
}

TEST(HttpClient, ProxyFromTheEnvironmentOnlyWhereAsked) {
  LoopbackServer server;
  server.on("GET", "/x", Reply::json("{}"));
  ScopedEnv proxy("https_proxy", "http://127.0.0.1:9");
  ScopedEnv upper("HTTPS_PROXY", "http://127.0.0.1:9");
  ScopedEnv no_proxy("no_proxy", nullptr);
  ScopedEnv no_proxy_upper("NO_PROXY", nullptr);

  auto via_env = client_for(server)->perform(get(server, "/x"), read_up_to(10));
  ASSERT_FALSE(via_env.has_value());  // went to the (closed) proxy port

  Settings direct = api_settings(server.origin(), server.ca_file());
  direct.proxy = Proxy::None;
  auto res = (*Client::build(direct))->perform(get(server, "/x"), read_up_to(10));
  ASSERT_TRUE(res.has_value()) << res.error().detail;
  EXPECT_EQ(res->head.status, 200);
}

TEST(HttpClient, ConnectToReachesTheServerUnderAFixedHostName) {
  LoopbackServer server({.dns_names = {"assets.example.test"}});
  server.on("GET", "/a.png", Reply{.body = "png"});
  Settings settings = api_settings("", server.ca_file());
  settings.connect_to = {server.connect_to("assets.example.test")};
  auto res = (*Client::build(settings))
                 ->perform(Request{.url = "https://assets.example.test/a.png"}, read_up_to(10));
  ASSERT_TRUE(res.has_value()) << res.error().detail;
  EXPECT_EQ(res->body.value(), "png");
}

TEST(HttpClient, SharedClientsUseTheirTableSettings) {
  ASSERT_NE(api(), nullptr);
  EXPECT_EQ(api(), api());
  EXPECT_EQ(api()->settings().total_timeout, 10s);
  EXPECT_EQ(api()->settings().connect_timeout, 3s);
  ASSERT_NE(catalog(), nullptr);
  EXPECT_EQ(catalog()->settings().total_timeout, 60s);
  EXPECT_EQ(catalog()->settings().connect_timeout, 5s);
  EXPECT_EQ(catalog()->settings().user_agent, "CorVane-Companion/0.1.0");
  EXPECT_FALSE(api()->settings().trust_store.has_value());
  EXPECT_TRUE(api()->origin().starts_with("https://"));
}

}  // namespace
}  // namespace corvane::http
