#include "native-app/shell/instance.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/common/files.hpp"
#include "platform/runtime/runtime.hpp"
#include "tests/support/launch_offer.hpp"
#include "tests/support/spawn.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/time_limit.hpp"
#include "tests/support/unix_address.hpp"

namespace corvane::shell::instance {
namespace {

namespace fs = std::filesystem;
namespace rt = corvane::runtime;

const std::string kUrl = std::string(kCallbackPrefix) + "tok_EN-1=";

CallbackUrl url(const std::string& text = kUrl) {
  return *CallbackUrl::parse(text);
}

// Sends raw bytes as a client would and returns everything the owner writes before closing.
std::string exchange(const fs::path& socket, const std::string& bytes) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un addr = test::unix_address(socket);
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  // The owner may already have closed a connection it refuses.
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string got;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) break;
    char buf[64];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

// Whether `condition` holds, looked at until shortly before the test's time limit.
bool eventually(const std::function<bool()>& condition) {
  const auto limit = std::chrono::steady_clock::now() + test::time_left();
  while (!condition() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

class Instance : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_RUNTIME_DIR", (tmp_.path() / "run").c_str(), 1);
    fs::create_directories(tmp_.path() / "run");
    // As the desktop makes it: this user's alone.
    fs::permissions(tmp_.path() / "run", fs::perms::owner_all);
  }
  // A launch that an owner refuses or leaves unanswered waits `ending_wait` for its lock.
  std::expected<instance::Instance, Refusal> launch(
      const Request& request, std::chrono::milliseconds ending_wait = kShortWait) {
    return acquire(runtime_, DataDirectory(data_), request, kInstalledKind, true, sink_,
                   ending_wait);
  }
  static constexpr std::chrono::milliseconds kShortWait{200};
  rt::Runtime runtime_;
  // The owners' sockets are made under it: its path stays short whatever TMPDIR is.
  test::TempDir tmp_{test::ShortPath{}};
  fs::path data_ = tmp_.path() / "data" / "rid.eradovaruriror.ozodizu";
  std::pair<rt::Sender<Event>, rt::Receiver<Event>> channel_ = rt::channel<Event>(8);
  rt::Sender<Event>& tx_ = channel_.first;
  rt::Receiver<Event>& rx_ = channel_.second;
  // The launches of the owners launch() makes.
  EventSink sink_{tx_};
};

TEST_F(Instance, SocketDirectoryNameIgnoresSpellingOfThePath) {
  const fs::path dir = socket_directory("/home/u/.local/share/x");
  EXPECT_EQ(dir, "/home/u/.local/share/x/instance");
  for (const char* same :
       {"/home/u/.local/share/x/", "/home//u/.local/share/./x", "/home/u/./.local/share/x//"}) {
    EXPECT_EQ(socket_directory(same).lexically_normal(), dir) << same;
  }
  EXPECT_NE(directory_hash("/ab"), directory_hash("/a/b"));
  EXPECT_EQ(socket_name("/x"), socket_directory("/x") / "s");
}

TEST_F(Instance, LaterLaunchesHandOverTheirRequests) {
  auto owner = launch(Open{});
  ASSERT_TRUE(owner) << owner.error().sentence;
  ASSERT_TRUE(std::holds_alternative<Guard>(*owner));
  struct stat st;
  ASSERT_EQ(::lstat(socket_directory(data_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat(data_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto [other_tx, other_rx] = rt::channel<Event>(8);
  for (const Request& r : {Request{Autostart{}}, Request{Open{}}, Request{Callback{url()}}}) {
    auto second =
        acquire(runtime_, DataDirectory(data_), r, kInstalledKind, true, EventSink(other_tx));
    ASSERT_TRUE(second) << second.error().sentence;
    EXPECT_TRUE(std::holds_alternative<Forwarded>(*second));
  }
  EXPECT_EQ(other_rx.size(), 0u);  // the second launches deliver nothing locally
  ASSERT_EQ(rx_.size(), 2u);       // autostart shows nothing
  EXPECT_FALSE(rx_.try_recv()->callback);
  EXPECT_EQ(rx_.try_recv()->callback, url());

  // A full channel: an open still counts as delivered, a callback displaces the oldest.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(tx_.try_send(Event{}), rt::SendResult::sent);
  EXPECT_TRUE(std::holds_alternative<Forwarded>(*launch(Open{})));
  EXPECT_TRUE(std::holds_alternative<Forwarded>(*launch(Callback{url()})));
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(rx_.try_recv()->callback);
  EXPECT_EQ(rx_.try_recv()->callback, url());

  // With the UI side gone a callback is refused, and the launch says so.
  rx_.close();
  auto refused = launch(Callback{url()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sentence, kNotAccepted);

  *owner = Forwarded{};  // the guard goes
  EXPECT_FALSE(fs::exists(socket_directory(data_)));
  auto next = launch(Open{});
  ASSERT_TRUE(next);
  EXPECT_TRUE(std::holds_alternative<Guard>(*next));
}

// A companion that ends refuses launches, then takes its socket away, and lets go of the lock
// last. A launch meanwhile waits for the lock and becomes the owner; an owner that keeps the
// lock past the wait gets the launch's error as before.
TEST_F(Instance, ALaunchWhileTheOwnerEndsBecomesTheOwnerOnceItHasGone) {
  using std::chrono::milliseconds;
  auto owner = launch(Open{});
  ASSERT_TRUE(owner);
  Guard& guard = std::get<Guard>(*owner);
  sink_.end();
  for (const Request& r : {Request{Open{}}, Request{Autostart{}}, Request{Callback{url()}}}) {
    auto refused = launch(r);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().sentence, kNotAccepted);
  }
  EXPECT_EQ(rx_.size(), 0u);
  guard.shutdown();
  EXPECT_FALSE(fs::exists(socket_directory(data_)));
  auto unanswered = launch(Open{});
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error().sentence, kNoOwnerAnswer);

  // Gone while a launch waits: the owner above, its socket gone, then one that refuses.
  std::optional<EventSink> owners_sink;
  for (const bool refusing : {false, true}) {
    SCOPED_TRACE(refusing ? "refused" : "unanswered");
    if (refusing) owners_sink->end();
    std::thread ends([&] {
      std::this_thread::sleep_for(milliseconds(300));
      *owner = Forwarded{};
    });
    auto [next_tx, next_rx] = rt::channel<Event>(8);
    owners_sink.emplace(next_tx);
    auto next = acquire(runtime_, DataDirectory(data_), Open{}, kInstalledKind, true, *owners_sink,
                        std::chrono::minutes(1));
    ends.join();
    ASSERT_TRUE(next) << next.error().sentence;
    ASSERT_TRUE(std::holds_alternative<Guard>(*next));
    // It serves launches as the owner.
    EXPECT_TRUE(std::holds_alternative<Forwarded>(*launch(Open{})));
    EXPECT_EQ(next_rx.size(), 1u);
    *owner = std::move(*next);
  }
}

// A quit ends the hand-over for good: a start that serves launches again afterwards (the login
// wait's, the local history's) does not take them back.
TEST_F(Instance, AnOwnerAskedToQuitServesNoLaunchAgain) {
  EventSink sink(tx_);
  auto owner =
      acquire(runtime_, DataDirectory(data_), Open{}, kInstalledKind, true, sink, kShortWait);
  ASSERT_TRUE(owner);
  sink.end();
  const ServedLaunches served(std::get<Guard>(*owner));
  EXPECT_EQ(launch(Open{}).error().sentence, kNotAccepted);
  EXPECT_EQ(rx_.size(), 0u);
}

// Ends once `flag` is set: a thread that has run what it was handed before.
rt::Task<void> until_set(std::shared_ptr<std::atomic<bool>> flag) {
  while (!flag->load()) co_await rt::sleep(std::chrono::milliseconds(5));
}

// Where launches are acted on by a thread that runs what it is handed in order (the UI thread),
// a launch is answered once that thread has caught up with what it was handed before: taken then,
// and only then; refused where a quit among that work ended the launches meanwhile, and where
// the thread does not catch up within the owner's time, so that the start waits and runs.
TEST_F(Instance, ALaunchIsAnsweredOnceTheThreadThatActsOnItHasCaughtUp) {
  auto owner = launch(Open{});
  ASSERT_TRUE(owner);
  auto caught_up = std::make_shared<std::atomic<bool>>(false);
  auto waits = std::make_shared<std::atomic<int>>(0);
  sink_.answer_after([caught_up, waits] {
    ++*waits;
    return until_set(caught_up);
  });
  const fs::path socket = socket_name(data_);
  // The thread never catches up: refused, once the owner's wait for it is over.
  EXPECT_EQ(test::offer_open(socket), test::answers(false));
  EXPECT_EQ(rx_.size(), 0u);

  const std::string link = url().into_string();
  const std::pair<const char*, std::string> requests[] = {
      {"open", "O"},
      {"login", "Q"},
      {"callback", "C" + std::string(1, static_cast<char>(link.size() >> 8)) +
                       static_cast<char>(link.size() & 0xff) + link},
  };
  // Offers `request` and lets the thread catch up once the owner waits for it, a quit ending
  // the launches first where `quit` says: the owner's answers.
  const auto offer_behind = [&](const std::string& request, bool quit) {
    caught_up->store(false);
    const int waited = waits->load();
    std::string answered;
    std::thread offering([&] { answered = test::offer(socket, request); });
    const auto limit = std::chrono::steady_clock::now() + test::time_left();
    while (waits->load() == waited && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(waits->load(), waited + 1);
    // Nothing is taken while the owner waits for the thread.
    EXPECT_EQ(rx_.size(), 0u);
    if (quit) sink_.end();
    caught_up->store(true);
    offering.join();
    return answered;
  };
  for (const auto& [name, request] : requests) {
    SCOPED_TRACE(name);
    EXPECT_EQ(offer_behind(request, false), test::answers(true));
    const bool delivers = request != "Q";
    ASSERT_EQ(rx_.size(), delivers ? 1u : 0u);
    if (delivers) {
      EXPECT_EQ(rx_.try_recv()->callback.has_value(), request.starts_with("C"));
    }
  }
  EXPECT_EQ(offer_behind("O", true), test::answers(false));
  EXPECT_EQ(rx_.size(), 0u);
}

// The thread that acts on launches, behind by `lag`; `counted` goes as the owner's wait for it
// ends, whether the thread caught up or the owner gave up on it.
rt::Task<void> lagging(std::chrono::milliseconds lag, std::shared_ptr<int> counted) {
  co_await rt::sleep(lag);
}

// Marks the moment a start waits for the owner, then never ends.
rt::Task<void> marked(std::shared_ptr<std::atomic<bool>> waiting) {
  waiting->store(true);
  co_await rt::sleep(std::chrono::hours(1));
}

// An owner whose serving was held up by an earlier connection takes a start's connection late in
// that start's wait, its UI thread behind: the launch is taken once when its start counts it
// handed over, and never when it does not, whichever of the two waits the lag falls in: a start
// that stopped waiting for the answer offered the launch again, and a sign-in callback reached
// the services twice. On a virtual clock, its waits fired in order; the sockets are real.
TEST_F(Instance, AnOwnerTakesNoLaunchItsStartStoppedWaitingFor) {
  using std::chrono::milliseconds;
  struct Case {
    milliseconds start;  // after the earlier connection
    milliseconds lag;    // of the UI thread, at each launch
  };
  for (const Case c :
       {Case{milliseconds(500), milliseconds(300)}, Case{milliseconds(500), milliseconds(800)},
        Case{milliseconds(100), milliseconds(950)}}) {
    SCOPED_TRACE("start " + std::to_string(c.start.count()) + " ms, lag " +
                 std::to_string(c.lag.count()) + " ms");
    rt::Runtime clock(rt::Runtime::virtual_time(rt::AutoAdvance::no));
    auto [tx, rx] = rt::channel<Event>(8);
    EventSink sink(tx);
    auto asked = std::make_shared<std::atomic<int>>(0);
    auto ended = std::make_shared<std::atomic<int>>(0);
    sink.answer_after([lag = c.lag, asked, ended] {
      ++*asked;
      std::shared_ptr<int> counted(new int(0), [ended](int* p) {
        delete p;
        ++*ended;
      });
      return lagging(lag, std::move(counted));
    });
    auto owner = acquire(clock, DataDirectory(data_), Open{}, kInstalledKind, true, sink);
    ASSERT_TRUE(owner && std::holds_alternative<Guard>(*owner));

    // The earlier connection says hello and nothing more: the owner waits for it 2 s.
    const int earlier = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = test::unix_address(socket_name(data_));
    ASSERT_EQ(::connect(earlier, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::send(earlier, "H\x01\x03\x01", 4, MSG_NOSIGNAL), 4);
    char reply[5];
    ASSERT_EQ(::recv(earlier, reply, 5, MSG_WAITALL), 5);
    clock.advance(c.start);

    auto [start_tx, start_rx] = rt::channel<Event>(8);
    auto waiting = std::make_shared<std::atomic<bool>>(false);
    std::optional<std::expected<instance::Instance, Refusal>> got;
    std::atomic<bool> done = false;
    std::thread start([&, start_sink = EventSink(start_tx)] {
      got = acquire(clock, DataDirectory(data_), Callback{url()}, kInstalledKind, true, start_sink,
                    milliseconds(1000), [waiting] { return marked(waiting); });
      done = true;
    });
    const auto real_limit = std::chrono::steady_clock::now() + test::time_left();
    const auto real_wait = [&](const std::function<bool()>& until) {
      while (!until() && std::chrono::steady_clock::now() < real_limit) {
        std::this_thread::sleep_for(milliseconds(2));
      }
      return until();
    };
    ASSERT_TRUE(real_wait([&] { return waiting->load(); }));
    clock.settle();
    // The earlier connection's time is up: the owner takes the start's and waits for its thread.
    clock.advance(kHandOverBudget - c.start);
    EXPECT_TRUE(real_wait([&] { return asked->load() == 1; }));
    clock.advance(c.lag);
    EXPECT_EQ(ended->load(), 1);
    // The start reads the answer it was sent, or has offered the launch again.
    real_wait([&] { return done || asked->load() > 1; });
    for (int step = 0; !done && step < 3000; ++step) {
      clock.advance(milliseconds(10));
      std::this_thread::sleep_for(milliseconds(1));
    }
    start.join();
    ::close(earlier);
    ASSERT_TRUE(got);
    const bool handed = *got && std::holds_alternative<Forwarded>(**got);
    EXPECT_TRUE(handed) << (*got ? "" : got->error().sentence);
    EXPECT_EQ(rx.size(), handed ? 1u : 0u);
    EXPECT_EQ(start_rx.size(), 0u);
    *owner = Forwarded{};
  }
}

// Two starts meet an owner that has stalled, then ends: the one that takes the instance from it
// is handed the other's launch, which is refused only until the new owner serves.
TEST_F(Instance, TheStartThatLosesTheInstanceHandsItsLaunchToTheOneThatWon) {
  using std::chrono::milliseconds;
  // The stalled owner: it holds the lock and listens, but answers nobody.
  fs::create_directories(socket_directory(data_));
  ::chmod(socket_directory(data_).c_str(), 0700);
  fs::create_directories(data_);
  int lock = ::open((data_ / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un addr = test::unix_address(socket_name(data_));
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 16), 0);

  struct Start {
    std::pair<rt::Sender<Event>, rt::Receiver<Event>> channel = rt::channel<Event>(8);
    EventSink sink{channel.first};
    std::optional<std::expected<instance::Instance, Refusal>> got;
    std::atomic<bool> done = false;  // `got` is set
  };
  Start starts[2];
  // Refusing at first, as a start does until it holds the local history.
  for (Start& s : starts) s.sink.refuse();
  std::vector<std::thread> threads;
  for (Start& s : starts) {
    threads.emplace_back([this, &s] {
      s.got = acquire(runtime_, DataDirectory(data_), Callback{url()}, kInstalledKind, true, s.sink,
                      std::chrono::seconds(8));
      s.done = true;
    });
  }
  // Past the hand-over's budget, both wait for the lock; then the stalled owner goes.
  std::this_thread::sleep_for(kHandOverBudget + milliseconds(500));
  ::close(listener);
  ::unlink(addr.sun_path);
  ::close(lock);
  // The winner refuses launches for a while, as a start waiting for the history does.
  Start* winner = nullptr;
  for (int i = 0; i < 400 && !winner; ++i) {
    for (Start& s : starts) {
      if (s.done && *s.got && std::holds_alternative<Guard>(**s.got)) winner = &s;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_NE(winner, nullptr);
  std::this_thread::sleep_for(milliseconds(600));
  winner->sink.serve();
  for (std::thread& t : threads) t.join();
  Start& loser = winner == &starts[0] ? starts[1] : starts[0];
  ASSERT_TRUE(*loser.got) << loser.got->error().sentence;
  EXPECT_TRUE(std::holds_alternative<Forwarded>(**loser.got));
  ASSERT_EQ(winner->channel.second.size(), 1u);
  EXPECT_EQ(winner->channel.second.try_recv()->callback, url());
}

TEST_F(Instance, OwnerAnswersMalformedClientsAndGoesOnServing) {
  auto owner = launch(Open{});
  ASSERT_TRUE(owner);
  const fs::path s = socket_name(data_);
  const std::string accepted("A\x01\x03\x01\x01", 5);
  const std::string hello("H\x01\x03\x01", 4);
  auto callback = [](std::uint16_t n, const std::string& text) {
    return std::string("C") + static_cast<char>(n >> 8) + static_cast<char>(n & 0xff) + text;
  };
  const std::string long_url =
      std::string(kCallbackPrefix) + std::string(2048 - kCallbackPrefix.size(), 'a');
  const std::pair<std::string, std::string> cases[] = {
      {std::string("H\x02\x03\x01", 4), ""},  // other protocol version
      {std::string("H\x01\x02\x01", 4), std::string("A\x01\x03\x01\x00", 5)},  // other kind
      {std::string("H\x01\x03\x00", 4),
       std::string("A\x01\x03\x01\x00", 5)},  // not callback-capable
      {std::string("H\x01\x07\x01", 4), std::string("A\x01\x03\x01\x00", 5)},  // invalid kind
      {hello + "X", accepted + std::string("F\x00", 2)},
      {hello + callback(0, ""), accepted + std::string("F\x00", 2)},
      {hello + callback(2049, ""), accepted + std::string("F\x00", 2)},
      {hello + callback(3, "a.b"), accepted + std::string("F\x00", 2)},
      {hello + callback(2048, long_url), accepted + std::string("F\x00", 2)},  // token too long
      {hello + callback(static_cast<std::uint16_t>(kUrl.size()), kUrl),
       accepted + std::string("F\x01", 2)},
      {hello + "Q", accepted + std::string("F\x01", 2)},
  };
  for (const auto& [sent, expected] : cases) {
    EXPECT_EQ(exchange(s, sent), expected) << testing::PrintToString(sent.substr(0, 8));
  }
  // A client that stalls is dropped after its time limit; the next one is served.
  EXPECT_EQ(exchange(s, "H"), "");
  EXPECT_TRUE(std::holds_alternative<Forwarded>(*launch(Open{})));
}

// A launch held up between its steps, as a freshly started process on a busy machine is, for
// longer than one step takes: it is still answered within its own 2 s budget.
TEST_F(Instance, ALaunchSlowBetweenItsStepsIsStillAnswered) {
  auto owner = launch(Open{});
  ASSERT_TRUE(owner);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un addr = test::unix_address(socket_name(data_));
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ASSERT_EQ(::send(fd, "H\x01\x03\x01", 4, MSG_NOSIGNAL), 4);
  char reply[5];
  ASSERT_EQ(::recv(fd, reply, 5, MSG_WAITALL), 5);
  EXPECT_EQ(std::string(reply, 5), std::string("A\x01\x03\x01\x01", 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ASSERT_EQ(::send(fd, "O", 1, MSG_NOSIGNAL), 1) << std::strerror(errno);
  char answer[2];
  ASSERT_EQ(::recv(fd, answer, 2, MSG_WAITALL), 2);
  EXPECT_EQ(std::string(answer, 2), std::string("F\x01", 2));
  ::close(fd);
  ASSERT_EQ(rx_.size(), 1u);
  EXPECT_FALSE(rx_.try_recv()->callback);
}

TEST_F(Instance, StaleSocketFileIsReplacedAndLinksAreRefused) {
  fs::create_directories(socket_directory(data_));
  fs::permissions(socket_directory(data_), fs::perms::owner_all);
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const sockaddr_un addr = test::unix_address(socket_name(data_));
  ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(stale);  // the socket file stays behind, as after a crash
  auto owner = launch(Open{});
  ASSERT_TRUE(owner) << owner.error().sentence;
  EXPECT_TRUE(std::holds_alternative<Forwarded>(*launch(Open{})));
  *owner = Forwarded{};

  fs::remove_all(socket_directory(data_));
  fs::create_directories(tmp_.path() / "elsewhere");
  fs::create_directory_symlink(tmp_.path() / "elsewhere", socket_directory(data_));
  auto refused = launch(Open{});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().sentence.starts_with(kSocketRedirect)) << refused.error().sentence;
  fs::remove(socket_directory(data_));

  const fs::path linked = tmp_.path() / "linked";
  fs::create_directory_symlink(tmp_.path() / "elsewhere", linked);
  auto redirected =
      acquire(runtime_, DataDirectory(linked), Open{}, kInstalledKind, true, EventSink(tx_));
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error().sentence, kDataRedirect);
}

// An owner of this protocol that answers late, as a loaded machine makes it: it holds the lock
// and serves the socket, and waits `delay` before its reply (forever when none).
struct SlowOwner {
  SlowOwner(const fs::path& data, std::optional<std::chrono::milliseconds> delay) {
    fs::create_directories(data);
    lock = ::open((data / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    fs::create_directories(socket_directory(data));
    ::chmod(socket_directory(data).c_str(), 0700);
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = test::unix_address(socket_name(data));
    ::unlink(addr.sun_path);
    EXPECT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener, 4), 0);
    thread = std::thread([this, delay] {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      char hello[4];
      if (::recv(fd, hello, 4, MSG_WAITALL) == 4) {
        if (delay) {
          std::this_thread::sleep_for(*delay);
          (void)::send(fd, "A\x01\x03\x01\x01", 5, MSG_NOSIGNAL);
          char buf[4096];
          ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n > 0) received.assign(buf, static_cast<std::size_t>(n));
          requested = true;
          std::this_thread::sleep_for(answer_after.load());
          (void)::send(fd, "F\x01", 2, MSG_NOSIGNAL);
        } else {
          char byte;
          (void)::recv(fd, &byte, 1, 0);  // silent until the client gives up
        }
      }
      ::close(fd);
    });
  }
  ~SlowOwner() {
    thread.join();
    ::close(listener);
    ::close(lock);
  }
  int lock = -1, listener = -1;
  std::thread thread;
  std::string received;
  // The request came; the answer goes `answer_after` later (set it before the request comes).
  std::atomic<bool> requested = false;
  std::atomic<std::chrono::milliseconds> answer_after{std::chrono::milliseconds(0)};
};

TEST_F(Instance, ALateCompatibleOwnerStillGetsTheCallback) {
  {
    SlowOwner owner(data_, std::chrono::milliseconds(400));
    auto forwarded = launch(Callback{url()});
    ASSERT_TRUE(forwarded) << forwarded.error().sentence;
    EXPECT_TRUE(std::holds_alternative<Forwarded>(*forwarded));
    owner.thread.join();
    owner.thread = std::thread([] {});
    const std::string length{static_cast<char>(kUrl.size() >> 8),
                             static_cast<char>(kUrl.size() & 0xff)};
    // The launch's id after the request.
    EXPECT_EQ(owner.received.substr(0, 3 + kUrl.size()), "C" + length + kUrl);
    EXPECT_EQ(owner.received.substr(3 + kUrl.size(), 1), "I");
    EXPECT_EQ(owner.received.size(), 3 + kUrl.size() + 17);
  }
}

// An owner the test plays: it holds the lock and listens, and takes connections only when
// `accepts` (a stopped process takes none, though each connect succeeds into its queue). Of each
// it takes it reads the hello and writes `reply`, then says nothing more. Once it goes away its
// socket and connections close; its lock goes when it lets go.
struct ScriptedOwner {
  ScriptedOwner(const fs::path& data, bool accepts, std::string reply) {
    fs::create_directories(data);
    lock = ::open((data / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    fs::create_directories(socket_directory(data));
    ::chmod(socket_directory(data).c_str(), 0700);
    path = socket_name(data);
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = test::unix_address(path);
    ::unlink(addr.sun_path);
    EXPECT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener, 16), 0);
    if (!accepts) return;
    thread = std::thread([this, reply] {
      for (;;) {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 20) < 0 || gone) return;
        if (p.revents == 0) continue;
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        char hello[4];
        (void)::recv(fd, hello, 4, MSG_WAITALL);
        if (!reply.empty()) (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        std::lock_guard held(mutex);
        connections.push_back(fd);
      }
    });
  }
  void go_away() {
    gone = true;
    if (thread.joinable()) thread.join();
    std::lock_guard held(mutex);
    for (const int fd : connections) ::close(fd);
    connections.clear();
    if (listener >= 0) ::close(listener);
    listener = -1;
    ::unlink(path.c_str());
  }
  void let_go() {
    if (lock >= 0) ::close(lock);
    lock = -1;
  }
  ~ScriptedOwner() {
    go_away();
    let_go();
  }
  int lock = -1, listener = -1;
  fs::path path;
  std::atomic<bool> gone = false;
  std::mutex mutex;
  std::vector<int> connections;
  std::thread thread;
};

// A launch says what the owner did, in one sentence for one behaviour whatever moment of it the
// launch met: one that never answered, stopped or stalled, did not accept it; one that answered
// wrongly, or as another build, is incompatible.
TEST_F(Instance, ALaunchThatFailsSaysWhatTheOwnerDid) {
  const std::string no_answer(kNoOwnerAnswer);
  const std::string legacy = incompatible_owner_error(kInstalledKind, std::nullopt, 0);
  struct Case {
    const char* owner;
    bool accepts;
    std::string reply;
    std::string error;
  };
  const Case cases[] = {
      {"stopped: takes no connection", false, "", no_answer},
      {"takes the connection and never replies", true, "", no_answer},
      {"replies, then never answers the request", true, std::string("A\x01\x03\x01\x01", 5),
       std::string(kNotAccepted)},
      {"replies in another protocol", true, "HTTP/", legacy},
      {"another build", true, std::string("A\x01\x01\x01\x00", 5),
       incompatible_owner_error(kInstalledKind, true, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.owner);
    ScriptedOwner owner(data_, c.accepts, c.reply);
    auto refused = launch(Callback{url()});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().sentence, c.error);
  }
}

// An owner that goes away while a launch waits for it, late in the wait as early, leaves the
// instance to the launch once its lock goes, however long after the wait's end its quit takes
// (up to the ending's wait); one that keeps its lock leaves the launch a sentence of its own to
// say, not a system error.
TEST_F(Instance, AnOwnerThatGoesAwayDuringTheWaitLeavesTheInstanceToTheLaunch) {
  using std::chrono::milliseconds;
  const milliseconds ending_wait(3000);
  const auto deadline = kHandOverBudget + ending_wait;
  struct Case {
    const char* how;
    bool accepts;
    bool lets_go;
  };
  const Case cases[] = {
      {"its connection closes, then its lock goes", true, true},
      {"its socket goes, then its lock", false, true},
      {"its connection closes, its lock stays", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    ScriptedOwner owner(data_, c.accepts, "");
    std::optional<std::expected<instance::Instance, Refusal>> got;
    std::thread start([&] { got = launch(Open{}, ending_wait); });
    std::this_thread::sleep_for(deadline - milliseconds(1500));
    owner.go_away();
    // It lets go of the lock after the launch's wait would have ended.
    std::this_thread::sleep_for(milliseconds(2000));
    if (c.lets_go) owner.let_go();
    start.join();
    ASSERT_TRUE(got);
    if (c.lets_go) {
      ASSERT_TRUE(*got) << got->error().sentence;
      EXPECT_TRUE(std::holds_alternative<Guard>(**got));
    } else {
      ASSERT_FALSE(*got);
      EXPECT_EQ(got->error().sentence, kNoOwnerAnswer);
    }
  }
}

// One refusal window for a data directory: a start that would show another while the place is
// held has the holder bring its window forward instead; once the holder goes, the next start
// takes the place, and the place's socket and the private folder it made go with it. Another
// data directory has a place of its own.
TEST_F(Instance, ARefusalPlaceIsHeldByOneStartAtATime) {
  const auto take = [&](const fs::path& data) {
    return runtime_.block_on(RefusalPlace::take(DataDirectory(data)));
  };
  // The start made the data directory as it tried to take the instance.
  fs::create_directories(data_);
  fs::create_directories(tmp_.path() / "other");
  auto first = take(data_);
  ASSERT_TRUE(first);
  const fs::path folder = socket_directory(data_);
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(folder / "refusal").type(), fs::file_type::socket);
  std::atomic<int> forwarded = 0;
  auto serving = runtime_.spawn(RefusalPlace::serve(std::move(*first), [&] { ++forwarded; }));
  EXPECT_EQ(take(data_), std::unexpected(Raised::window));
  EXPECT_EQ(runtime_.block_on(RefusalPlace::bring_forward(DataDirectory(data_))), Raised::window);
  EXPECT_EQ(forwarded, 2);
  // The place of a start that hands its own launch over says so.
  const fs::path other = tmp_.path() / "other";
  auto handing = take(other);
  ASSERT_TRUE(handing);
  auto serving_other = runtime_.spawn(RefusalPlace::serve(
      std::move(*handing), [&] { ++forwarded; }, true));
  EXPECT_EQ(take(other), std::unexpected(Raised::launch));
  EXPECT_EQ(runtime_.block_on(RefusalPlace::bring_forward(DataDirectory(other))), Raised::launch);
  EXPECT_EQ(forwarded, 4);
  serving_other.abort();
  (void)runtime_.block_on(serving_other.join());
  EXPECT_EQ(runtime_.block_on(RefusalPlace::bring_forward(DataDirectory(other))), Raised::no);
  serving.abort();
  (void)runtime_.block_on(serving.join());
  EXPECT_FALSE(fs::exists(folder));
  std::optional<std::expected<RefusalPlace, Raised>> next = take(data_);
  EXPECT_TRUE(*next);
  // The instance's socket keeps the folder when the place goes.
  auto owner = launch(Open{});
  ASSERT_TRUE(owner && std::holds_alternative<Guard>(*owner));
  next.reset();
  EXPECT_TRUE(fs::exists(socket_name(data_)));
}

// A place nobody serves never keeps a start from its window, nor from the place: a socket left
// by a holder that died is taken over; one whose listener takes no connection (its queue full),
// or a folder of another user's, leaves the start a place that serves nothing, at once.
TEST_F(Instance, APlaceThatNobodyServesLeavesTheStartItsWindow) {
  const fs::path folder = socket_directory(data_);
  const fs::path path = folder / "refusal";
  const sockaddr_un addr = test::unix_address(path);
  const auto* sa = reinterpret_cast<const sockaddr*>(&addr);
  const auto listening = [&](int backlog) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::bind(fd, sa, sizeof addr), 0);
    EXPECT_EQ(::listen(fd, backlog), 0);
    return fd;
  };
  // Whether the place taken serves: a later start is forwarded to it.
  const auto served = [&](std::expected<RefusalPlace, Raised> place) {
    if (!place) return false;
    auto serving = runtime_.spawn(RefusalPlace::serve(std::move(*place), [] {}));
    const bool forwarded = !runtime_.block_on(RefusalPlace::take(DataDirectory(data_)));
    serving.abort();
    (void)runtime_.block_on(serving.join());
    return forwarded;
  };
  {
    SCOPED_TRACE("left by a holder that died");
    ::close(listening(4));
    EXPECT_TRUE(served(runtime_.block_on(RefusalPlace::take(DataDirectory(data_)))));
  }
  {
    SCOPED_TRACE("a listener that takes no connection");
    const int listener = listening(0);
    const int queued = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_EQ(::connect(queued, sa, sizeof addr), 0);
    auto place = runtime_.block_on(RefusalPlace::take(DataDirectory(data_)));
    ASSERT_TRUE(place);
    // It serves nothing: its task ends at once.
    (void)runtime_.block_on(RefusalPlace::serve(std::move(*place), [] {}));
    ::close(queued);
    ::close(listener);
    ::unlink(path.c_str());
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a folder of another user's";
  SCOPED_TRACE("a folder of another user's");
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  auto place = runtime_.block_on(RefusalPlace::take(DataDirectory(data_)));
  ASSERT_TRUE(place);
  (void)runtime_.block_on(RefusalPlace::serve(std::move(*place), [] {}));
  EXPECT_FALSE(fs::exists(path));
}

// What a late hand-over's end() said.
std::string ended(const std::expected<std::optional<instance::Instance>, Refusal>& late) {
  if (!late) return "failed: " + late.error().sentence;
  if (!*late) return "pending";
  if (std::holds_alternative<Forwarded>(**late)) return "taken";
  return std::holds_alternative<Guard>(**late) ? "owned" : "stopped";
}

// The launch of a start the owner did not take is offered again until the owner takes it, and
// then once: an owner whose UI thread is held refuses it meanwhile, and takes it once the thread
// has caught up, a sign-in callback as it came. Ended with a launch on its way, the start waits
// for the owner's answer, so a launch is never taken after its start stopped waiting; ended with
// an owner that takes no connection (stopped), it stops at once, nothing sent.
TEST_F(Instance, ALateHandOverIsTakenOnceTheOwnerTakesLaunchesAgain) {
  using std::chrono::milliseconds;
  {
    SCOPED_TRACE("an owner whose UI thread is held");
    auto owner = launch(Open{});
    ASSERT_TRUE(owner);
    auto caught_up = std::make_shared<std::atomic<bool>>(false);
    auto asked = std::make_shared<std::atomic<int>>(0);
    sink_.answer_after([caught_up, asked] {
      ++*asked;
      return until_set(caught_up);
    });
    std::atomic<int> taken = 0;
    LateHandOver late(runtime_, DataDirectory(data_), Callback{url()}, LaunchId::make(),
                      kInstalledKind, true, sink_, [&] { ++taken; });
    // Refused twice, and offered again.
    ASSERT_TRUE(eventually([&] { return asked->load() >= 3; }));
    EXPECT_EQ(taken, 0);
    EXPECT_EQ(rx_.size(), 0u);
    caught_up->store(true);
    ASSERT_TRUE(eventually([&] { return taken == 1; }));
    EXPECT_EQ(ended(late.end()), "taken");
    ASSERT_EQ(rx_.size(), 1u);
    EXPECT_EQ(rx_.try_recv()->callback, url());
    EXPECT_EQ(taken, 1);
  }
  {
    SCOPED_TRACE("ended while the owner decides");
    SlowOwner owner(data_, milliseconds(0));
    owner.answer_after = milliseconds(500);
    std::atomic<int> taken = 0;
    LateHandOver late(runtime_, DataDirectory(data_), Open{}, LaunchId::make(), kInstalledKind,
                      true, sink_, [&] { ++taken; });
    ASSERT_TRUE(eventually([&] { return owner.requested.load(); }));
    EXPECT_EQ(ended(late.end()), "taken");
    EXPECT_EQ(taken, 1);
  }
  {
    SCOPED_TRACE("a stopped owner");
    ScriptedOwner owner(data_, false, "");
    std::atomic<int> taken = 0;
    LateHandOver late(runtime_, DataDirectory(data_), Open{}, LaunchId::make(), kInstalledKind,
                      true, sink_, [&] { ++taken; });
    std::this_thread::sleep_for(milliseconds(300));
    EXPECT_EQ(ended(late.end()), "pending");
    EXPECT_EQ(taken, 0);
    // Its connection carries the greeting alone: nothing the owner could take as it goes on.
    const int fd = ::accept4(owner.listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    ASSERT_GE(fd, 0);
    char got[16];
    EXPECT_EQ(::recv(fd, got, sizeof got, 0), 4);
    ::close(fd);
  }
}

// A companion that goes while a start's late hand-over waits for it (stopped, then killed: it
// never answers, and its lock goes with it) leaves the instance to that start, which owns it as
// a start that found it free does, its socket served. Where another start comes meanwhile, one
// of the two owns the instance and takes the other's launch.
TEST_F(Instance, ALateHandOverTakesTheInstanceOnceItsCompanionHasGone) {
  using std::chrono::milliseconds;
  for (const bool another : {false, true}) {
    SCOPED_TRACE(another ? "another start meanwhile" : "alone");
    auto stopped = std::make_unique<ScriptedOwner>(data_, false, "");
    auto [late_tx, late_rx] = rt::channel<Event>(8);
    std::atomic<int> settled = 0;
    auto late = std::make_unique<LateHandOver>(runtime_, DataDirectory(data_), Open{},
                                               LaunchId::make(), kInstalledKind, true,
                                               EventSink(late_tx), [&] { ++settled; });
    std::this_thread::sleep_for(milliseconds(600));
    EXPECT_EQ(settled, 0);
    // The other start's launches go where its own start would show them: an owner that goes
    // ends the launches of its sink, and of every copy of it.
    auto [other_tx, other_rx] = rt::channel<Event>(8);
    std::optional<std::expected<instance::Instance, Refusal>> other;
    std::thread start;
    if (another) {
      start = std::thread([&, other_sink = EventSink(other_tx)] {
        other = acquire(runtime_, DataDirectory(data_), Callback{url()}, kInstalledKind, true,
                        other_sink, test::time_left());
      });
    }
    stopped.reset();
    const bool settles = eventually([&] { return settled == 1; });
    if (start.joinable()) start.join();
    ASSERT_TRUE(settles);
    // Kept: an instance owned goes with it.
    auto late_result = late->end();
    const std::string late_end = ended(late_result);
    if (!another) {
      ASSERT_EQ(late_end, "owned");
      // Its socket serves: a launch now is handed to it.
      auto next = launch(Callback{url()});
      ASSERT_TRUE(next) << next.error().sentence;
      EXPECT_TRUE(std::holds_alternative<Forwarded>(*next));
      ASSERT_EQ(late_rx.size(), 1u);
      EXPECT_EQ(late_rx.try_recv()->callback, url());
    } else {
      ASSERT_TRUE(other && *other) << (other ? other->error().sentence : "");
      // One owns the instance; the other's launch went to it.
      if (late_end == "owned") {
        EXPECT_TRUE(std::holds_alternative<Forwarded>(**other));
        ASSERT_EQ(late_rx.size(), 1u);
        EXPECT_EQ(late_rx.try_recv()->callback, url());
      } else {
        EXPECT_EQ(late_end, "taken");
        EXPECT_TRUE(std::holds_alternative<Guard>(**other));
        ASSERT_EQ(other_rx.size(), 1u);
        EXPECT_FALSE(other_rx.try_recv()->callback);
      }
    }
    late_result = std::optional<instance::Instance>();
    late.reset();
    other.reset();
    // Everything let go: the next start owns the instance.
    auto next = launch(Open{});
    ASSERT_TRUE(next) << next.error().sentence;
    EXPECT_TRUE(std::holds_alternative<Guard>(*next));
    EXPECT_EQ(rx_.size(), 0u);
  }
}

// A late hand-over reaches the data directory as its start found it, never through a link put in
// its place meanwhile (the folder moved aside, another installation's linked there): where the
// companion it waited for has gone, it takes the instance in the folder it checked, and makes and
// opens nothing through the link.
TEST_F(Instance, ALateHandOverTakesNothingThroughALinkPutInTheDataDirectorysPlace) {
  const fs::path elsewhere = tmp_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  auto stopped = std::make_unique<ScriptedOwner>(data_, false, "");
  const auto refused = launch(Open{});
  ASSERT_FALSE(refused);
  ASSERT_EQ(refused.error().kind, Refusal::Kind::owner);
  // The folder as the start opened and checked it.
  DataDirectory checked(data_);
  ASSERT_GE(checked.fd(), 0);
  fs::rename(data_, tmp_.path() / "aside");
  fs::create_directory_symlink(elsewhere, data_);
  std::atomic<int> settled = 0;
  LateHandOver late(runtime_, checked, Open{}, LaunchId::make(), kInstalledKind, true, sink_,
                    [&] { ++settled; });
  EXPECT_TRUE(fs::is_empty(elsewhere));
  stopped.reset();
  ASSERT_TRUE(eventually([&] { return settled == 1; }));
  const auto taken = late.end();
  EXPECT_EQ(ended(taken), "owned");
  EXPECT_TRUE(fs::exists(tmp_.path() / "aside" / "instance"));
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// A launch offered more than once, as a start offers its own again when it did not read the
// owner's answer in time, is acted on once: the owner answers "taken" to it again by its id. A
// launch it refused is not remembered, and one without an id (a start of an earlier build) is
// taken each time, as it was. A start of this build hands over to an owner of an earlier build,
// which reads the request and never the id after it.
TEST_F(Instance, ALaunchOfferedAgainIsTakenOnce) {
  auto owner = launch(Open{});
  ASSERT_TRUE(owner && std::holds_alternative<Guard>(*owner));
  const fs::path socket = socket_name(data_);
  const auto with_id = [](std::string request, char which) {
    return request + "I" + std::string(16, which);
  };
  const std::string link = url().into_string();
  const std::string callback = "C" + std::string(1, static_cast<char>(link.size() >> 8)) +
                               static_cast<char>(link.size() & 0xff) + link;
  struct Case {
    const char* what;
    std::string request;
    bool refusing;  // the owner refuses launches as it is offered
    bool taken;
    bool delivered;
  };
  const Case cases[] = {
      {"a launch", with_id("O", 'a'), false, true, true},
      {"offered again", with_id("O", 'a'), false, true, false},
      {"and again", with_id("O", 'a'), false, true, false},
      {"another launch", with_id("O", 'b'), false, true, true},
      {"a sign-in callback", with_id(callback, 'c'), false, true, true},
      {"offered again", with_id(callback, 'c'), false, true, false},
      {"a launch refused", with_id("O", 'd'), true, false, false},
      {"offered again once taken", with_id("O", 'd'), false, true, true},
      {"and again", with_id("O", 'd'), false, true, false},
      {"of an earlier build", "O", false, true, true},
      {"offered again", "O", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what + std::string(" ") + testing::PrintToString(c.request.substr(0, 2)));
    if (c.refusing) sink_.refuse();
    EXPECT_EQ(test::offer(socket, c.request), test::answers(c.taken));
    sink_.serve();
    ASSERT_EQ(rx_.size(), c.delivered ? 1u : 0u);
    if (c.delivered) {
      EXPECT_EQ(rx_.try_recv()->callback.has_value(), c.request.starts_with("C"));
    }
  }
  *owner = Forwarded{};

  SCOPED_TRACE("an owner of an earlier build");
  fs::create_directories(socket_directory(data_));
  ::chmod(socket_directory(data_).c_str(), 0700);
  const int lock = ::open((data_ / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un addr = test::unix_address(socket_name(data_));
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  std::string request;
  std::thread old_owner([&] {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    char hello[4];
    if (::recv(fd, hello, 4, MSG_WAITALL) == 4) {
      (void)::send(fd, "A\x01\x03\x01\x01", 5, MSG_NOSIGNAL);
      char got = 0;
      if (::recv(fd, &got, 1, 0) == 1) request.assign(1, got);
      (void)::send(fd, "F\x01", 2, MSG_NOSIGNAL);
    }
    // Closed with the id unread.
    ::close(fd);
  });
  auto handed = launch(Open{});
  old_owner.join();
  ASSERT_TRUE(handed) << handed.error().sentence;
  EXPECT_TRUE(std::holds_alternative<Forwarded>(*handed));
  EXPECT_EQ(request, "O");
  ::close(listener);
  ::close(lock);
}

// The owner took a start's launch only after the start had stopped waiting for its answer (the
// owner's thread held up between its reply and its answer, as a busy machine holds it): the
// start offered the launch again, and the owner took it again, a sign-in callback reaching the
// companion twice. Each end on a clock of its own, the owner's standing still while the start's
// runs past its wait for the answer; the sockets are real. The owner answers the launch offered
// again from what it decided: taken, once.
TEST_F(Instance, ALaunchTakenAfterItsStartStoppedWaitingIsTakenOnce) {
  using std::chrono::milliseconds;
  rt::Runtime owner_clock(rt::Runtime::virtual_time(rt::AutoAdvance::no));
  rt::Runtime start_clock(rt::Runtime::virtual_time(rt::AutoAdvance::no));
  auto [tx, rx] = rt::channel<Event>(8);
  EventSink sink(tx);
  auto caught_up = std::make_shared<std::atomic<bool>>(false);
  auto asked = std::make_shared<std::atomic<int>>(0);
  sink.answer_after([caught_up, asked] {
    ++*asked;
    return until_set(caught_up);
  });
  auto owner = acquire(owner_clock, DataDirectory(data_), Open{}, kInstalledKind, true, sink);
  ASSERT_TRUE(owner && std::holds_alternative<Guard>(*owner));

  auto [start_tx, start_rx] = rt::channel<Event>(8);
  std::optional<std::expected<instance::Instance, Refusal>> got;
  std::atomic<bool> done = false;
  std::thread start([&, start_sink = EventSink(start_tx)] {
    got = acquire(start_clock, DataDirectory(data_), Callback{url()}, kInstalledKind, true,
                  start_sink, milliseconds(1000));
    done = true;
  });
  const auto real_wait = [](const std::function<bool()>& until) {
    const auto limit = std::chrono::steady_clock::now() + test::time_left();
    while (!until() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(milliseconds(2));
    }
    return until();
  };
  // The owner has replied and read the launch, and waits for its thread.
  ASSERT_TRUE(real_wait([&] { return asked->load() == 1; }));
  // The start's wait for the answer runs out; it offers the launch again.
  start_clock.advance(kHandOverBudget + milliseconds(500));
  EXPECT_FALSE(done);
  // The owner goes on: it takes the launch, and then the one offered again.
  caught_up->store(true);
  owner_clock.advance(milliseconds(10));
  EXPECT_TRUE(real_wait([&] { return done.load(); }));
  // Whatever happened, the start ends.
  for (int step = 0; !done && step < 100; ++step) start_clock.advance(milliseconds(1000));
  start.join();
  ASSERT_TRUE(got && *got) << (got ? got->error().sentence : "");
  EXPECT_TRUE(std::holds_alternative<Forwarded>(**got));
  ASSERT_EQ(rx.size(), 1u);
  EXPECT_EQ(rx.try_recv()->callback, url());
  EXPECT_EQ(start_rx.size(), 0u);
  *owner = Forwarded{};
}

TEST_F(Instance, IncompatibilityMessagesNameBothBuilds) {
  EXPECT_EQ(incompatible_owner_error(3, std::nullopt, 0),
            "Quit the existing Native app before opening the installed Corvane Molvend app: a "
            "legacy or incompatible Native app is already running.");
  EXPECT_EQ(incompatible_owner_error(3, false, 1),
            "Quit the existing Native app before opening the installed Corvane Molvend app: the "
            "offline Vorovo Rererad is already running.");
}

// Sets or clears (nullopt) environment variables for a scope.
class ScopedEnvironment {
 public:
  ScopedEnvironment(
      std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) {
      const char* was = std::getenv(name);
      saved_.emplace_back(name, was ? std::optional<std::string>(was) : std::nullopt);
      put(name, value);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) put(name, value);
  }

 private:
  static void put(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// Another user's instance: neither side may hand a launch (or a sign-in token) to the other.
// The other user's owner for the test below, in a process of its own: that test starts this
// binary again with only this test selected and the variables below set. Run on its own, it skips.
constexpr char kForeignOwner[] = "CORVANE_TEST_FOREIGN_OWNER";
constexpr uid_t kNobody = 65534;

TEST(InstanceOfAnotherUser, HoldsTheInstanceUntilReleased) {
  const char* data = std::getenv(kForeignOwner);
  if (!data) GTEST_SKIP() << "started by Instance.AnotherUsersProcessIsRefusedBothWays";
  const int ready = std::atoi(std::getenv("CORVANE_TEST_FOREIGN_READY"));
  const int hold = std::atoi(std::getenv("CORVANE_TEST_FOREIGN_HOLD"));
  if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
  auto [tx, rx] = rt::channel<Event>(8);
  rt::Runtime runtime;
  auto owner = acquire(runtime, DataDirectory(data), Open{}, kInstalledKind, true, EventSink(tx));
  if (!owner || !std::holds_alternative<Guard>(*owner)) ::_exit(3);
  (void)!::write(ready, "r", 1);
  char byte;
  (void)!::read(hold, &byte, 1);
  const bool delivered = rx.size() != 0;
  std::get<Guard>(*owner).shutdown();
  ::_exit(delivered ? 4 : 0);
}

TEST_F(Instance, AnotherUsersProcessIsRefusedBothWays) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run an owner as another user";
  fs::create_directories(tmp_.path() / "data");
  ASSERT_EQ(::chown((tmp_.path() / "data").c_str(), kNobody, kNobody), 0);
  ::chmod(tmp_.path().c_str(), 0755);
  // Users never share a runtime folder: both ends meet in the data directory's.
  const ScopedEnvironment environment{{"XDG_RUNTIME_DIR", std::nullopt}};
  int ready[2], hold[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(hold), 0);
  // The owner is this binary started afresh: a child forked from this threaded process may not
  // allocate (another thread can hold the allocator's lock at the fork), and its owner does. It
  // is started through /proc/self/exe, which stays this binary's file when a build replaces it
  // during a long run, where the path it named then led to nothing.
  ::setenv(kForeignOwner, data_.c_str(), 1);
  ::setenv("CORVANE_TEST_FOREIGN_READY", std::to_string(ready[1]).c_str(), 1);
  ::setenv("CORVANE_TEST_FOREIGN_HOLD", std::to_string(hold[0]).c_str(), 1);
  const char* argv[] = {"/proc/self/exe", "--gtest_filter=InstanceOfAnotherUser.*", nullptr};
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    ::execv(argv[0], const_cast<char* const*>(argv));
    ::_exit(5);
  }
  ::unsetenv(kForeignOwner);
  ::close(ready[1]);
  ::close(hold[0]);
  char byte = 0;
  pollfd owner_ready{ready[0], POLLIN, 0};
  if (::poll(&owner_ready, 1, 60'000) != 1) {
    ::kill(child, SIGKILL);
    test::wait_status(child);
    FAIL() << "waited 60 s for the other user's owner to hold the instance";
  }
  if (::read(ready[0], &byte, 1) != 1) {
    FAIL() << "the other user's owner ended before it held the instance, with status "
           << test::wait_exit(child);
  }

  auto refused = launch(Callback{url()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sentence, kOwnerForeign);
  EXPECT_EQ(exchange(socket_name(data_), std::string("H\x01\x03\x01O", 5)), "");

  ::close(hold[1]);
  const int status = test::wait_status(child);
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);  // nothing reached the other user's instance
  ::close(ready[0]);
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Whether a start of `data` is served: it owns the instance, a later launch hands its request to
// it, and the refusal place is held by one start at a time.
void expect_served(rt::Runtime& runtime, const fs::path& data) {
  auto [tx, rx] = rt::channel<Event>(8);
  auto owner = acquire(runtime, DataDirectory(data), Open{}, kInstalledKind, true, EventSink(tx));
  ASSERT_TRUE(owner) << owner.error().sentence;
  ASSERT_TRUE(std::holds_alternative<Guard>(*owner));
  auto second =
      acquire(runtime, DataDirectory(data), Callback{url()}, kInstalledKind, true, EventSink(tx));
  ASSERT_TRUE(second) << second.error().sentence;
  EXPECT_TRUE(std::holds_alternative<Forwarded>(*second));
  ASSERT_EQ(rx.size(), 1u);
  EXPECT_EQ(rx.try_recv()->callback, url());
  auto place = runtime.block_on(RefusalPlace::take(DataDirectory(data)));
  ASSERT_TRUE(place);
  std::atomic<int> forwarded = 0;
  auto serving = runtime.spawn(RefusalPlace::serve(std::move(*place), [&] { ++forwarded; }));
  EXPECT_FALSE(runtime.block_on(RefusalPlace::take(DataDirectory(data))));
  EXPECT_EQ(forwarded, 1);
  serving.abort();
  (void)runtime.block_on(serving.join());
  std::get<Guard>(*owner).shutdown();
  EXPECT_FALSE(fs::exists(socket_directory(data)));
}

// The instance's folder is in the data directory, which only this user can make anything in,
// whatever $XDG_RUNTIME_DIR and $TMPDIR say; a folder whose path is too long for a socket address
// still serves.
TEST_F(Instance, TheInstanceLivesInTheDataDirectoryWhateverTheEnvironment) {
  const fs::path shared = tmp_.path() / "shared";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  const fs::path deep = tmp_.path() / std::string(60, 'd') / std::string(60, 'e');
  fs::create_directories(deep);
  fs::permissions(deep, fs::perms::owner_all);
  const struct {
    const char* name;
    std::optional<std::string> runtime;
    fs::path data;
  } rows[] = {
      {"unset", std::nullopt, data_},
      {"relative", "run", data_},
      {"shared", shared.string(), data_},
      {"private", (tmp_.path() / "run").string(), data_},
      {"private and deep", deep.string(), data_},
      {"missing", (tmp_.path() / "missing").string(), data_},
      {"unset, deep data", std::nullopt, deep / "data"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const ScopedEnvironment environment{{"XDG_RUNTIME_DIR", row.runtime},
                                        {"TMPDIR", shared.string()}};
    EXPECT_EQ(socket_directory(row.data), row.data / "instance");
    if (row.data.native().starts_with(deep.native())) {
      EXPECT_GT(socket_name(row.data).native().size(), sizeof(sockaddr_un{}.sun_path));
    }
    expect_served(runtime_, row.data);
  }
  EXPECT_TRUE(fs::is_empty(shared));
  EXPECT_TRUE(fs::is_empty(tmp_.path() / "run"));
  EXPECT_EQ(std::distance(fs::directory_iterator(deep), fs::directory_iterator()), 1);
}

// A start finds the running companion of its data directory whatever its own environment and
// the companion's say: a desktop login's start (with $XDG_RUNTIME_DIR) and one from an ssh, su or
// cron shell (without it), in either order, and one whose $XDG_RUNTIME_DIR names a folder that
// was made only after the companion started.
TEST_F(Instance, AStartFindsTheCompanionWhateverEitherEnvironmentSays) {
  const fs::path run = tmp_.path() / "run";
  const fs::path later = tmp_.path() / "later";
  using Environment = std::optional<std::string>;
  const struct {
    const char* name;
    Environment owner;
    Environment start;
  } rows[] = {
      {"login, then a shell", run.string(), std::nullopt},
      {"shell, then a login", std::nullopt, run.string()},
      {"a runtime folder made later", later.string(), later.string()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<ScopedEnvironment> environment;
    environment.emplace(
        std::initializer_list<std::pair<const char*, Environment>>{{"XDG_RUNTIME_DIR", row.owner}});
    auto [tx, rx] = rt::channel<Event>(8);
    auto owner =
        acquire(runtime_, DataDirectory(data_), Open{}, kInstalledKind, true, EventSink(tx));
    ASSERT_TRUE(owner) << owner.error().sentence;
    ASSERT_TRUE(std::holds_alternative<Guard>(*owner));
    // The desktop makes the runtime folder once the companion runs.
    fs::create_directories(later);
    fs::permissions(later, fs::perms::owner_all, fs::perm_options::replace);
    environment.reset();
    environment.emplace(
        std::initializer_list<std::pair<const char*, Environment>>{{"XDG_RUNTIME_DIR", row.start}});
    // Handed over at once: no wait for an owner that would have to end first.
    auto second = acquire(runtime_, DataDirectory(data_), Callback{url()}, kInstalledKind, true,
                          EventSink(tx), std::chrono::milliseconds(0));
    ASSERT_TRUE(second) << second.error().sentence;
    EXPECT_TRUE(std::holds_alternative<Forwarded>(*second));
    ASSERT_EQ(rx.size(), 1u);
    EXPECT_EQ(rx.try_recv()->callback, url());
    std::get<Guard>(*owner).shutdown();
    fs::remove_all(later);
  }
}

// What stands in the place of the instance's folder and is not a private folder of this user's
// is left as it is, and the refusal names it and says what to do.
TEST_F(Instance, AFolderThatIsNotPrivateIsRefusedNamingIt) {
  fs::create_directories(data_);
  const fs::path dir = socket_directory(data_);
  const fs::path target = tmp_.path() / "target";
  fs::create_directories(target);
  fs::permissions(target, fs::perms(0755));
  const struct {
    const char* name;
    std::function<void()> make;
    std::string_view says;
  } rows[] = {
      {"a link", [&] { fs::create_directory_symlink(target, dir); }, "is a link"},
      {"a file", [&] { std::fclose(std::fopen(dir.c_str(), "w")); }, "is not a folder"},
      {"a folder others may enter", [&] { ::mkdir(dir.c_str(), 0755); }, "is open to other users"},
      {"another user's folder",
       [&] {
         ::mkdir(dir.c_str(), 0700);
         EXPECT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
       },
       "belongs to another user"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.says == "belongs to another user" && ::geteuid() != 0) continue;
    row.make();
    const mode_t before = mode_of(dir);
    auto refused = launch(Open{});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().sentence.find(dir.string() + " " + std::string(row.says) +
                                            ": remove it, then start Corvane Molvend again."),
              std::string::npos)
        << refused.error().sentence;
    if (row.says == "is a link") {
      EXPECT_TRUE(refused.error().sentence.starts_with(kSocketRedirect));
    }
    // The refusal window's place serves nothing there.
    auto place = runtime_.block_on(RefusalPlace::take(DataDirectory(data_)));
    ASSERT_TRUE(place);
    (void)runtime_.block_on(RefusalPlace::serve(std::move(*place), [] {}));
    EXPECT_EQ(mode_of(dir), before);
    EXPECT_EQ(mode_of(target), 0755u);
    EXPECT_TRUE(fs::is_empty(target));
    fs::remove(dir);
  }
  expect_served(runtime_, data_);
}

// A link swapped in and out of the instance's folder's place while starts make it, check it and
// bind in it is never followed: the folder it leads to keeps its mode and gets no socket.
TEST_F(Instance, ALinkRacedInAtTheFolderIsNeverFollowed) {
  const fs::path place = socket_directory(data_);
  const fs::path aside = tmp_.path() / "run" / "aside";
  const fs::path target = tmp_.path() / "target";
  fs::create_directories(target);
  fs::permissions(target, fs::perms(0755));
  fs::create_directories(data_);
  ASSERT_EQ(::mkdir(place.c_str(), 0700), 0);
  fs::create_directory_symlink(target, aside);
  struct Racer {
    std::atomic<bool> racing = true;
    std::atomic<int> swaps = 0;
    std::thread thread;
    ~Racer() {
      racing = false;
      thread.join();
    }
  } racer;
  racer.thread = std::thread([&] {
    while (racer.racing) {
      if (::renameat2(AT_FDCWD, place.c_str(), AT_FDCWD, aside.c_str(), RENAME_EXCHANGE) == 0) {
        ++racer.swaps;
      } else {
        // A start that ended took the folder away: another takes its place.
        ::mkdir(place.c_str(), 0700);
      }
    }
  });
  // The starts begin once the racer does, however busy the machine.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (racer.swaps == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  ASSERT_GT(racer.swaps, 0);
  // At least 200 starts, and on until one was served: the racer may starve every start of a
  // run on a busy machine, and a run in which none got through proves nothing of those that do.
  int served = 0;
  const auto until = std::chrono::steady_clock::now() + test::time_left();
  for (int i = 0; i < 200 || (served == 0 && std::chrono::steady_clock::now() < until); ++i) {
    if (i % 4 == 3) {
      auto taken = runtime_.block_on(RefusalPlace::take(DataDirectory(data_)));
      EXPECT_TRUE(taken);
    } else {
      auto owner = launch(Open{});
      if (owner) {
        EXPECT_TRUE(std::holds_alternative<Guard>(*owner));
        ++served;
      } else {
        EXPECT_NE(owner.error().sentence.find(place.string()), std::string::npos)
            << owner.error().sentence;
      }
    }
    ASSERT_EQ(mode_of(target), 0755u) << "after start " << i;
    ASSERT_TRUE(fs::is_empty(target)) << "after start " << i;
  }
  EXPECT_GT(served, 0);
}

// Another user's folder, or link, where a shared temporary folder would have held the instance's
// keeps no start from running, and is left as it was.
TEST_F(Instance, AnotherUsersFolderInASharedPlaceKeepsNoStartFromRunning) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ::chmod(tmp_.path().c_str(), 0755);
  const fs::path shared = tmp_.path() / "shared";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  const fs::path mine = tmp_.path() / "mine";
  fs::create_directories(mine);
  fs::permissions(mine, fs::perms(0755));
  const fs::path theirs = shared / socket_directory(data_).filename();
  const struct {
    const char* name;
    std::string make;
  } things[] = {
      {"a folder open to all", "mkdir -m 0777 " + theirs.string()},
      {"a private folder", "mkdir -m 0700 " + theirs.string()},
      {"a link to a folder of ours", "ln -s " + mine.string() + " " + theirs.string()},
  };
  const struct {
    const char* name;
    std::vector<std::pair<const char*, std::optional<std::string>>> environment;
  } places[] = {
      {"TMPDIR", {{"XDG_RUNTIME_DIR", std::nullopt}, {"TMPDIR", shared.string()}}},
      {"XDG_RUNTIME_DIR", {{"XDG_RUNTIME_DIR", shared.string()}, {"TMPDIR", std::nullopt}}},
  };
  for (const auto& where : places) {
    const ScopedEnvironment environment{where.environment[0], where.environment[1]};
    for (const auto& thing : things) {
      SCOPED_TRACE(std::string(where.name) + ", " + thing.name);
      const auto made = test::run({.argv = {"setpriv", "--reuid=65534", "--regid=65534",
                                            "--clear-groups", "sh", "-c", thing.make}});
      ASSERT_EQ(made.status, 0);
      struct stat before {};
      ASSERT_EQ(::lstat(theirs.c_str(), &before), 0);
      expect_served(runtime_, data_);
      struct stat after {};
      ASSERT_EQ(::lstat(theirs.c_str(), &after), 0);
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(after.st_uid, kNobody);
      EXPECT_EQ(mode_of(mine), 0755u);
      EXPECT_TRUE(fs::is_empty(mine));
      fs::remove(theirs);
    }
  }
}
// Only a refusal that the companion owning the instance caused is one it can lift, by taking the
// launch later or by going. The data directory, the lock and the instance's folder are refused
// before any companion is asked, in words that name what is wrong, and nothing is made or opened
// through a link refused.
TEST_F(Instance, ARefusalSaysWhetherTheCompanionCanLiftIt) {
  const fs::path elsewhere = tmp_.path() / "elsewhere";
  const fs::path linked = tmp_.path() / "linked";
  const fs::path folder = socket_directory(data_);
  const fs::path lock = data_ / kLockName;
  const std::string remove = ": remove it, then start Corvane Molvend again.";
  using Kind = Refusal::Kind;
  const struct {
    const char* name;
    fs::path data;
    // What stands in the way, held for the row.
    std::function<std::shared_ptr<void>()> make;
    Kind kind;
    std::string sentence;
  } rows[] = {
      {"a link in the data directory's place", linked,
       [&] {
         fs::create_directory_symlink(elsewhere, linked);
         return nullptr;
       },
       Kind::place, std::string(kDataRedirect)},
      {"a link in the lock's place", data_,
       [&] {
         fs::create_directories(data_);
         fs::create_symlink(elsewhere / kLockName, lock);
         return nullptr;
       },
       Kind::place, "Native app lock file " + lock.string() + " is a link" + remove},
      {"a folder open to other users", data_,
       [&] {
         fs::create_directories(folder);
         fs::permissions(folder, fs::perms(0755), fs::perm_options::replace);
         return nullptr;
       },
       Kind::place,
       "Native app socket directory " + folder.string() + " is open to other users" + remove},
      {"a stopped companion", data_,
       [&] { return std::make_shared<ScriptedOwner>(data_, false, ""); }, Kind::owner,
       std::string(kNoOwnerAnswer)},
      {"a companion that replies and never answers", data_,
       [&] {
         return std::make_shared<ScriptedOwner>(data_, true, std::string("A\x01\x03\x01\x01", 5));
       },
       Kind::owner, std::string(kNotAccepted)},
  };
  fs::create_directories(elsewhere);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::shared_ptr<void> held = row.make();
    auto refused =
        acquire(runtime_, DataDirectory(row.data), Open{}, kInstalledKind, true, sink_, kShortWait);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, row.kind);
    EXPECT_EQ(refused.error().sentence, row.sentence);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    fs::remove_all(data_);
    fs::remove(linked);
  }
  expect_served(runtime_, data_);
}

// --- A start or an owner in a process of its own, whose open files a test takes away ---

// The role of this binary when the tests below start it again with only the test after these
// selected: "owner" holds the instance and a refusal place until the test closes its end, "start"
// acquires the instance once the test says so, "late" offers its launch late (LateHandOver) until
// that settles. Run on its own, that test skips.
constexpr char kOwnProcess[] = "CORVANE_TEST_OWN_PROCESS";
constexpr char kOwnProcessData[] = "CORVANE_TEST_OWN_PROCESS_DATA";
// A start's ending wait, in milliseconds.
constexpr char kOwnProcessWait[] = "CORVANE_TEST_OWN_PROCESS_WAIT";
// Its descriptors to and from the test.
constexpr int kToTest = 3;
constexpr int kFromTest = 4;

void say(const std::string& line) {
  (void)!::write(kToTest, line.data(), line.size());
}

// What became of a start, in a line.
void say(const std::expected<std::optional<instance::Instance>, Refusal>& got) {
  if (!got) {
    say(std::to_string(static_cast<int>(got.error().kind)) + " " + got.error().sentence + "\n");
  } else if (!*got) {
    say("nothing\n");
  } else {
    say(std::holds_alternative<Guard>(**got) ? "owner\n" : "not the owner\n");
  }
}

TEST(InstanceInAProcessOfItsOwn, DoesWhatTheTestAsks) {
  const char* role = std::getenv(kOwnProcess);
  if (!role) GTEST_SKIP() << "started by the tests of a process short of open files";
  const DataDirectory data(std::getenv(kOwnProcessData));
  auto [tx, rx] = rt::channel<Event>(8);
  rt::Runtime runtime;
  // The runtime's timers and its watch of descriptors are made on their first use, which a start
  // has made before it acquires the instance (its watch of the quit signals): never where the
  // test has taken the open files away.
  runtime.block_on(rt::sleep(std::chrono::milliseconds(1)));
  char byte = 0;
  if (std::string_view(role) == "start") {
    say("ready\n");
    if (::read(kFromTest, &byte, 1) != 1) ::_exit(2);
    const std::chrono::milliseconds wait(std::atoi(std::getenv(kOwnProcessWait)));
    auto got = acquire(runtime, data, Open{}, kInstalledKind, true, EventSink(tx), wait);
    if (!got) {
      say(std::unexpected(got.error()));
    } else {
      say(std::optional<instance::Instance>(std::move(*got)));
    }
    ::_exit(0);
  }
  if (std::string_view(role) == "late") {
    std::promise<void> settled;
    LateHandOver late(runtime, data, Open{}, LaunchId::make(), kInstalledKind, true, EventSink(tx),
                      [&] { settled.set_value(); });
    say("ready\n");
    settled.get_future().wait();
    say(late.end());
    ::_exit(0);
  }
  auto owner = acquire(runtime, data, Open{}, kInstalledKind, true, EventSink(tx));
  if (!owner || !std::holds_alternative<Guard>(*owner)) ::_exit(3);
  auto place = runtime.block_on(RefusalPlace::take(data));
  if (!place) ::_exit(4);
  std::atomic<int> forwarded = 0;
  auto serving = runtime.spawn(RefusalPlace::serve(std::move(*place), [&] { ++forwarded; }));
  say("ready\n");
  (void)!::read(kFromTest, &byte, 1);
  say("events " + std::to_string(rx.size()) + " forwarded " + std::to_string(forwarded) + "\n");
  ::_exit(0);
}

// This binary in one of the roles above, in a process of its own.
class OwnProcess {
 public:
  OwnProcess(const char* role, const fs::path& data, std::chrono::milliseconds wait = {}) {
    int to_test[2], from_test[2];
    EXPECT_EQ(::pipe2(to_test, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(from_test, O_CLOEXEC), 0);
    heard_ = to_test[0];
    tell_ = from_test[1];
    // Through /proc/self/exe, which stays this binary's file when a build replaces it meanwhile.
    pid_ = test::spawn(
        {.argv = {"/proc/self/exe", "--gtest_filter=InstanceInAProcessOfItsOwn.*"},
         .environment = {std::string(kOwnProcess) + "=" + role,
                         std::string(kOwnProcessData) + "=" + data.string(),
                         std::string(kOwnProcessWait) + "=" + std::to_string(wait.count())},
         .io = {test::Io::from(kToTest, to_test[1]), test::Io::from(kFromTest, from_test[0])}});
    EXPECT_GT(pid_, 0);
    ::close(to_test[1]);
    ::close(from_test[0]);
  }
  OwnProcess(const OwnProcess&) = delete;
  OwnProcess& operator=(const OwnProcess&) = delete;
  ~OwnProcess() {
    release();
    ::close(heard_);
    if (pid_ > 0 && !ended_) test::wait_exit(pid_);
  }
  pid_t pid() const { return pid_; }
  // The next line it says; what it said of one where it ended first.
  std::string heard() {
    std::string line;
    char c = 0;
    pollfd p{heard_, POLLIN, 0};
    while (::poll(&p, 1, static_cast<int>(test::time_left().count())) == 1 &&
           ::read(heard_, &c, 1) == 1 && c != '\n') {
      line += c;
    }
    return line;
  }
  void tell() { EXPECT_EQ(::write(tell_, "g", 1), 1); }
  // An owner then says what it took, and ends.
  void release() {
    if (tell_ >= 0) ::close(std::exchange(tell_, -1));
  }
  int wait() {
    ended_ = true;
    return test::wait_exit(pid_);
  }

 private:
  pid_t pid_ = -1;
  int heard_ = -1;
  int tell_ = -1;
  bool ended_ = false;
};

// Takes every open file away from the process `pid` until given back, as `prlimit --pid P
// --nofile=0:` does: its limit lowered to none, whatever it has open stays open, and nothing
// more opens.
class NoOpenFiles {
 public:
  explicit NoOpenFiles(pid_t pid) : pid_(pid) {
    lowered_ = ::prlimit(pid, RLIMIT_NOFILE, nullptr, &was_) == 0;
    if (lowered_) {
      const rlimit none{0, was_.rlim_max};
      lowered_ = ::prlimit(pid, RLIMIT_NOFILE, &none, nullptr) == 0;
    }
  }
  NoOpenFiles(const NoOpenFiles&) = delete;
  NoOpenFiles& operator=(const NoOpenFiles&) = delete;
  ~NoOpenFiles() { give_back(); }
  explicit operator bool() const { return lowered_; }
  void give_back() {
    if (std::exchange(lowered_, false)) ::prlimit(pid_, RLIMIT_NOFILE, &was_, nullptr);
  }

 private:
  pid_t pid_;
  rlimit was_{};
  bool lowered_ = false;
};

// The state of the process or thread whose folder in /proc is `at` ('S' asleep, 'Z' ended...); 0
// where it is gone.
char state(const fs::path& at) {
  std::ifstream stat(at / "stat");
  std::string line;
  std::getline(stat, line);
  const auto named = line.rfind(')');
  return named == std::string::npos || named + 2 >= line.size() ? 0 : line[named + 2];
}

bool ended(pid_t pid) {
  const char now = state("/proc/" + std::to_string(pid));
  return now == 0 || now == 'Z';
}

// How often the threads of `pid` have been given a processor: a clock of its own, which moves only
// as it runs.
long runs(pid_t pid) {
  long runs = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream stat(task.path() / "schedstat");
    long on_cpu = 0, waited = 0, slices = 0;
    stat >> on_cpu >> waited >> slices;
    runs += slices;
  }
  return runs;
}

// Whether every thread of `pid` sleeps (or has ended) and none ran between two looks a moment
// apart: whatever woke the process before the first look (a connection to take, a go-ahead), it
// has acted on.
bool idle(pid_t pid) {
  const auto look = [pid]() -> std::optional<long> {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      const char now = state(task.path());
      if (now != 'S' && now != 'Z' && now != 'X') return std::nullopt;
    }
    if (ec) return std::nullopt;
    return runs(pid);
  };
  const auto before = look();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return before && before == look();
}

// A connection to the socket `name`, with `bytes` sent on it.
common::files::UniqueFd connected(const fs::path& name, const std::string& bytes = "") {
  common::files::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un addr = test::unix_address(name);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
  return fd;
}

// What the other end of `fd` wrote before it closed the connection.
std::string read_to_end(int fd) {
  std::string got;
  char buf[64];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, static_cast<int>(test::time_left().count())) == 1) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// An owner that has no open file left for a moment (its limit lowered to none, as a person's
// `prlimit --pid` does, and given back) takes the launch that came meanwhile once it has them
// back, and every launch after; so does the refusal window's place, which stays the one window
// a later start finds.
TEST_F(Instance, AnOwnerShortOfOpenFilesForAMomentServesOnceItHasThemBack) {
  OwnProcess owner("owner", data_);
  ASSERT_EQ(owner.heard(), "ready");
  NoOpenFiles none(owner.pid());
  ASSERT_TRUE(none) << std::strerror(errno);
  const auto launched = connected(socket_name(data_), std::string("H\x01\x03\x01O", 5));
  const auto asked = connected(socket_directory(data_) / "refusal");
  // It has tried to take them, and could not.
  ASSERT_TRUE(eventually([&] { return idle(owner.pid()); }));
  none.give_back();

  auto next = launch(Open{});
  ASSERT_TRUE(next) << next.error().sentence;
  EXPECT_TRUE(std::holds_alternative<Forwarded>(*next));
  EXPECT_EQ(runtime_.block_on(RefusalPlace::bring_forward(DataDirectory(data_))), Raised::window);
  auto place = runtime_.block_on(RefusalPlace::take(DataDirectory(data_)));
  ASSERT_FALSE(place);
  EXPECT_EQ(place.error(), Raised::window);
  // Served one at a time, in the order they came: these before.
  EXPECT_EQ(read_to_end(launched.get()), std::string("A\x01\x03\x01\x01"
                                                     "F\x01",
                                                     7));
  EXPECT_EQ(read_to_end(asked.get()), "R");
  owner.release();
  EXPECT_EQ(owner.heard(), "events 2 forwarded 3");
  EXPECT_EQ(owner.wait(), 0);
}

// A start that finds no open file left for a moment (as it would find a network home's lock
// manager that does not answer) tries again through its wait, and runs once it can; where the
// shortage outlasts the wait, it says what failed and that it may pass: not a refusal that the
// person must mend, nor one a companion can lift.
TEST_F(Instance, AStartShortOfOpenFilesTriesAgainThroughItsWaitThenSaysItMayPass) {
  for (const bool given_back : {true, false}) {
    SCOPED_TRACE(given_back ? "given back during the wait" : "short through the whole wait");
    OwnProcess start("start", data_, given_back ? kEndingWait : kShortWait);
    ASSERT_EQ(start.heard(), "ready");
    NoOpenFiles none(start.pid());
    ASSERT_TRUE(none) << std::strerror(errno);
    start.tell();
    if (given_back) {
      // Once it has tried, and could not.
      ASSERT_TRUE(eventually([&] { return idle(start.pid()); }));
      none.give_back();
      EXPECT_EQ(start.heard(), "owner");
    } else {
      EXPECT_EQ(start.heard(), std::to_string(static_cast<int>(Refusal::Kind::passing)) +
                                   " Native app data directory " + data_.string() +
                                   " could not be opened: " + std::strerror(EMFILE) +
                                   ". This may pass: start Corvane Molvend again in a moment.");
    }
    EXPECT_EQ(start.wait(), 0);
    fs::remove_all(data_);
  }
}

// A refused start whose launch waits for the companion (its window open) takes the instance once
// the companion has gone, and does so through a moment short of open files: it tries again.
TEST_F(Instance, ALateHandOverShortOfOpenFilesTakesTheInstanceOnceItHasThemBack) {
  auto owner = launch(Open{});
  ASSERT_TRUE(owner) << owner.error().sentence;
  ASSERT_TRUE(std::holds_alternative<Guard>(*owner));
  // As a companion that is starting does: the launch is offered again and again.
  sink_.refuse();
  OwnProcess late("late", data_);
  ASSERT_EQ(late.heard(), "ready");
  NoOpenFiles none(late.pid());
  ASSERT_TRUE(none) << std::strerror(errno);
  const long before = runs(late.pid());
  *owner = Forwarded{};
  // It has gone round its offers several times since, each time finding the instance free and
  // failing to take it.
  ASSERT_TRUE(eventually(
      [&] { return ended(late.pid()) || (runs(late.pid()) > before + 10 && idle(late.pid())); }));
  none.give_back();
  EXPECT_EQ(late.heard(), "owner");
  EXPECT_EQ(late.wait(), 0);
}

// A start reaches the data directory through the descriptor it opened and checked, whatever
// comes to stand at its path later (the folder moved away, another made in its place): it hands
// its launch to the companion there, offers one there late, and asks the refusal window there,
// and makes nothing in the folder now at the path.
TEST_F(Instance, AStartReachesTheDataDirectoryItOpenedWhateverComesToItsPath) {
  auto owner = launch(Open{});
  ASSERT_TRUE(owner) << owner.error().sentence;
  ASSERT_TRUE(std::holds_alternative<Guard>(*owner));
  auto place = runtime_.block_on(RefusalPlace::take(DataDirectory(data_)));
  ASSERT_TRUE(place);
  std::atomic<int> forwarded = 0;
  auto serving = runtime_.spawn(RefusalPlace::serve(std::move(*place), [&] { ++forwarded; }));

  const DataDirectory start(data_);
  ASSERT_GE(start.fd(), 0);
  fs::rename(data_, tmp_.path() / "moved");
  fs::create_directory(data_);
  fs::permissions(data_, fs::perms::owner_all, fs::perm_options::replace);

  auto handed = acquire(runtime_, start, Callback{url()}, kInstalledKind, true, sink_, kShortWait);
  ASSERT_TRUE(handed) << handed.error().sentence;
  EXPECT_TRUE(std::holds_alternative<Forwarded>(*handed));
  EXPECT_EQ(runtime_.block_on(RefusalPlace::bring_forward(start)), Raised::window);
  std::atomic<bool> settled = false;
  LateHandOver late(runtime_, start, Open{}, LaunchId::make(), kInstalledKind, true, sink_,
                    [&] { settled = true; });
  ASSERT_TRUE(eventually([&] { return settled.load(); }));
  auto offered = late.end();
  ASSERT_TRUE(offered) << offered.error().sentence;
  ASSERT_TRUE(*offered);
  EXPECT_TRUE(std::holds_alternative<Forwarded>(**offered));

  ASSERT_EQ(rx_.size(), 2u);
  EXPECT_EQ(rx_.try_recv()->callback, url());
  EXPECT_FALSE(rx_.try_recv()->callback);
  EXPECT_EQ(forwarded, 1);
  EXPECT_TRUE(fs::is_empty(data_));
  serving.abort();
  (void)runtime_.block_on(serving.join());
}

}  // namespace
}  // namespace corvane::shell::instance
