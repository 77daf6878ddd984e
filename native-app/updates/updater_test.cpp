/*
 * Runs the updater end to end against a loopback HTTPS server and checks the status it publishes,
 * the files it leaves in its data directory and the requests the server received. The fixture
 * signs a manifest with its own key and serves it as the feed; a check turns that into an
 * available release, and only then can a download fetch the archive into the staging directory.
 * Trust record, policy file and staged archives live in the data directory, so updaters built over
 * one directory affect each other. Tests that need a clean start therefore create a fresh one.
 * Time comes from a manual clock, while waits between threads use the steady clock.
 */
#include "native-app/updates/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "native-app/updates/fixtures_test.hpp"
#include "platform/common/base64.hpp"
#include "platform/common/json.hpp"
#include "platform/runtime/runtime.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/time_limit.hpp"

namespace corvane::updates {
namespace {

namespace fs = std::filesystem;
using common::Base64Variant;
using test::Reply;
using Kind = Status::Kind;

// Wall time in milliseconds at which the manual clock starts. Manifests expire at kNow +
// 86'400'000, one day later, so moving the clock that far would make the feeds here stale.
constexpr std::uint64_t kNow = 1'700'000'000'000;
// Repeats the platform, channel and architecture that manifest_json writes; change them together.
constexpr const char* kFeedPath = "/linux/stable/x86_64/manifest.json";

// The manifest values a test may vary; manifest_json fixes the others. The default sequence 7 also
// appears in the expected trust record and staged file name.
struct ManifestFields {
  std::uint64_t sequence = 7;
  std::string version = "0.2.0";
  std::string artifact;  // archive bytes
  std::string url;
  std::optional<std::uint64_t> bytes;  // declared size; the archive's by default
};

// The same fields give the same bytes, which lets a test rebuild the payload and compare its
// digest. Size and digest come from f.artifact, not from what the server sends, so a test can sign
// one archive and serve another.
std::string manifest_json(const ManifestFields& f) {
  common::json::Writer w;
  w.begin_object()
      .key("schema")
      .u64(1)
      .key("sequence")
      .u64(f.sequence)
      .key("expiresAtMs")
      .u64(kNow + 86'400'000)
      .key("version")
      .string(f.version)
      .key("channel")
      .string("stable")
      .key("platform")
      .string("linux")
      .key("architecture")
      .string("x86_64")
      .key("identity")
      .string("rid.eradovaruriror.ozodizu")
      .key("artifactUrl")
      .string(f.url)
      .key("artifactBytes")
      .u64(f.bytes.value_or(f.artifact.size()))
      .key("artifactSha256Base64")
      .string(common::base64_encode(common::sha256(f.artifact), Base64Variant::kStandard))
      .end_object();
  return w.take();
}

class UpdaterTest : public ::testing::Test {
 protected:
  // Members are all built before this body runs, so the server already has its origin and CA file.
  // Both must replace the values from test_config: the origin sends requests to the loopback
  // server, and the CA file lets its certificate verify.
  UpdaterTest() : key_(testing::make_key()) {
    config_ = testing::test_config(key_);
    config_.feed_origin = server_.origin();
    config_.trust_store = server_.ca_file();
  }

  // Drops the event receiver, so callers read results through status(). Each call uses dir_, so a
  // second updater in one test starts from the files the first one left.
  Handle make() {
    auto [handle, events] = Handle::create(config_, dir_.path(), clock_);
    return handle;
  }
  // Signs with key_, the key config_ was built from. Tests call it again to change what the next
  // check receives.
  void serve_feed(const ManifestFields& f) {
    server_.on("GET", kFeedPath, Reply::json(testing::envelope(key_, manifest_json(f))));
  }
  ManifestFields release(std::string artifact) {
    ManifestFields f;
    f.artifact = std::move(artifact);
    f.url = server_.origin() + "/artifact.zip";
    return f;
  }
  // Throws if the staging directory does not exist, so call it only after a download has got far
  // enough to create it. Directory order is unspecified; sort the names before comparing more than
  // one.
  std::vector<std::string> staging_names() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_ / "updates")) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  // Destruction runs from the bottom up: runtime_ goes first, while the clock, directory and
  // server its tasks may use still exist. Keep it last.
  testing::TestKey key_;
  test::LoopbackServer server_;
  Config config_;
  test::TempDir dir_;
  std::shared_ptr<common::ManualClock> clock_ = std::make_shared<common::ManualClock>(kNow);
  runtime::Runtime runtime_;
};

// The order of the checks matters: both refusals at the end are measured against the trust record
// that the first, accepted check wrote.
TEST_F(UpdaterTest, SignedFeedMakesTheReleaseAvailableAndRecordsTrust) {
  Handle updater = make();
  ManifestFields f = release("archive bytes");
  serve_feed(f);
  const bool stopped = runtime_.block_on(updater.check(true));
  EXPECT_FALSE(stopped);
  EXPECT_EQ(updater.status().kind, Kind::Available);
  EXPECT_EQ(*updater.status().message(),
            "Corvane Molvend 0.2.0 is available. Choose Check for Updates again to download it.");

  auto trust = common::json::parse(testing::file_bytes(dir_ / "update-trust.json"));
  ASSERT_TRUE(trust);
  // The recorded digest covers the manifest JSON itself, not the signed envelope around it.
  const std::string payload = manifest_json(f);
  EXPECT_EQ(*common::json::get_u64(*trust, "sequence"), 7u);
  EXPECT_EQ(*common::json::get_string(*trust, "payloadSha256Base64"),
            common::base64_encode(common::sha256(payload), Base64Variant::kStandard));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "update-trust.json").c_str(), &st), 0);
  // The mask removes the file-type bits, leaving the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(server_.received(kFeedPath).at(0).header("user-agent"), "CorVane-Desktop/0.1.3");

  // The same sequence signed over another payload is refused.
  ManifestFields other = f;
  // Changing only the version keeps sequence 7 but alters the digest. The envelope is still signed
  // with the right key, so the refusal has to come from the trust record.
  other.version = "0.2.1";
  serve_feed(other);
  runtime_.block_on(updater.check(true));
  EXPECT_EQ(updater.status().text,
            "The signed release sequence conflicts with one already accepted.");
  // A lower sequence is older.
  other.sequence = 6;
  serve_feed(other);
  runtime_.block_on(updater.check(true));
  EXPECT_EQ(updater.status().text,
            "The signed release sequence is older than one already accepted.");
}

TEST_F(UpdaterTest, FeedRefusals) {
  struct Case {
    const char* name;
    Reply reply;
    std::string expected;
  };
  ManifestFields f = release("x");
  std::string good = testing::envelope(key_, manifest_json(f));
  std::string padded = good;
  // The spaces go in just before the last character, inside the JSON, and bring the total to
  // good.size() + (65'536 - good.size()) = 65'536 bytes. The next line adds one more for 65'537.
  // The envelope must start out shorter than the limit, or the unsigned subtraction would wrap.
  padded.insert(padded.size() - 1, std::string(65'536 - good.size(), ' '));
  std::string over = padded + " ";
  std::string wrong_key = testing::envelope(testing::make_key(), manifest_json(f));
  ManifestFields older = f;
  older.version = "0.1.3";
  std::vector<Case> cases = {
      {"exactly the limit", Reply::json(padded), ""},
      {"one byte over", Reply::json(over), "The release feed exceeded its size limit."},
      {"other signer", Reply::json(wrong_key), "The release feed signature is invalid."},
      {"not found", Reply::status_only(404), "The signed release feed is unavailable."},
      {"not json", Reply::json("[]"), "The release feed envelope is invalid."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory per case keeps a trust record or status from one case out of the next.
    test::TempDir fresh;
    auto [updater, events] = Handle::create(config_, fresh.path(), clock_);
    server_.on("GET", kFeedPath, c.reply);
    runtime_.block_on(updater.check(true));
    if (c.expected.empty()) {
      EXPECT_EQ(updater.status().kind, Kind::Available);
    } else {
      EXPECT_EQ(updater.status().kind, Kind::Failed);
      EXPECT_EQ(updater.status().text, c.expected);
    }
  }
}

// The updater fetches from its feed origin exactly as the build wrote it, or not at all: a host of
// numbers alone that the URL parser reads as another address (127.1 and 0x7f.0.0.1 are
// 127.0.0.1, where this server answers) is refused before any request, and a fully qualified
// name with its final dot is asked for by that name.
TEST_F(UpdaterTest, FetchesFromItsFeedOriginAsWrittenOrNotAtAll) {
  const std::string port = std::to_string(server_.port());
  // The third spelling is the whole address as one number: 127 * 2^24 + 1 = 2130706433.
  for (const std::string& origin :
       {"https://127.1:" + port, "https://0x7f.0.0.1:" + port, "https://2130706433:" + port}) {
    SCOPED_TRACE(origin);
    Config cfg = config_;
    cfg.feed_origin = origin;
    test::TempDir fresh;
    auto [updater, events] = Handle::create(cfg, fresh.path(), clock_);
    // The feed behind the address is valid, so a request that slipped through would end as
    // Available instead of failing for some other reason.
    serve_feed(release("x"));
    runtime_.block_on(updater.check(true));
    EXPECT_EQ(updater.status().kind, Kind::Failed);
    EXPECT_EQ(updater.status().text, "The update feed URL is invalid.");
    EXPECT_TRUE(server_.received().empty());
  }

  const std::string host = "feed.corvane-updater.test";
  test::LoopbackServer named({.dns_names = {host}});
  Config cfg = config_;
  // No port is given, so the Host header expected below is just the name with its final dot. The
  // certificate is issued for the name without the dot.
  cfg.feed_origin = "https://" + host + ".";
  cfg.trust_store = named.ca_file();
  cfg.connect_to = {named.connect_to(host + ".")};
  ManifestFields f = release("archive bytes");
  f.url = cfg.feed_origin + "/artifact.zip";
  named.on("GET", kFeedPath, Reply::json(testing::envelope(key_, manifest_json(f))));
  named.on("GET", "/artifact.zip", Reply{.body = f.artifact});
  auto [updater, events] = Handle::create(cfg, dir_.path(), clock_);
  runtime_.block_on(updater.check(true));
  ASSERT_EQ(updater.status().kind, Kind::Available) << updater.status().text;
  runtime_.block_on(updater.download(true));
  EXPECT_EQ(updater.status().kind, Kind::Downloaded) << updater.status().text;
  const auto received = named.received();
  // One request for the feed and one for the archive; the count also catches a repeated request.
  ASSERT_EQ(received.size(), 2u);
  for (const auto& r : received) EXPECT_EQ(r.header("host"), host + ".") << r.path;
}

// One signed archive of 1000 bytes is served three ways. A failed download keeps the release
// available, so the later attempts need no new check.
TEST_F(UpdaterTest, DownloadStagesAPrivateArchiveOrLeavesNothing) {
  Handle updater = make();
  const std::string archive(1000, 'z');
  ManifestFields f = release(archive);
  serve_feed(f);
  // One byte more than signed.
  server_.on("GET", "/artifact.zip", Reply{.body = archive + "!"});
  runtime_.block_on(updater.check(true));
  ASSERT_EQ(updater.status().kind, Kind::Available);
  runtime_.block_on(updater.download(true));
  EXPECT_EQ(updater.status().text,
            "The update artifact length does not match its signed manifest.");
  // Tests for the directory itself, since this refusal must not leave even that behind;
  // staging_names would throw here.
  EXPECT_FALSE(fs::exists(dir_ / "updates"));

  // One byte fewer, the connection then closing: nothing partial is left.
  server_.on("GET", "/artifact.zip", Reply{.body = archive, .cut_after = 999});
  runtime_.block_on(updater.download(true));
  EXPECT_EQ(updater.status().text, "The update download was interrupted.");
  // Unlike after the first refusal, the directory now exists and only the partial file must be
  // gone.
  EXPECT_TRUE(staging_names().empty());

  server_.on("GET", "/artifact.zip", Reply{.body = archive});
  std::vector<int> percents;
  auto events = updater.subscribe();
  const bool stopped = runtime_.block_on(updater.download(true));
  EXPECT_FALSE(stopped);
  EXPECT_EQ(updater.status().kind, Kind::Downloaded);
  auto names = staging_names();
  ASSERT_EQ(names.size(), 1u);
  // The name begins with the manifest's sequence, platform and architecture; what follows them is
  // not fixed here.
  EXPECT_TRUE(names[0].starts_with("7-linux-x86_64-")) << names[0];
  EXPECT_TRUE(names[0].ends_with(".zip"));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "updates").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir_ / "updates" / names[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testing::file_bytes(dir_ / "updates" / names[0]), archive);
  // The server's log spans the whole test, so this covers the refused and interrupted attempts
  // too.
  for (const auto& r : server_.received("/artifact.zip")) {
    EXPECT_EQ(r.header("user-agent"), "CorVane-Desktop/0.1.3");
  }

  // The next check finds the staged archive and reports it downloaded at once.
  runtime_.block_on(updater.check(true));
  EXPECT_EQ(updater.status().kind, Kind::Downloaded);
}

TEST_F(UpdaterTest, DownloadPublishesItsProgressAsTheBodyArrives) {
  Handle updater = make();
  const std::string archive(1000, 'z');
  serve_feed(release(archive));
  runtime_.block_on(updater.check(true));
  ASSERT_EQ(updater.status().kind, Kind::Available);

  // The server holds each quarter of the body until the test has seen the one before.
  std::mutex mutex;
  std::condition_variable released_cv;
  std::size_t released = 0;
  Reply quarters{.body = archive};
  quarters.piece = 250;
  // Runs on the server's side. At offset 250 it blocks until the test has seen 25% and set
  // released to 250, and so on up to 750. The 30 second limit stops a failed test from hanging the
  // server.
  quarters.between_pieces = [&](std::size_t offset) {
    std::unique_lock lock(mutex);
    return released_cv.wait_for(lock, std::chrono::seconds(30), [&] { return released >= offset; });
  };
  server_.on("GET", "/artifact.zip", quarters);
  // The download blocks its own thread so that this one can poll status(). No ASSERT may return
  // before the join, because destroying a joinable std::thread ends the process.
  std::thread download([&] { runtime_.block_on(updater.download(true)); });
  std::vector<std::string> seen;
  for (std::size_t offset : {250u, 500u, 750u}) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto status = updater.status();
    // With 1000 bytes in all, offset / 10 is the percentage: 250 gives 25. After the deadline the
    // loop gives up and still releases the next piece, so the join can finish and the comparison
    // reports the mismatch.
    while ((status.kind != Kind::Downloading || status.percent != offset / 10) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      status = updater.status();
    }
    seen.push_back(status.message().value_or(""));
    {
      // Setting released under the mutex means the waiting side cannot miss the wake-up between
      // testing its predicate and going to sleep.
      std::lock_guard lock(mutex);
      released = offset;
    }
    released_cv.notify_all();
  }
  download.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"Downloading Corvane Molvend 0.2.0 (25%).",
                                            "Downloading Corvane Molvend 0.2.0 (50%).",
                                            "Downloading Corvane Molvend 0.2.0 (75%)."}));
  EXPECT_EQ(updater.status().kind, Kind::Downloaded);
}

// A quit while the feed or the update's download waits for a server that never answers ends the
// transfer: the runtime's shut-down waits for neither its time-outs (the head's watchdog, a task,
// ends with the quit) nor leaves it behind.
TEST_F(UpdaterTest, AQuitEndsATransferThatGetsNoAnswer) {
  struct Row {
    const char* name;
    const char* path;
    bool download;
  };
  for (const Row& row :
       {Row{"the feed", kFeedPath, false}, Row{"the download", "/artifact.zip", true}}) {
    SCOPED_TRACE(row.name);
    Handle updater = make();
    // Only the download needs an available release. Serving the feed again also replaces the
    // hour-long delay that the first row left on its path.
    if (row.download) {
      serve_feed(release(std::string(1000, 'z')));
      runtime_.block_on(updater.check(true));
      ASSERT_EQ(updater.status().kind, Kind::Available);
    }
    server_.on("GET", row.path, Reply{.delay = std::chrono::hours(1)});
    const std::size_t asked = server_.received(row.path).size();
    // A separate runtime, so that shutting it down leaves the fixture's runtime_ usable for the
    // next row.
    runtime::Runtime runtime;
    // The handle and flag are parameters, not captures: parameters are copied into the coroutine's
    // frame, while captures would die with the temporary lambda before the task finished.
    runtime.spawn([](Handle updater, bool download) -> runtime::Task<void> {
      auto transfer = download ? updater.download(true) : updater.check(true);
      const bool stopped = co_await std::move(transfer);
      (void)stopped;
    }(updater, row.download));
    // Waits until the server has the request, so that the shut-down meets a transfer in flight and
    // not a task that has yet to start.
    const auto until = std::chrono::steady_clock::now() + test::time_left();
    while (server_.received(row.path).size() == asked && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(server_.received(row.path).size(), asked);
    // The feed's head time-out: far beyond what a stopped transfer takes to end, short of the
    // feed's own time-out (its head's and body's) and of the download's stall.
    EXPECT_TRUE(runtime.shutdown(config_.feed_head_timeout));
  }
}

TEST_F(UpdaterTest, StartStatesFromKeyAndPolicyFile) {
  struct Case {
    const char* name;
    std::string key;
    std::optional<std::string> policy_file;
    Kind status;
    UpdatePolicy policy;
    std::string message;
  };
  const std::string key = key_.public_base64() + "\n";
  // In the 129 bytes case, 19 characters of valid JSON are followed by 110 spaces, so only the
  // length can cause the refusal. An invalid policy file gives Never, not the Automatic of a
  // missing file, so damage cannot switch updates on.
  const std::vector<Case> cases = {
      {"no key", "", std::nullopt, Kind::Unavailable, UpdatePolicy::Manual, ""},
      {"short key", "AAAA", std::nullopt, Kind::Unavailable, UpdatePolicy::Manual, ""},
      {"no policy file", key, std::nullopt, Kind::Idle, UpdatePolicy::Automatic, ""},
      {"ask first", key, R"({"policy":"ask_first"})", Kind::Idle, UpdatePolicy::AskFirst, ""},
      {"extra key", key, R"({"policy":"manual","x":1})", Kind::Failed, UpdatePolicy::Never,
       "The update policy file is invalid."},
      {"129 bytes", key, R"({"policy":"manual"})" + std::string(110, ' '), Kind::Failed,
       UpdatePolicy::Never, "The update policy file is invalid."},
      {"unknown name", key, R"({"policy":"sometimes"})", Kind::Failed, UpdatePolicy::Never,
       "The update policy file is invalid."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = config_;
    cfg.install.release_key = c.key;
    test::TempDir fresh;
    // The temporary stream closes at the end of this statement, so the file is complete before
    // create reads it.
    if (c.policy_file) std::ofstream(fresh / "update-policy.json") << *c.policy_file;
    auto [updater, events] = Handle::create(cfg, fresh.path(), clock_);
    EXPECT_EQ(updater.status().kind, c.status);
    EXPECT_EQ(updater.policy(), c.policy);
    EXPECT_EQ(updater.status().text, c.message);
    // The receiver already holds the starting event, so a bad policy file is announced without any
    // check having run.
    EXPECT_EQ(events.borrow().announce, c.status == Kind::Failed ? 1 : 0);
  }
  // A link named like the policy file is invalid even when it points at a valid one.
  test::TempDir linked;
  std::ofstream(linked / "real.json") << R"({"policy":"manual"})";
  fs::create_symlink(linked / "real.json", linked / "update-policy.json");
  auto [updater, events] = Handle::create(config_, linked.path(), clock_);
  EXPECT_EQ(updater.status().text, "The update policy file is invalid.");
}

TEST(UpdateStatus, Messages) {
  EXPECT_EQ(*Status::downloading("2.0.0", 7).message(), "Downloading Corvane Molvend 2.0.0 (7%).");
  EXPECT_EQ(*Status::restarting("2.0.0").message(), "Restarting Corvane Molvend 2.0.0\u2026");
  // message() adds the prefix, while the text field holds the bare reason; the tests above compare
  // text for failures.
  EXPECT_EQ(*Status::failed("Boom.").message(), "Update check failed: Boom.");
  EXPECT_FALSE(Status::idle().message());
  EXPECT_FALSE(Status::checking().message());
  EXPECT_FALSE(Status::unavailable().message());
}

}  // namespace
}  // namespace corvane::updates
