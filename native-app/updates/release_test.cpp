// Releases as a maintainer makes them (the release tool), installed as a user installs them
// (scripts/install), and updated by the real companion: the whole road of an update.
//
// The two companions (corvane_e2e_a, corvane_e2e_b) are this build's companion linked with
// another build_info: the next version, the release key made for this build, and a feed at
// https://updates.corvane-e2e.test routed to the loopback server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "native-app/shell/crash.hpp"
#include "native-app/updates/bundle.hpp"
#include "native-app/updates/feed_origin.hpp"
#include "native-app/updates/fixtures_test.hpp"
#include "native-app/updates/install.hpp"
#include "native-app/updates/updater.hpp"
#include "platform/common/base64.hpp"
#include "platform/common/build_info.hpp"
#include "platform/common/files.hpp"
#include "platform/common/json.hpp"
#include "platform/common/sha256.hpp"
#include "platform/desktop/autostart.hpp"
#include "platform/desktop/desktop_entry.hpp"
#include "platform/runtime/runtime.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/desktop_bus.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/scan.hpp"
#include "tests/support/slowdown.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/time_limit.hpp"
#include "tests/support/xvfb.hpp"
#include "tests/support/zip_fixture.hpp"

namespace corvane::updates {
namespace {

namespace fs = std::filesystem;
namespace t = testing;
using namespace std::chrono_literals;
using common::Base64Variant;
using Clock = std::chrono::steady_clock;

const std::string kApp(update_bundle::kBundleName);
constexpr int kSlower = test::kSanitizedSlowdown;

std::string slurp(const fs::path& p) {
  return t::file_bytes(p);
}

void put(const fs::path& p, std::string_view bytes, mode_t mode = 0644) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(p.c_str(), mode);
}

// Starts a command; its standard output and error go to the end of `output`.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const fs::path& output) {
  const pid_t pid = test::spawn({.argv = argv,
                                 .environment = env,
                                 .io = {test::Io::append(1, output), test::Io::from(2, 1)}});
  EXPECT_GT(pid, 0) << argv[0];
  return pid;
}

// Runs a command to its end; its output goes to `output`.
int run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        const fs::path& output) {
  return test::wait_exit(spawn(argv, env, output));
}

// Every file and directory below `root` with its mode and content digest: two equal trees are
// byte-identical.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::string value = std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) value += " " + common::sha256_hex(slurp(e.path()));
    out[fs::relative(e.path(), root).string()] = value;
  }
  return out;
}

struct Release {
  fs::path bundle;
  fs::path archive;
  std::string feed;      // manifest.json as served
  std::string url_path;  // the archive's path on the feed origin
};

std::string feed_dir() {
  return std::string(build::platform()) + "/stable/" + std::string(build::architecture());
}
std::string feed_path() {
  return "/" + feed_dir() + "/manifest.json";
}

// The release tool's `package` over `executable`.
Release package(const fs::path& out, const std::string& version, const fs::path& executable,
                std::uint64_t sequence, const fs::path& key = CORVANE_E2E_KEY) {
  const fs::path log = out.string() + ".log";
  const int rc = run(
      {CORVANE_RELEASE_TOOL, "package", "--key", key.string(), "--version", version, "--executable",
       executable.string(), "--out", out.string(), "--sequence", std::to_string(sequence),
       "--feed-origin", std::string("https://") + CORVANE_E2E_FEED_HOST},
      {"XDG_RUNTIME_DIR="}, log);
  EXPECT_EQ(rc, 0) << slurp(log);
  // It prints its report and nothing else: no warning from the libraries that draw the icons,
  // which need no display or runtime folder.
  std::istringstream lines(slurp(log));
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(
        std::regex_search(line, std::regex("^(staging|bundle|archive|feed|served|sequence) ")))
        << line;
  }
  Release r;
  r.bundle = out / kApp;
  const fs::path dir = out / "feed" / feed_dir();
  r.archive = dir / ("corvane-molvend-" + version + "-" + std::string(build::platform()) + "-" +
                     std::string(build::architecture()) + ".zip");
  r.feed = slurp(dir / "manifest.json");
  r.url_path = "/" + feed_dir() + "/" + r.archive.filename().string();
  return r;
}

// The secret key file of a test key, in the release tool's form.
fs::path key_file(const t::TestKey& key, const fs::path& path) {
  put(path, common::base64_encode(key.secret_key, Base64Variant::kStandard) + "\n", 0600);
  return path;
}

std::string payload_of(const std::string& feed) {
  auto doc = common::json::parse(feed);
  const std::string payload = *doc->find("payload")->as_string();
  auto bytes = common::base64_decode(payload, Base64Variant::kStandard);
  return std::string(bytes->begin(), bytes->end());
}

// The manifest of `feed` with one member's JSON text replaced, signed by `key`.
std::string resigned(const std::string& feed, const t::TestKey& key, const std::string& member,
                     const std::string& json_value) {
  std::string manifest = payload_of(feed);
  const std::regex field("\"" + member + "\":(\"[^\"]*\"|[0-9]+)");
  manifest = std::regex_replace(manifest, field, "\"" + member + "\":" + json_value);
  return t::envelope(key, manifest);
}

t::TestKey e2e_key() {
  t::TestKey key;
  const std::string text = slurp(CORVANE_E2E_KEY);
  auto bytes = common::base64_decode(text.substr(0, text.find('\n')), Base64Variant::kStandard);
  std::copy(bytes->begin(), bytes->end(), key.secret_key.begin());
  std::copy(bytes->begin() + 32, bytes->end(), key.public_key.begin());
  return key;
}

// The bundle packed again as the release tool packs it, with extra entries.
std::string repack(const fs::path& bundle,
                   const std::vector<std::tuple<std::string, std::string, std::uint32_t>>& extra) {
  test::ZipWriter zip;
  for (const auto& e : fs::recursive_directory_iterator(bundle)) {
    if (!e.is_regular_file()) continue;
    struct stat st {};
    ::stat(e.path().c_str(), &st);
    zip.add(kApp + "/" + fs::relative(e.path(), bundle).string(), slurp(e.path()),
            {.unix_mode = st.st_mode});
  }
  for (const auto& [name, data, mode] : extra) zip.add(name, data, {.unix_mode = mode});
  return zip.finish();
}

std::string with_archive(const std::string& feed, const t::TestKey& key,
                         const std::string& archive) {
  std::string manifest = payload_of(feed);
  manifest = std::regex_replace(manifest, std::regex("\"artifactBytes\":[0-9]+"),
                                "\"artifactBytes\":" + std::to_string(archive.size()));
  manifest = std::regex_replace(
      manifest, std::regex("\"artifactSha256Base64\":\"[^\"]*\""),
      "\"artifactSha256Base64\":\"" +
          common::base64_encode(common::sha256(archive), Base64Variant::kStandard) + "\"");
  return t::envelope(key, manifest);
}

// GLib's reader of launcher entries, the one GNOME's menu and gtk-launch use: prints the entry's
// TryExec when GLib takes the entry (it drops one whose TryExec leads to no program) and, given
// "launch", starts it as a menu does.
const char kGlibEntry[] = R"(
import sys, gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio
try:
    app = Gio.DesktopAppInfo.new_from_filename(sys.argv[1])
except TypeError:  # how PyGObject reports the NULL GLib returns
    sys.exit("GLib dropped " + sys.argv[1])
print(app.get_string("TryExec"))
if sys.argv[2:] == ["launch"] and not app.launch([], None):
    sys.exit("GLib could not start it")
)";

// --- Altered releases -------------------------------------------------------------------------

// A's release installed in a temporary folder plays the running companion; B's release, altered
// case by case, comes from the loopback feed. Each is refused with its sentence, and the
// installed bundle is byte for byte what it was.
TEST(Release, AlteredReleasesAreRefusedAndLeaveTheInstalledBundleAlone) {
  test::TempDir dir;
  const t::TestKey key = e2e_key();
  const t::TestKey other = t::make_key();
  const Release a = package(dir / "a", CORVANE_E2E_VERSION_A, CORVANE_E2E_A, 1);
  const Release b = package(dir / "b", CORVANE_E2E_VERSION_B, CORVANE_E2E_B, 2);
  const Release b_other = package(dir / "b-other", CORVANE_E2E_VERSION_B, CORVANE_E2E_B, 2,
                                  key_file(other, dir / "other.key"));
  const std::string archive = slurp(b.archive);

  const fs::path installed = dir / "Apps" / kApp;
  fs::create_directories(installed.parent_path());
  fs::copy(a.bundle, installed, fs::copy_options::recursive);
  const auto before = tree(installed.parent_path());

  // B's bundle signed by another key, in an archive that the real key's feed vouches for.
  const std::string other_archive = slurp(b_other.archive);
  const std::string link =
      repack(b.bundle, {{kApp + "/Contents/Resources/link", "/etc/passwd", 0120777}});
  const std::string absolute = repack(b.bundle, {{"/tmp/corvane-e2e-outside", "x", 0100644}});

  struct Case {
    const char* name;
    std::string feed;
    std::string archive;
    std::string expected;
    bool accepted_b = false;  // the trust file holds release B's sequence
  };
  const std::string older = std::string(CORVANE_E2E_VERSION_A) == "0.0.0" ? "0.0.0" : "0.0.1";
  const std::vector<Case> cases = {
      {"feed signed by another key", b_other.feed, other_archive,
       "Update check failed: The release feed signature is invalid."},
      {"bundle signed by another key", with_archive(b.feed, key, other_archive), other_archive,
       "Update check failed: The application signature is invalid."},
      {"digest does not match",
       resigned(b.feed, key, "artifactSha256Base64",
                "\"" + common::base64_encode(common::sha256("x"), Base64Variant::kStandard) + "\""),
       archive,
       "Update check failed: The update artifact failed signed length or digest verification."},
      {"size does not match",
       resigned(b.feed, key, "artifactBytes", std::to_string(archive.size() + 1)), archive,
       "Update check failed: The update artifact length does not match its signed manifest."},
      {"archive with a link", with_archive(b.feed, key, link), link,
       "Update check failed: The application archive contains a link or special file."},
      {"archive with an absolute path", with_archive(b.feed, key, absolute), absolute,
       "Update check failed: The application archive contains a path outside the app bundle."},
      {"older version", resigned(b.feed, key, "version", "\"" + older + "\""), archive,
       "Corvane Molvend is up to date."},
      {"older sequence", resigned(b.feed, key, "sequence", "1"), archive,
       "Update check failed: The signed release sequence is older than one already accepted.",
       true},
  };

  test::LoopbackServer server({.dns_names = {CORVANE_E2E_FEED_HOST}});
  Config config = build_config();
  config.install.release_key = key.public_base64();
  config.feed_origin = std::string("https://") + CORVANE_E2E_FEED_HOST;
  config.trust_store = server.ca_file();
  config.connect_to = {server.connect_to(CORVANE_E2E_FEED_HOST)};
  config.install.running_version = CORVANE_E2E_VERSION_A;
  config.install.running_executable = update_bundle::executable_of(installed);
  // The repacked archives are stored uncompressed; with a companion built for ThreadSanitizer
  // (about 175 MB) they pass the release size limit, which is not what their cases are about.
  config.max_artifact_bytes =
      std::max<std::uint64_t>(config.max_artifact_bytes, std::max(link.size(), absolute.size()));
  runtime::Runtime runtime;
  auto clock = std::make_shared<common::ManualClock>(
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count()));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path data = dir / "data" / c.name;
    fs::create_directories(data / "updates");
    ::chmod(data.c_str(), 0700);
    ::chmod((data / "updates").c_str(), 0700);
    if (c.accepted_b) {
      put(data / "update-trust.json",
          R"({"sequence":2,"payloadSha256Base64":")" +
              common::base64_encode(common::sha256(payload_of(b.feed)), Base64Variant::kStandard) +
              R"("})",
          0600);
    }
    server.on("GET", feed_path(), test::Reply::json(c.feed));
    server.on("GET", b.url_path, test::Reply{.body = c.archive});
    auto [handle, events] = Handle::create(config, data, clock);
    runtime.block_on(handle.check(true));
    if (handle.status().kind == Status::Kind::Available) runtime.block_on(handle.download(true));
    if (auto attempt = handle.begin_install(false)) {
      auto prepared = update_install::prepare(attempt->staged(), config.install);
      ASSERT_FALSE(prepared) << "prepared an altered release";
      attempt->fail(prepared.error());
    }
    EXPECT_EQ(handle.status().message().value_or(""), c.expected);
    EXPECT_EQ(tree(installed.parent_path()), before);
  }
}

// A host name of `bytes` bytes, in labels of 63 bytes, the longest DNS carries, and what is left.
std::string host_of(std::size_t bytes) {
  std::string host(bytes, 'a');
  for (std::size_t i = 63; i + 1 < bytes; i += 64) host[i] = '.';
  return host;
}

// What the build, scripts/release and the release tool say of an origin they refuse.
const std::string kOriginRule =
    "https://host[:port] with nothing after it: a host name of at most 253 bytes before an "
    "optional final dot, in dot-separated labels of 1 to 63 letters, digits and hyphens, none "
    "beginning or ending with a hyphen, or an IPv4 address in four decimal parts of 0 to 255 "
    "without leading zeros (a host of numbers alone is taken for one, and an IPv6 address is not "
    "taken), and a port from 1 to 65535 without leading zeros (updates are fetched over HTTPS "
    "only)";

struct OriginCase {
  std::string origin;
  bool valid;
};

// Feed origins that every place applying the rule (a build, scripts/release, the release tool,
// the updater) takes or refuses alike. Refused: bytes that are not UTF-8 would be signed as
// another URL, a path is not where the updater looks, a longer host than a DNS name would sign
// a feed larger than the updater reads, no updater reaches a host no resolver looks up, none
// can connect to a port outside 1 to 65535, a host of numbers alone in any other form than four
// decimal parts is fetched from another address than the one written (or looked up as a name),
// an IPv6 address is not taken, and a space or tab after the origin is not part of any URL.
const std::vector<OriginCase>& origin_cases() {
  static const std::vector<OriginCase> cases = [] {
    std::vector<OriginCase> c;
    for (std::string origin : {
             "https://updates.example/feed",
             "https://updates.example/",
             "https://updates.example:443/feed",
             "https://updates.example?x",
             "https://updates.example#x",
             "https://upd\xe4tes.example",  // Latin-1
             "https://updates.example\xff",
             "https://b\xc3\xbc"  // UTF-8, but a build takes a host in its ASCII form only
             "cher.example",
             "https://updates.example:99999",
             "https://user@updates.example",
             "http://updates.example",
             "updates.example",
             "https://updates.example:000443",
             "https://updates.example:0443",
             "https://updates.example:0",
             "https://updates.example:65536",
             "https://updates..example:443",
             "https://updates..example",
             "https://.updates.example",
             "https://updates.example..",
             "https://.",
             "https://-updates.example",
             "https://updates-.example",
             "https://updates.-example",
             "https://updates.example-",
             "https://upd_ates.example",
             "https://1.2.3",
             "https://123",
             "https://0x7f.0.0.1",
             "https://0X7F.1",
             "https://127.1:8443",
             "https://2130706433",
             "https://0x",
             "https://999.999.999.999",
             "https://256.1.1.1",
             "https://01.2.3.4",
             "https://1.2.3.04",
             "https://1.2.3.4.5",
             "https://1.2.3.4.",
             "https://[::1]",
             "https://[::1]:8443",
             "https://[0:0::1]",
             "https://updates.example ",
             "https://updates.example\t",
             "https://updates.example:8443 ",
             " https://updates.example",
         }) {
      c.push_back({std::move(origin), false});
    }
    c.push_back({"https://updates.example:" + std::string(40, '9'), false});
    c.push_back({"https://" + std::string(64, 'a') + ".example", false});
    // Long enough to overflow the stack of a matcher that recurses once a character.
    c.push_back({"https://" + std::string(100'000, 'a') + "/feed", false});
    // Longer than a DNS name: signed, its feed would outgrow what the updater reads.
    c.push_back({"https://" + std::string(100'000, 'a'), false});
    c.push_back({"https://" + host_of(254), false});
    c.push_back({"https://" + host_of(254) + ".", false});
    c.push_back({"https://" + host_of(300), false});
    for (std::string origin : {
             "https://updates.example:1",
             "https://updates.example:65535",
             "https://updates-1.corvane-e2e.test",
             "https://xn--bcher-kva.example",
             "https://localhost",
             "https://updates.example.",
             "https://updates.example.:8443",
             "https://a.",
             "https://127.0.0.1:8443",
             "https://0.0.0.0",
             "https://255.255.255.255",
             "https://10.200.1.99:443",
             "https://0x7f.example",
             "https://0x.example",
             "https://updates.123",
         }) {
      c.push_back({std::move(origin), true});
    }
    c.push_back({"https://" + host_of(253), true});
    c.push_back({"https://" + host_of(253) + ".:65535", true});
    return c;
  }();
  return cases;
}

std::vector<std::string> origins_where(bool valid) {
  std::vector<std::string> out;
  for (const OriginCase& c : origin_cases()) {
    if (c.valid == valid) out.push_back(c.origin);
  }
  return out;
}

// A refused feed origin is refused before anything is made.
TEST(Release, RefusesAFeedOriginThatIsNotHttpsHostAndPort) {
  test::TempDir dir;
  for (const std::string& origin : origins_where(false)) {
    SCOPED_TRACE(origin.substr(0, 64));
    const fs::path out = dir / "out", log = dir / "log";
    fs::remove(log);
    EXPECT_EQ(run({CORVANE_RELEASE_TOOL, "package", "--key", CORVANE_E2E_KEY, "--version",
                   CORVANE_E2E_VERSION_A, "--executable", CORVANE_E2E_A, "--out", out.string(),
                   "--feed-origin", origin},
                  {}, log),
              1);
    EXPECT_EQ(slurp(log), "corvane-release: --feed-origin must be " + kOriginRule + "\n");
    EXPECT_FALSE(fs::exists(out));
  }
}

// The longest origin a build takes makes a feed the updater reads, signed for the origin as
// written, a fully qualified name's final dot included.
TEST(Release, SignsForTheLongestHostAndPort) {
  test::TempDir dir;
  for (const std::string& host : {host_of(253), host_of(253) + "."}) {
    SCOPED_TRACE(host.substr(host.size() - 8));
    const fs::path out = dir / "out", log = dir / "log";
    ASSERT_EQ(run({CORVANE_RELEASE_TOOL, "package", "--key", CORVANE_E2E_KEY, "--version",
                   CORVANE_E2E_VERSION_A, "--executable", CORVANE_E2E_A, "--out", out.string(),
                   "--feed-origin", "https://" + host + ":65535"},
                  {}, log),
              0)
        << slurp(log);
    const std::string feed = slurp(out / "feed" / feed_dir() / "manifest.json");
    EXPECT_NE(
        payload_of(feed).find("\"artifactUrl\":\"https://" + host + ":65535/" + feed_dir() + "/"),
        std::string::npos);
  }
}

// A run that fails leaves the release an earlier run made as it was, and a run that succeeds
// replaces it whole, leaving nothing else behind.
TEST(Release, AFailedPackageLeavesTheEarlierReleaseAsItWas) {
  test::TempDir dir;
  const fs::path out = dir / "dist", log = dir / "log";
  package(out, CORVANE_E2E_VERSION_A, CORVANE_E2E_A, 1);
  const auto before = tree(out);
  ASSERT_FALSE(before.empty());

  struct Case {
    const char* name;
    std::string version;
    fs::path executable;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the executable cannot be read", CORVANE_E2E_VERSION_B, dir / "missing",
       "corvane-release: could not read " + (dir / "missing").string() + "\n"},
      // The bundle is made and signed; its archive's name is longer than a file name can be.
      {"the archive cannot be written",
       std::string(CORVANE_E2E_VERSION_B) + "-" + std::string(240, 'a'), CORVANE_E2E_B,
       "corvane-release: could not create "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log);
    EXPECT_EQ(
        run({CORVANE_RELEASE_TOOL, "package", "--key", CORVANE_E2E_KEY, "--version", c.version,
             "--executable", c.executable.string(), "--out", out.string(), "--sequence", "2",
             "--feed-origin", std::string("https://") + CORVANE_E2E_FEED_HOST},
            {}, log),
        1);
    // The line naming its staging folder, then the reason.
    const std::string said = slurp(log);
    EXPECT_TRUE(said.starts_with("staging  ") &&
                said.substr(said.find('\n') + 1).starts_with(c.error))
        << said;
    EXPECT_EQ(tree(out), before);
  }

  // Release B over A: B's bundle in A's place, B's archive and the feed naming it beside A's
  // archive (named for its version), and nothing else.
  const std::string a_archive = "corvane-molvend-" + std::string(CORVANE_E2E_VERSION_A) + "-" +
                                std::string(build::platform()) + "-" +
                                std::string(build::architecture()) + ".zip";
  const Release b = package(out, CORVANE_E2E_VERSION_B, CORVANE_E2E_B, 2);
  auto names = [](const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename());
    return out;
  };
  EXPECT_EQ(names(out), (std::set<std::string>{kApp, "feed"}));
  EXPECT_EQ(names(b.archive.parent_path()),
            (std::set<std::string>{a_archive, b.archive.filename(), "manifest.json"}));
  EXPECT_EQ(tree(out).at("feed/" + feed_dir() + "/" + a_archive),
            before.at("feed/" + feed_dir() + "/" + a_archive));
  EXPECT_NE(payload_of(b.feed).find(
                "\"artifactSha256Base64\":\"" +
                common::base64_encode(common::sha256(slurp(b.archive)), Base64Variant::kStandard)),
            std::string::npos);
  EXPECT_TRUE(update_bundle::validate_bundle_metadata(b.bundle, CORVANE_E2E_VERSION_B));
}

// --- Stopped runs -------------------------------------------------------------------------------

// The release tool's staging folders in `folder`.
std::set<std::string> staging_folders(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename();
    if (name.starts_with(".corvane-release-") && !e.is_symlink() && e.is_directory()) {
      out.insert(name);
    }
  }
  return out;
}

// A package run into `out` held once it has made its staging folder: its standard output is a
// pipe the test has filled, so that its first line waits there for as long as the test likes.
class HeldPackage {
 public:
  HeldPackage(const fs::path& out, const fs::path& log) {
    const auto before = staging_folders(out);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe: " << std::strerror(errno);
    output_.reset(ends[0]);
    const common::files::UniqueFd input(ends[1]);
    ::fcntl(input.get(), F_SETFL, O_NONBLOCK);
    while (::write(input.get(), "x", 1) == 1) {
    }
    ::fcntl(input.get(), F_SETFL, 0);
    pid_ = spawn_io({CORVANE_RELEASE_TOOL, "package", "--key", CORVANE_E2E_KEY, "--version",
                     CORVANE_E2E_VERSION_B, "--executable", CORVANE_E2E_B, "--out", out.string(),
                     "--feed-origin", std::string("https://") + CORVANE_E2E_FEED_HOST},
                    {test::Io::from(1, input.get()), test::Io::append(2, log.string())});
    const auto deadline = Clock::now() + 60s * kSlower;
    while (staging_.empty() && Clock::now() < deadline) {
      for (const std::string& name : staging_folders(out)) {
        if (!before.contains(name)) staging_ = out / name;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  HeldPackage(const HeldPackage&) = delete;
  HeldPackage& operator=(const HeldPackage&) = delete;
  ~HeldPackage() {
    if (status_) return;
    ::kill(pid_, SIGKILL);
    test::wait_exit(pid_);
  }

  pid_t pid() const { return pid_; }
  const fs::path& staging() const { return staging_; }
  int wait() {
    if (!status_) status_ = test::wait_exit(pid_);
    return *status_;
  }
  // Whether every process of the run has ended, its output then closed at every end.
  bool output_closed() {
    char bytes[4096];
    while (true) {
      pollfd ready{output_.get(), POLLIN, 0};
      if (::poll(&ready, 1, 60'000 * kSlower) != 1) return false;
      const ssize_t n = ::read(output_.get(), bytes, sizeof bytes);
      if (n == 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
  }

 private:
  static pid_t spawn_io(const std::vector<std::string>& argv, std::vector<test::Io> io) {
    const pid_t pid = test::spawn({.argv = argv, .io = std::move(io)});
    EXPECT_GT(pid, 0);
    return pid;
  }

  common::files::UniqueFd output_;
  pid_t pid_ = -1;
  fs::path staging_;
  std::optional<int> status_;
};

// A run stopped from its terminal or session ends as the signal asks, taking its staging folder
// with it: the release folder is as the earlier run left it.
TEST(Release, AStoppedPackageTakesItsStagingFolderAway) {
  test::TempDir dir;
  const fs::path out = dir / "dist", log = dir / "log";
  package(out, CORVANE_E2E_VERSION_A, CORVANE_E2E_A, 1);
  const auto before = tree(out);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signal));
    HeldPackage run(out, log);
    ASSERT_FALSE(run.staging().empty()) << slurp(log);
    ::kill(run.pid(), signal);
    EXPECT_EQ(run.wait(), 128 + signal) << slurp(log);
    EXPECT_EQ(tree(out), before);
  }
}

// A run killed outright cannot take its staging folder away; the next run into the release
// folder does. It leaves the folder of a run still going, and whatever it did not make itself.
TEST(Release, APackageTakesAwayTheStagingFolderOfARunKilledOutright) {
  test::TempDir dir;
  const fs::path out = dir / "dist", log = dir / "log";
  package(out, CORVANE_E2E_VERSION_A, CORVANE_E2E_A, 1);
  put(dir / "elsewhere/keep", "kept");
  fs::create_directory_symlink(dir / "elsewhere", out / ".corvane-release-L1nk00");
  put(out / ".corvane-release-F1le00", "a file");
  put(out / ".corvane-release-Short/keep", "kept");
  put(out / ".corvane-release-Longer0/keep", "kept");
  put(out / "corvane-release-Ab12Cd/keep", "kept");
  std::map<std::string, std::string> others;
  for (const auto& [name, entry] : tree(out)) {
    if (!name.starts_with(kApp) && !name.starts_with("feed")) others[name] = entry;
  }

  fs::path killed;
  {
    HeldPackage run(out, log);
    killed = run.staging();
    ASSERT_FALSE(killed.empty()) << slurp(log);
    ::kill(run.pid(), SIGKILL);
    EXPECT_EQ(run.wait(), 128 + SIGKILL);
    ASSERT_TRUE(run.output_closed());
  }
  ASSERT_TRUE(fs::is_directory(killed));
  HeldPackage going(out, log);
  ASSERT_FALSE(going.staging().empty()) << slurp(log);

  package(out, CORVANE_E2E_VERSION_B, CORVANE_E2E_B, 2);
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_TRUE(fs::is_directory(going.staging()));
  ::kill(going.pid(), SIGINT);
  EXPECT_EQ(going.wait(), 128 + SIGINT) << slurp(log);
  std::map<std::string, std::string> left;
  for (const auto& [name, entry] : tree(out)) {
    if (!name.starts_with(kApp) && !name.starts_with("feed")) left[name] = entry;
  }
  EXPECT_EQ(left, others);
  EXPECT_EQ(slurp(dir / "elsewhere/keep"), "kept");
}

// Key files named without a folder go into the working directory.
TEST(Release, KeygenWritesKeyFilesNamedWithoutAFolder) {
  test::TempDir dir;
  const std::string command = "cd '" + dir.path().string() + "' && exec '" + CORVANE_RELEASE_TOOL +
                              "' keygen release.key release.pub";
  EXPECT_EQ(run({"/bin/sh", "-c", command}, {}, dir / "log"), 0) << slurp(dir / "log");
  EXPECT_EQ(slurp(dir / "release.key").size(), 89u);  // 64 bytes in Base64, and a line break
  EXPECT_EQ(slurp(dir / "release.pub").size(), 45u);
}

// What a run in the empty folder `dir` printed, and whether it left the folder empty.
struct Said {
  int status = -1;
  std::string out, err;
  bool left_nothing = false;
};
Said run_in(const fs::path& dir, const std::vector<std::string>& argv,
            const std::vector<std::string>& env = {}) {
  std::string command = "cd '" + dir.string() + "' && exec";
  for (const std::string& arg : argv) command += " '" + arg + "'";
  const fs::path out = dir.parent_path() / "out", err = dir.parent_path() / "err";
  Said said;
  said.status = test::wait_exit(
      test::spawn({.argv = {"/bin/sh", "-c", command},
                   .environment = env,
                   .io = {test::Io::file(1, out.string()), test::Io::file(2, err.string())}}));
  said.out = slurp(out);
  said.err = slurp(err);
  said.left_nothing = fs::is_empty(dir);
  return said;
}

// Help is asked for at every level and printed on standard output; an option where a file name
// stands is refused with the usage on standard error, never made into a file or read as one.
TEST(Release, PrintsItsUsageWhenAskedAndTakesNoOptionForAFile) {
  test::TempDir dir;
  const fs::path here = dir / "here";
  fs::create_directory(here);
  const std::string tool = CORVANE_RELEASE_TOOL;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string said = "";  // what a refusal says before the usage
  };
  const std::vector<Case> cases = {
      {{"--help"}, 0},
      {{"-h"}, 0},
      {{"keygen", "--help"}, 0},
      {{"keygen", "-h"}, 0},
      {{"keygen", "release.key", "--help"}, 0},
      {{"public-key", "--help"}, 0},
      {{"package", "--help"}, 0},
      {{"package", "--key", "release.key", "-h"}, 0},
      {{}, 2},
      {{"--version"}, 2},
      {{"keygen", "--key"}, 2},
      {{"keygen", "-"}, 2},
      {{"keygen", "release.key", "--pub"}, 2},
      {{"public-key", "-k"}, 2},
      {{"package", "--key", "--help"}, 2},
      {{"package", "--key", CORVANE_E2E_KEY, "--version", CORVANE_E2E_VERSION_A, "--executable",
        CORVANE_E2E_A, "--out", "-o"},
       2},
      {{"package", "-x"}, 2, "corvane-release: unknown option -x\n"},
      {{"package", "--bogus", "1"}, 2, "corvane-release: unknown option --bogus\n"},
      {{"package", "--key", CORVANE_E2E_KEY, "--out"},
       2,
       "corvane-release: missing value after --out\n"},
      {{"keygen", ""}, 2, "corvane-release: a file name must not be empty\n"},
      {{"keygen", "release.key", ""}, 2, "corvane-release: a file name must not be empty\n"},
      {{"public-key", ""}, 2, "corvane-release: a file name must not be empty\n"},
      {{"package", "--key", ""}, 2, "corvane-release: a file name must not be empty\n"},
      {{"package"}, 2, "corvane-release: package needs --key, --version, --executable and --out\n"},
      {{"package", "--key", CORVANE_E2E_KEY, "--key", CORVANE_E2E_KEY},
       2,
       "corvane-release: --key is given twice\n"},
      {{"package", "--key", CORVANE_E2E_KEY, "--version", CORVANE_E2E_VERSION_A, "--executable",
        CORVANE_E2E_A, "--out", "release", "--sequence", "1", "--sequence", "2"},
       2,
       "corvane-release: --sequence is given twice\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {tool};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Said said = run_in(here, argv);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(said.status, c.status) << said.err;
    const std::string& usage = c.status == 0 ? said.out : said.err;
    EXPECT_NE(usage.find(c.said + "usage: corvane-release keygen"), std::string::npos) << usage;
    EXPECT_EQ(c.status == 0 ? said.err : said.out, "");
    EXPECT_TRUE(said.left_nothing);
  }
}

// --- scripts/release ---------------------------------------------------------------------------

const fs::path kSource = CORVANE_SOURCE_DIR;

// Runs a command in this process's environment without CORVANE_FEED_ORIGIN, with `overrides`.
int run_without_origin(const std::vector<std::string>& argv,
                       const std::vector<std::string>& overrides, const fs::path& output) {
  std::vector<std::string> env;
  for (std::string& entry : test::environment_with(overrides)) {
    if (!entry.starts_with("CORVANE_FEED_ORIGIN=")) env.push_back(std::move(entry));
  }
  for (const std::string& entry : overrides) {
    if (entry.starts_with("CORVANE_FEED_ORIGIN=")) env.push_back(entry);
  }
  return test::wait_exit(test::spawn({.argv = argv,
                                      .environment = env,
                                      .inherit_environment = false,
                                      .io = {test::Io::file(1, output), test::Io::from(2, 1)}}));
}

// A cmake in `bin` that runs only scripts (-P): a configure or a build leaves `mark` and fails.
// The PATH setting that puts it first.
std::string stand_in_cmake(const fs::path& bin, const fs::path& mark) {
  put(bin / "cmake",
      "#!/bin/sh\n[ \"$1\" = -P ] && exec '" + std::string(CORVANE_CMAKE) + "' \"$@\"\ntouch '" +
          mark.string() + "'\nexit 1\n",
      0755);
  return "PATH=" + bin.string() + ":" + std::getenv("PATH");
}

// A release build is configured for the origin its run is given, else for the project's
// default: never for one that an earlier configure left in the build's cache.
TEST(ReleaseScript, ConfiguresTheDefaultOriginAfterARunGivenAnother) {
  test::TempDir dir;
  const fs::path build = dir / "build-release", log = dir / "log";
  std::smatch m;
  const std::string settings = slurp(kSource / "cmake/build_settings.cmake");
  ASSERT_TRUE(std::regex_search(settings, m,
                                std::regex(R"re(\nset\(CORVANE_FEED_ORIGIN "([^"]+)" CACHE)re")));
  const std::string fallback = m[1].str();
  // The origin in the cache and in the header the build compiles.
  auto configured = [&] {
    std::smatch cached, built;
    const std::string cache = slurp(build / "CMakeCache.txt");
    const std::string header = slurp(build / "generated/corvane_build.h");
    EXPECT_TRUE(
        std::regex_search(cache, cached, std::regex("\nCORVANE_FEED_ORIGIN:STRING=(.*)\n")));
    EXPECT_TRUE(
        std::regex_search(header, built, std::regex("#define CORVANE_BUILD_FEED_ORIGIN \"(.*)\"")));
    return std::pair(cached[1].str(), built[1].str());
  };

  const std::string staging = "https://staging.example";
  for (const std::string& given : {staging, std::string()}) {
    SCOPED_TRACE(given);
    const std::vector<std::string> env =
        given.empty() ? std::vector<std::string>{} : std::vector{"CORVANE_FEED_ORIGIN=" + given};
    ASSERT_EQ(run_without_origin(
                  {(kSource / "scripts/configure-release").string(), build.string(), ""}, env, log),
              0)
        << slurp(log);
    const std::string expected = given.empty() ? fallback : given;
    EXPECT_EQ(configured(), std::pair(expected, expected));
  }
}

// An origin the build would refuse is refused before anything is configured or built, saying
// what the rule is, and a release already in the folder stays as it was.
TEST(ReleaseScript, RefusesAnOriginTheBuildRefusesBeforeConfiguringAndLeavesTheReleaseFolder) {
  test::TempDir dir;
  const fs::path key = key_file(e2e_key(), dir / "keys/release.key");
  const fs::path out = dir / "dist" / CORVANE_E2E_VERSION_A, log = dir / "log";
  put(out / kApp / "Contents/Info.plist", "an earlier release");
  put(out / "feed" / feed_dir() / "manifest.json", "{}\n");
  const auto before = tree(out);
  const fs::path mark = dir / "configured";
  const std::string path = stand_in_cmake(dir / "bin", mark);

  for (const std::string& origin : origins_where(false)) {
    SCOPED_TRACE(origin.substr(0, 64));
    fs::remove(mark);
    EXPECT_EQ(run_without_origin({(kSource / "scripts/release").string(), CORVANE_E2E_VERSION_A,
                                  key.string(), "--out", out.string()},
                                 {"CORVANE_FEED_ORIGIN=" + origin, path}, log),
              1);
    // CMake breaks its message into lines.
    const std::string said = std::regex_replace(slurp(log), std::regex("\\s+"), " ");
    EXPECT_NE(said.find("CORVANE_FEED_ORIGIN must be " + kOriginRule), std::string::npos) << said;
    EXPECT_FALSE(fs::exists(mark)) << said;
    EXPECT_EQ(tree(out), before);
  }
}

// Every place that applies the origin rule takes and refuses the same origins: the build's check
// (which scripts/release and scripts/configure-release run before anything else, as `cmake -P`),
// the release tool and the updater. The build's check takes every origin in one process; each
// script, which hands the origin to that same check, stops at one it refuses, saying the rule,
// and goes on with one it takes (scripts/release to its key, the configure step to configure).
TEST(ReleaseScript, TheBuildTheScriptTheToolAndTheUpdaterTakeTheSameOrigins) {
  test::TempDir dir;
  const fs::path log = dir / "log", mark = dir / "configured";
  const std::string path = stand_in_cmake(dir / "bin", mark);
  // No key file: a run the origin passes stops right after, for want of one.
  const fs::path missing_key = dir / "keys/release.key";
  const auto said = [&] { return std::regex_replace(slurp(log), std::regex("\\s+"), " "); };
  const std::vector<OriginCase>& cases = origin_cases();

  // The build's check, through the file the build and the scripts take it from, each origin
  // handed over as the scripts hand theirs: in the environment.
  const fs::path checks = dir / "check_origins.cmake";
  put(checks,
      "include(\"" + (kSource / "cmake/feed_origin.cmake").string() +
          "\")\n"
          "foreach(i RANGE 0 " +
          std::to_string(cases.size() - 1) +
          ")\n"
          "  corvane_feed_origin_valid(\"$ENV{CORVANE_TEST_ORIGIN_${i}}\" valid)\n"
          "  message(NOTICE \"origin ${i} ${valid}\")\n"
          "endforeach()\n",
      0644);
  std::vector<std::string> origins;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    origins.push_back("CORVANE_TEST_ORIGIN_" + std::to_string(i) + "=" + cases[i].origin);
  }
  ASSERT_EQ(run_without_origin({CORVANE_CMAKE, "-P", checks.string()}, origins, log), 0) << said();
  const std::string verdicts = slurp(log);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].origin.substr(0, 64));
    const std::string verdict = "origin " + std::to_string(i) + " ";
    EXPECT_NE(verdicts.find(verdict + (cases[i].valid ? "TRUE\n" : "FALSE\n")), std::string::npos)
        << "the build: " << verdicts;
  }

  for (const auto& [origin, valid] : cases) {
    SCOPED_TRACE(origin.substr(0, 64));
    fs::remove(log);
    const std::string needs =
        "corvane-release: package needs --key, --version, --executable and --out\n"
        "usage: corvane-release keygen";
    EXPECT_EQ(run({CORVANE_RELEASE_TOOL, "package", "--feed-origin", origin}, {}, log),
              valid ? 2 : 1);
    if (valid) {
      EXPECT_TRUE(slurp(log).starts_with(needs)) << "the release tool: " << slurp(log);
    } else {
      EXPECT_EQ(slurp(log), "corvane-release: --feed-origin must be " + kOriginRule + "\n")
          << "the release tool";
    }

    EXPECT_EQ(valid_feed_origin(origin), valid) << "the updater";
  }

  // The scripts: an origin taken, one refused, and one that a configure's -D would take for
  // another (CMake trims the blanks that end it).
  for (const auto& [origin, valid] :
       std::vector<OriginCase>{{"https://updates.example", true},
                               {"http://updates.example", false},
                               {"https://updates.example\t", false}}) {
    SCOPED_TRACE(origin);
    EXPECT_EQ(run_without_origin({(kSource / "scripts/release").string(), CORVANE_E2E_VERSION_A,
                                  missing_key.string(), "--out", (dir / "dist").string()},
                                 {"CORVANE_FEED_ORIGIN=" + origin, path}, log),
              1);
    EXPECT_EQ(said().find("CORVANE_FEED_ORIGIN must be " + kOriginRule) == std::string::npos, valid)
        << "scripts/release: " << said();
    EXPECT_EQ(said().find(missing_key.string() + " does not exist") != std::string::npos, valid)
        << "scripts/release: " << said();
    EXPECT_FALSE(fs::exists(mark));

    EXPECT_EQ(run_without_origin({(kSource / "scripts/configure-release").string(),
                                  (dir / "build-release").string(), ""},
                                 {"CORVANE_FEED_ORIGIN=" + origin, path}, log),
              1);
    EXPECT_EQ(said().find("CORVANE_FEED_ORIGIN must be " + kOriginRule) == std::string::npos, valid)
        << "the configure step: " << said();
    EXPECT_EQ(fs::remove(mark), valid) << "the configure step: " << said();
  }
}

// Help is asked for at every level of scripts/release and printed on standard output; an option
// where a file name stands is refused with the usage. Neither writes nor builds anything.
TEST(ReleaseScript, PrintsItsUsageWhenAskedAndTakesNoOptionForAFile) {
  test::TempDir dir;
  const fs::path here = dir / "here", mark = dir / "configured";
  fs::create_directory(here);
  const std::string path = stand_in_cmake(dir / "bin", mark);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string said = "";  // what a refusal says before the usage
  };
  const std::string version = CORVANE_E2E_VERSION_A;
  const std::vector<Case> cases = {
      {{"--help"}, 0},
      {{"-h"}, 0},
      {{"keygen", "--help"}, 0},
      {{"keygen", "-h"}, 0},
      {{version, "--help"}, 0},
      {{version, "release.key", "-h"}, 0},
      {{version, "release.key", "--out", "dist", "--help"}, 0},
      {{}, 2},
      {{"keygen"}, 2},
      {{"keygen", "--key"}, 2},
      {{"keygen", "-"}, 2},
      {{version, "-k"}, 2},
      {{version, "release.key", "--out", "-o"}, 2},
      {{version, "release.key", "--out"}, 2},
      {{version, "release.key", "--sequence", "-1"},
       2,
       "release: --sequence takes a decimal number, not -1\n"},
      {{version, "release.key", "--expires-days", "--out", "dist"},
       2,
       "release: --expires-days takes a decimal number, not --out\n"},
      {{version, "release.key", "--out", "a", "--sequence", "1", "--out", "b"},
       2,
       "release: --out is given twice\n"},
      {{version, "release.key", "--sequence", "1", "--sequence", "2"},
       2,
       "release: --sequence is given twice\n"},
      {{version, "release.key", "-x"}, 2, "release: unknown option -x\n"},
      {{version, "release.key", "--bogus", "1"}, 2, "release: unknown option --bogus\n"},
      {{version, "release.key", "--out", "dist", "--sequence"},
       2,
       "release: missing value after --sequence\n"},
      {{"keygen", ""}, 2, "release: a file name must not be empty\n"},
      {{version, ""}, 2, "release: a file name must not be empty\n"},
      {{version, "release.key", "--out", ""}, 2, "release: a file name must not be empty\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {(kSource / "scripts/release").string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Said said = run_in(here, argv, {path});
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(said.status, c.status) << said.err;
    const std::string& usage = c.status == 0 ? said.out : said.err;
    EXPECT_NE(usage.find(c.said + "Makes a signed release of the companion.\n"), std::string::npos)
        << usage;
    EXPECT_EQ(c.status == 0 ? said.err : said.out, "");
    EXPECT_TRUE(said.left_nothing);
    EXPECT_FALSE(fs::exists(mark));
  }
}

// --- The installed companion, updated --------------------------------------------------------

// Prints how long each step took, for the test log.
class Steps {
 public:
  void done(const std::string& step) {
    const auto now = Clock::now();
    std::cout << "[update e2e] " << step << ": "
              << std::chrono::duration_cast<std::chrono::milliseconds>(now - last_).count()
              << " ms\n"
              << std::flush;
    last_ = now;
  }
  ~Steps() {
    std::cout
        << "[update e2e] total: "
        << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count()
        << " ms\n";
  }

 private:
  Clock::time_point start_ = Clock::now();
  Clock::time_point last_ = start_;
};

class InstalledCompanion : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_);
    fs::create_directories(run_dir_);
    ::chmod(run_dir_.c_str(), 0700);
  }
  void TearDown() override {
    // The companions started by the relaunch helper are not our children: end every process
    // that runs an executable from this test's folder.
    for (int round = 0; round < 2; ++round) {
      for (pid_t pid : processes_under(tmp_.path())) ::kill(pid, SIGKILL);
      std::this_thread::sleep_for(100ms);
    }
    for (pid_t pid : started_) ::waitpid(pid, nullptr, WNOHANG);
    // Neither are their statuses ours to see: a sanitizer's report is found in their output.
    const std::string log = slurp(tmp_ / "companion.log");
    EXPECT_EQ(test::sanitizer_report(log), std::nullopt) << log;
  }

  std::vector<std::string> env() const {
    return {"HOME=" + home_.string(),
            "XDG_DATA_HOME=" + (home_ / ".local/share").string(),
            "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
            "XDG_RUNTIME_DIR=" + run_dir_.string(),
            "DISPLAY=" + x_.display(),
            "QT_QPA_PLATFORM=xcb",
            "XDG_CURRENT_DESKTOP=",
            "PATH=/usr/bin:/bin",
            "LANG=C.UTF-8",
            "LANGUAGE=",
            "LC_ALL=",
            "CORVANE_TEST_FEED_CA=" + server_.ca_file().string(),
            "CORVANE_TEST_FEED_CONNECT_TO=" + server_.connect_to(CORVANE_E2E_FEED_HOST)};
  }
  fs::path lib_dir() const { return home_ / ".local/lib/corvane-molvend"; }
  fs::path installed() const { return lib_dir() / kApp; }
  fs::path data_dir() const { return home_ / ".local/share" / std::string(kBundleIdentifier); }

  static std::vector<pid_t> processes_under(const fs::path& root) {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code ec;
      const std::string exe = fs::read_symlink(e.path() / "exe", ec).string();
      if (!ec && exe.starts_with(root.string())) out.push_back(std::stoi(name));
    }
    return out;
  }
  // The one process running the installed executable with `arguments`. Others run it too at
  // times: the relaunch helper, and a companion on its way in or out of exec or exit, whose
  // command line then reads empty; so the wait is for this command line, not for the first
  // process found. Its first word is the executable or the link the launcher entry runs.
  std::optional<pid_t> running(const std::string& arguments, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    const std::string exe = update_bundle::executable_of(installed()).string();
    const std::string link = (lib_dir() / "corvane-molvend").string();
    do {
      std::vector<pid_t> found;
      for (const auto& [pid, line] : installed_processes()) {
        if (line == exe + " " + arguments + " " || line == link + " " + arguments + " ") {
          found.push_back(pid);
        }
      }
      if (found.size() == 1) return found[0];
      std::this_thread::sleep_for(50ms);
    } while (Clock::now() < deadline);
    return std::nullopt;
  }
  // Every process running the installed executable, with its command line.
  std::map<pid_t, std::string> installed_processes() {
    const std::string exe = update_bundle::executable_of(installed()).string();
    std::map<pid_t, std::string> out;
    for (pid_t pid : processes_under(lib_dir())) {
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string() == exe) {
        out[pid] = cmdline(pid);
      }
    }
    return out;
  }
  static std::string cmdline(pid_t pid) {
    std::string text = slurp("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
  }
  // What runs the installed executable and what the companions printed, for a failure's message.
  std::string running_seen() {
    std::string out = "running the installed executable:";
    for (const auto& [pid, line] : installed_processes()) {
      out += " [" + std::to_string(pid) + ": " + line + "]";
    }
    return out + "\n" + slurp(tmp_ / "companion.log");
  }
  // The version a running companion wrote into its crash marker at start.
  std::string marker_version() {
    std::smatch m;
    const std::string text = slurp(data_dir() / crash::kMarkerName);
    return std::regex_search(text, m, std::regex("\"appVersion\":\"([^\"]+)\"")) ? m[1].str() : "";
  }
  std::string installed_version() {
    std::smatch m;
    const std::string text = slurp(installed() / "Contents/Info.plist");
    return std::regex_search(
               text, m,
               std::regex("<key>CFBundleShortVersionString</key>\\s*<string>([^<]+)</string>"))
               ? m[1].str()
               : "";
  }

  // The running companion is `version`, installed from `executable`, and its start confirmed
  // the update (the recovery record is gone).
  void expect_confirmed(const std::string& version, const fs::path& executable) {
    const fs::path record = data_dir() / "updates" / update_bundle::kRecoveryName;
    for (int i = 0; i < 200 * kSlower && fs::exists(record); ++i)
      std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fs::exists(record));
    EXPECT_EQ(marker_version(), version);
    EXPECT_EQ(installed_version(), version);
    EXPECT_EQ(slurp(update_bundle::executable_of(installed())), slurp(executable));
  }

  int install(const fs::path& archive) {
    return run({"/usr/bin/python3", std::string(CORVANE_SOURCE_DIR) + "/scripts/install",
                archive.string()},
               env(), tmp_ / "install.log");
  }

  // The tray's menu: its bus name and path, found on the watcher.
  struct Menu {
    std::string dest, path;
  };
  std::optional<Menu> tray_menu(test::DesktopBus& bus) {
    auto item = bus.wait_for_item();
    if (!item) return std::nullopt;
    auto menu = bus.send({"--print-reply", "--dest=" + item->first, item->second,
                          "org.freedesktop.DBus.Properties.Get",
                          "string:org.kde.StatusNotifierItem", "string:Menu"});
    const auto path = menu ? test::Scan(*menu).between("object path \"", "\"") : std::nullopt;
    if (!path) return std::nullopt;
    return Menu{item->first, std::string(*path)};
  }
  // Waits for a menu item labelled `label` and clicks it.
  bool click(test::DesktopBus& bus, const Menu& menu, const std::string& label,
             std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    do {
      auto layout =
          bus.send({"--print-reply", "--dest=" + menu.dest, menu.path,
                    "com.canonical.dbusmenu.GetLayout", "int32:0", "int32:-1", "array:string:"});
      if (layout) last_menu_ = *layout;
      const auto at = layout ? layout->find("\"" + label + "\"") : std::string::npos;
      if (at != std::string::npos) {
        // The item's id is the last one given before its label.
        std::string id;
        test::Scan before(std::string_view(*layout).substr(0, at));
        while (before.skip_past("int32 ")) {
          if (auto n = before.number()) id = std::to_string(*n);
        }
        return bus
            .send({"--print-reply", "--dest=" + menu.dest, menu.path,
                   "com.canonical.dbusmenu.Event", "int32:" + id, "string:clicked",
                   "variant:int32:0", "uint32:0"})
            .has_value();
      }
      std::this_thread::sleep_for(100ms);
    } while (Clock::now() < deadline);
    return false;
  }
  // The labels of the menu as the last click saw it and what the feed was asked for, for a
  // failure's message.
  std::string menu_seen() const {
    std::string out = "the tray menu showed:";
    test::Scan layout(last_menu_);
    while (layout.skip_past("string \"label\"")) {
      layout.skip_space();
      if (!layout.take("variant")) continue;
      layout.skip_space();
      if (!layout.take("string \"")) continue;
      if (auto label = layout.until("\"")) out += " [" + std::string(*label) + "]";
    }
    out += "\nthe feed was asked for:";
    for (const auto& r : server_.received()) out += " " + r.method + " " + r.path;
    return out + "\n";
  }
  // Asks the running companion for the update through its tray, as a user does: check, then
  // download, then install; returns once the companion has quit to install it.
  void update_through_tray(test::DesktopBus& bus, const std::optional<Menu>& menu, pid_t companion,
                           Steps& steps) {
    ASSERT_TRUE(menu);
    ASSERT_TRUE(click(bus, *menu, "Check for Updates", kSlower * 30s));
    ASSERT_TRUE(click(bus, *menu, "Download Update", kSlower * 30s))
        << "no release found\n"
        << menu_seen() << slurp(tmp_ / "companion.log");
    steps.done("check found the release");
    ASSERT_TRUE(click(bus, *menu, "Install Update", kSlower * 60s))
        << "not downloaded\n"
        << menu_seen() << slurp(tmp_ / "companion.log");
    steps.done("download and verification");
    // An install asked for while the companion is still busy starting waits; ask again.
    for (int i = 0; i < 600 * kSlower; ++i) {
      int status = 0;
      if (::waitpid(companion, &status, WNOHANG) == companion) {
        EXPECT_EQ(test::exit_status(companion, status), 0) << slurp(tmp_ / "companion.log");
        steps.done("prepared, swapped and quit");
        return;
      }
      if (i % 50 == 49) click(bus, *menu, "Install Update", 1s);
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "the companion did not quit to install the update\n" << slurp(tmp_ / "companion.log");
  }
  // Quits a companion through its tray menu.
  void quit_through_tray(test::DesktopBus& bus, pid_t companion) {
    auto menu = tray_menu(bus);
    if (menu) click(bus, *menu, "Quit Corvane Molvend", 10s);
    for (int i = 0; i < 600 && ::kill(companion, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
  }
  void serve(const Release& r) {
    server_.on("GET", feed_path(), test::Reply::json(r.feed));
    server_.on("GET", r.url_path, test::Reply{.body = slurp(r.archive)});
  }
  // Starts the installed companion from its launcher entry's Exec line.
  pid_t start_from_launcher() {
    const std::string entry = slurp(home_ / ".local/share/applications/corvane-molvend.desktop");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(entry, m, std::regex("\nExec=([^\n]*)\n")));
    auto argv = desktop::autostart::parse_exec(m[1].str());
    EXPECT_TRUE(argv);
    if (!argv) return -1;
    const pid_t pid = spawn(*argv, env(), tmp_ / "companion.log");
    started_.push_back(pid);
    return pid;
  }

  test::TempDir tmp_{test::ShortPath{}};  // short: the companion's socket goes in run_dir_
  fs::path home_ = tmp_ / "home";
  fs::path run_dir_ = tmp_ / "run";
  test::Xvfb x_;
  test::LoopbackServer server_{{.dns_names = {CORVANE_E2E_FEED_HOST}}};
  std::vector<pid_t> started_;
  std::string last_menu_;
};

TEST_F(InstalledCompanion, UpdatesToTheNextReleaseAndRollsBackOneThatCannotStart) {
  ASSERT_FALSE(x_.display().empty());
  Steps steps;
  const std::string va = CORVANE_E2E_VERSION_A, vb = CORVANE_E2E_VERSION_B;
  const Release a = package(tmp_ / "release-a", va, CORVANE_E2E_A, 1);
  const Release b = package(tmp_ / "release-b", vb, CORVANE_E2E_B, 2);
  steps.done("release A and B made");
  // A release B whose executable exits at once (an executable of this machine).
  const Release broken = package(tmp_ / "release-broken", vb, "/bin/false", 3);
  steps.done("broken release made");

  ASSERT_EQ(install(a.archive), 0) << slurp(tmp_ / "install.log");
  ASSERT_EQ(installed_version(), va);
  // The user keeps updates for when they ask.
  fs::create_directories(data_dir());
  ::chmod(data_dir().c_str(), 0700);
  put(data_dir() / "update-policy.json", R"({"policy":"manual"})", 0600);
  steps.done("A installed");

  {
    test::DesktopBus bus({});
    ASSERT_TRUE(bus.ready()) << bus.error();
    serve(b);
    const pid_t first = start_from_launcher();
    auto menu = tray_menu(bus);
    ASSERT_TRUE(menu) << slurp(tmp_ / "companion.log");
    EXPECT_EQ(marker_version(), va);
    steps.done("A started from its launcher entry");
    update_through_tray(bus, menu, first, steps);
    if (HasFatalFailure()) return;

    // The helper opens B, and B confirms the update.
    auto now_running = running("--installed-identity", kSlower * 60s);
    ASSERT_TRUE(now_running) << running_seen();
    expect_confirmed(vb, CORVANE_E2E_B);
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(lib_dir())) beside.push_back(e.path().filename());
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside, (std::vector<std::string>{kApp, "corvane-molvend", "install-record.json"}));
    // The plain-named link the sign-in link handler runs still leads to the running executable.
    EXPECT_TRUE(
        fs::equivalent(lib_dir() / "corvane-molvend", update_bundle::executable_of(installed())));
    steps.done("B running and confirmed");
    quit_through_tray(bus, *now_running);
  }

  // A again, offered a B that cannot start.
  ASSERT_EQ(install(a.archive), 0) << slurp(tmp_ / "install.log");
  ASSERT_EQ(installed_version(), va);
  {
    test::DesktopBus bus({});
    ASSERT_TRUE(bus.ready()) << bus.error();
    serve(broken);
    const pid_t first = start_from_launcher();
    ASSERT_GT(first, 0);
    steps.done("A installed again");
    update_through_tray(bus, tray_menu(bus), first, steps);
    if (HasFatalFailure()) return;
    // The helper waits for B to fail before it puts A back.
    auto restored = running("--installed-identity --after-update-rollback", kSlower * 90s);
    ASSERT_TRUE(restored) << running_seen();
    expect_confirmed(va, CORVANE_E2E_A);
    steps.done("broken B rolled back, A running again");
  }
}

// A desktop starts the installed companion from its launcher entry through GLib; the window it
// opens carries the class the entry names, so docks and task bars put it under its launcher.
// The start made the link handler the scheme's default; the uninstall takes that away again.
TEST_F(InstalledCompanion, StartsFromItsLauncherEntryThroughGLibWithTheEntrysWindowClass) {
  ASSERT_FALSE(x_.display().empty());
  const Release a = package(tmp_ / "release-a", CORVANE_E2E_VERSION_A, CORVANE_E2E_A, 1);
  ASSERT_EQ(install(a.archive), 0) << slurp(tmp_ / "install.log");
  const fs::path entry = home_ / ".local/share/applications/corvane-molvend.desktop";
  const fs::path mimeapps = home_ / ".config/mimeapps.list";
  ASSERT_FALSE(fs::exists(mimeapps));

  test::DesktopBus bus({});
  ASSERT_TRUE(bus.ready()) << bus.error();
  const fs::path log = tmp_ / "companion.log";
  ASSERT_EQ(run({"/usr/bin/python3", "-c", kGlibEntry, entry.string(), "launch"}, env(), log), 0)
      << slurp(log);
  const auto menu = tray_menu(bus);
  ASSERT_TRUE(menu) << slurp(log);
  ASSERT_TRUE(running("--installed-identity", kSlower * 10s));

  std::smatch m;
  const std::string text = slurp(entry);
  ASSERT_TRUE(std::regex_search(text, m, std::regex("\nStartupWMClass=([^\n]+)\n"))) << text;
  const std::string wm_class = "\"" + m[1].str() + "\" \"" + m[1].str() + "\"";
  // xwininfo lists a window's WM_CLASS, instance and class, after its title, then its size:
  // 0x1400003 "Corvane Molvend": ("class" "class")  420x500+0+0  +0+0
  std::string seen;
  for (int i = 0; i < 200 * kSlower && seen.empty(); ++i) {
    const std::string tree =
        test::run({.argv = {"xwininfo", "-root", "-tree", "-display", x_.display()}}).out;
    test::Scan windows(tree);
    while (windows.skip_past("\"Corvane Molvend\": (")) {
      const auto classes = windows.until(")");
      windows.skip_space();
      if (classes && !windows.take("1x1+")) seen = *classes;
    }
    if (seen.empty()) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(seen, wm_class) << slurp(log);

  const std::string ours =
      "x-scheme-handler/rid.eradovaruriror.ozodizu=rid.eradovaruriror.ozodizu.desktop";
  for (int i = 0; i < 200 * kSlower && slurp(mimeapps).find(ours) == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(slurp(mimeapps).find(ours), std::string::npos) << slurp(log);
  // The first run turned start at login on, making the autostart folder, which the home had not.
  const fs::path login_item = home_ / ".config/autostart/rid.eradovaruriror.ozodizu.desktop";
  for (const auto until = Clock::now() + test::time_left();
       !fs::exists(login_item) && Clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(fs::exists(login_item)) << slurp(log);
  ASSERT_TRUE(click(bus, *menu, "Quit Corvane Molvend", 10s));
  for (int i = 0; i < 200 && !processes_under(lib_dir()).empty(); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(
      run({"/usr/bin/python3", std::string(CORVANE_SOURCE_DIR) + "/scripts/install", "--uninstall"},
          env(), tmp_ / "install.log"),
      0)
      << slurp(tmp_ / "install.log");
  EXPECT_FALSE(fs::exists(mimeapps)) << slurp(mimeapps);
  // The autostart folder goes with the entry: the companion made it, and nothing else is in it.
  EXPECT_FALSE(fs::exists(login_item.parent_path()));
}

// --- scripts/install --------------------------------------------------------------------------

std::set<std::string> files_under(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    out.insert(fs::relative(e.path(), root).string());
  }
  return out;
}

// The words of an entry's Exec, read as the desktop-entry format has them (a path that holds a
// space is quoted); none when the entry or its Exec is malformed.
std::optional<std::vector<std::string>> exec_words(const fs::path& entry,
                                                   std::string_view field_code = {}) {
  const auto parsed = desktop::desktop_entry::parse(slurp(entry));
  const auto exec = parsed ? parsed->get("Exec") : std::nullopt;
  if (!exec) return std::nullopt;
  return desktop::desktop_entry::parse_exec(*exec, field_code);
}

TEST(Install, WritesAValidLauncherEntryAndTheUninstallLeavesTheHomeAsItWas) {
  test::TempDir dir;
  const fs::path home = dir / "home";
  // A home with something of the user's own in the places the install writes to.
  put(home / ".local/share/applications/other.desktop", "[Desktop Entry]\n");
  put(home / ".config/user-settings", "keep");
  const auto before = files_under(home);
  const Release a = package(dir / "release", CORVANE_E2E_VERSION_A, CORVANE_E2E_A, 1);
  const std::vector<std::string> env{"HOME=" + home.string(), "XDG_DATA_HOME=", "XDG_CONFIG_HOME=",
                                     "XDG_CURRENT_DESKTOP=", "DESKTOP_SESSION="};
  const std::string script = std::string(CORVANE_SOURCE_DIR) + "/scripts/install";
  const fs::path log = dir / "install.log";

  for (int round = 0; round < 2; ++round) {  // a second install is harmless
    ASSERT_EQ(run({"/usr/bin/python3", script, a.archive.string()}, env, log), 0) << slurp(log);
  }
  const fs::path installed = home / ".local/lib/corvane-molvend" / kApp;
  EXPECT_EQ(tree(installed), tree(a.bundle));
  const fs::path entry = home / ".local/share/applications/corvane-molvend.desktop";
  EXPECT_EQ(run({"/usr/bin/desktop-file-validate", entry.string()}, {}, log), 0) << slurp(log);
  // The launcher runs the companion through the plain-named link beside the bundle, and GLib
  // takes the entry: its TryExec leads to a program.
  const fs::path link = home / ".local/lib/corvane-molvend/corvane-molvend";
  const std::string text = slurp(entry);
  EXPECT_EQ(exec_words(entry), (std::vector<std::string>{link.string(), "--installed-identity"}))
      << text;
  const fs::path glib_log = dir / "glib.log";
  EXPECT_EQ(run({"/usr/bin/python3", "-c", kGlibEntry, entry.string()}, env, glib_log), 0)
      << slurp(glib_log);
  EXPECT_EQ(slurp(glib_log), link.string() + "\n");
  EXPECT_NE(text.find("\nIcon=rid.eradovaruriror.ozodizu\n"), std::string::npos);
  for (const char* size : {"16x16", "32x32", "48x48", "64x64", "128x128", "256x256"}) {
    EXPECT_TRUE(fs::is_regular_file(home / ".local/share/icons/hicolor" / size /
                                    "apps/rid.eradovaruriror.ozodizu.png"))
        << size;
  }
  EXPECT_TRUE(fs::is_regular_file(
      home / ".local/share/icons/hicolor/symbolic/apps/rid.eradovaruriror.ozodizu-symbolic.svg"));
  // The installed companion's first run turns start at login on, making the autostart folder,
  // which the home had not: the uninstall takes it away with the entry.
  const fs::path login_item = home / ".config/autostart/rid.eradovaruriror.ozodizu.desktop";
  auto first_run =
      desktop::autostart::Registration::create(update_bundle::executable_of(installed), login_item);
  ASSERT_TRUE(first_run) << first_run.error();
  ASSERT_TRUE(first_run->set(true));
  // Entries a companion run from elsewhere left behind now run the installed one.
  put(login_item,
      "[Desktop Entry]\nType=Application\nName=Corvane Molvend\nExec=/elsewhere/corvane-native-app "
      "--installed-identity --autostart\nTerminal=false\n");
  // The sign-in link handler runs it through the plain-named link beside the bundle: xdg-open
  // without a desktop environment cannot run the bundle's path, which holds a space.
  const fs::path handler = home / ".local/share/applications/rid.eradovaruriror.ozodizu.desktop";
  put(handler,
      "[Desktop Entry]\nType=Application\nName=Corvane Molvend\nExec=/elsewhere/corvane-native-app "
      "%u\nTerminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/"
      "rid.eradovaruriror.ozodizu;\n");
  ASSERT_EQ(run({"/usr/bin/python3", script, a.archive.string()}, env, log), 0) << slurp(log);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::equivalent(link, update_bundle::executable_of(installed)));
  EXPECT_EQ(exec_words(handler, "%u"), std::vector<std::string>{link.string()}) << slurp(handler);
  EXPECT_EQ(run({"/usr/bin/desktop-file-validate", handler.string()}, {}, log), 0) << slurp(log);
  EXPECT_EQ(first_run->enabled(), true);

  // The companion's start made its link handler the scheme's default (xdg-mime, as here): the
  // uninstall takes that default away with the entry, and leaves the rest of the file as it was.
  const std::string scheme = "x-scheme-handler/rid.eradovaruriror.ozodizu";
  const std::string handler_text = slurp(handler);
  auto companion_started = [&] {
    put(handler, handler_text);
    return run({"/usr/bin/xdg-mime", "default", handler.filename().string(), scheme}, env, log);
  };
  ASSERT_EQ(companion_started(), 0) << slurp(log);
  ASSERT_EQ(run({"/usr/bin/python3", script, "--uninstall"}, env, log), 0) << slurp(log);
  EXPECT_EQ(files_under(home), before);

  const fs::path mimeapps = home / ".config/mimeapps.list";
  const std::string others = "[Added Associations]\ntext/plain=a.desktop;\n";
  // The file before the install, and after the uninstall.
  const std::pair<std::string, std::string> cases[] = {
      {others, others},
      {"[Default Applications]\ntext/plain=a.desktop\n\n" + others,
       "[Default Applications]\ntext/plain=a.desktop\n\n" + others},
      {"[Added Associations]\n" + scheme + "=other.desktop;" + handler.filename().string() + ";\n",
       "[Added Associations]\n" + scheme + "=other.desktop;\n"},
  };
  for (const auto& [before_install, after_uninstall] : cases) {
    SCOPED_TRACE(before_install);
    put(mimeapps, before_install);
    ASSERT_EQ(run({"/usr/bin/python3", script, a.archive.string()}, env, log), 0) << slurp(log);
    ASSERT_EQ(companion_started(), 0) << slurp(log);
    ASSERT_NE(slurp(mimeapps), before_install);
    ASSERT_EQ(run({"/usr/bin/python3", script, "--uninstall"}, env, log), 0) << slurp(log);
    EXPECT_EQ(slurp(mimeapps), after_uninstall);
  }

  // An autostart folder that the home had before the install is the person's: it stays.
  fs::create_directories(login_item.parent_path());
  ASSERT_EQ(run({"/usr/bin/python3", script, a.archive.string()}, env, log), 0) << slurp(log);
  ASSERT_TRUE(first_run->set(true));
  ASSERT_EQ(run({"/usr/bin/python3", script, "--uninstall"}, env, log), 0) << slurp(log);
  EXPECT_FALSE(fs::exists(login_item));
  EXPECT_TRUE(fs::is_directory(login_item.parent_path()));
}

}  // namespace
}  // namespace corvane::updates
