// The maintainer's release tool: makes the release key and turns a built companion into a
// signed release the updater accepts. scripts/release builds the companion and runs it.
//
//   corvane-release keygen <secret-key-file> [<public-key-file>]
//                                                   makes a key pair, prints the public key
//   corvane-release public-key <secret-key-file>    prints the public key of a secret key file
//   corvane-release package --key <secret-key-file> --version <x.y.z> --executable <file>
//                   --out <directory> [--sequence <n>] [--expires-days <n>] [--feed-origin <url>]
//   corvane-release [<command>] --help               prints this usage (also -h)
//
// `package` writes, under <directory>:
//   Corvane Molvend.app/                             the bundle, signed (Contents/CodeSignature)
//   feed/<platform>/stable/<arch>/<archive>.zip      the bundle as the updater downloads it
//   feed/<platform>/stable/<arch>/manifest.json      the signed feed for that archive
// The feed directory is what the release host serves under the build's feed origin. They are
// made in a folder of their own inside <directory> (.corvane-release-XXXXXX, printed first) and
// moved into place once the feed passes the updater's check: a run that fails or is stopped
// takes that folder away, and the next run takes away one left by a run killed outright.
//
// The secret key file holds one line, the standard Base64 of the 64-byte Ed25519 secret key
// (seed and public key). It must be readable by its owner only; it is never printed.
#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <plist/plist.h>
#include <ranges>
#include <string>
#include <vector>

#include "native-app/updates/bundle.hpp"
#include "native-app/updates/feed_origin.hpp"
#include "native-app/updates/manifest.hpp"
#include "platform/common/base64.hpp"
#include "platform/common/build_info.hpp"
#include "platform/common/files.hpp"
#include "platform/common/json.hpp"
#include "platform/common/sha256.hpp"

namespace fs = std::filesystem;
using namespace corvane;

namespace {

constexpr std::string_view kChannel = "stable";
constexpr const char* kIconName = "rid.eradovaruriror.ozodizu";
constexpr int kIconSizes[] = {16, 24, 32, 48, 64, 128, 256};

// The folder a release is made in before it is moved into its --out folder: a run that fails
// takes it away, and leaves an earlier release there as it was.
fs::path staging;

[[noreturn]] void die(const std::string& message) {
  std::cerr << "corvane-release: " << message << "\n";
  if (!staging.empty()) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
  }
  std::exit(1);
}

std::string b64(std::span<const std::uint8_t> bytes) {
  return common::base64_encode(bytes, common::Base64Variant::kStandard);
}

void write_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  // A bare file name has no parent to make: it goes into the working directory.
  std::error_code made;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), made);
  if (made) die("could not create " + path.parent_path().string() + ": " + made.message());
  common::files::WriteOptions options;
  options.mode = mode;
  if (auto ok = common::files::write_private_file(path, bytes, options); !ok) {
    die("could not write " + path.string() + ": " + ok.error().message);
  }
}

std::string read_file(const fs::path& path) {
  auto text = common::files::read_bounded(path, std::size_t{1} << 30);
  if (!text) die("could not read " + path.string());
  return std::move(*text);
}

struct SecretKey {
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  ~SecretKey() { sodium_memzero(sk.data(), sk.size()); }
};

void keygen(const fs::path& path, const std::optional<fs::path>& public_file) {
  SecretKey key;
  crypto_sign_keypair(key.pk.data(), key.sk.data());
  // Created exclusively, so an existing key is never overwritten.
  auto fd = common::files::create_exclusive(path, 0600);
  if (!fd) die("could not create " + path.string() + ": " + fd.error().message);
  std::string text = b64(key.sk) + "\n";
  auto written = common::files::write_all(fd->get(), text, path);
  sodium_memzero(text.data(), text.size());
  if (!written || ::fsync(fd->get()) != 0) die("could not write " + path.string());
  if (public_file) {
    write_file(*public_file, b64(key.pk) + "\n", 0644);
  } else {
    std::cout << b64(key.pk) << "\n";
  }
}

std::unique_ptr<SecretKey> read_key(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    die("the secret key file " + path.string() + " is missing or not a regular file");
  }
  if ((st.st_mode & 077) != 0) {
    die("the secret key file " + path.string() + " must be readable by its owner only (chmod 600)");
  }
  auto text = common::files::read_bounded(path, 4096);
  if (!text) die("could not read the secret key file " + path.string());
  std::string_view trimmed = *text;
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == ' ')) {
    trimmed.remove_suffix(1);
  }
  auto bytes = common::base64_decode(trimmed, common::Base64Variant::kStandard);
  sodium_memzero(text->data(), text->size());
  if (!bytes || bytes->size() != crypto_sign_SECRETKEYBYTES) {
    die("the secret key file " + path.string() + " does not hold an Ed25519 secret key");
  }
  auto key = std::make_unique<SecretKey>();
  std::copy(bytes->begin(), bytes->end(), key->sk.begin());
  sodium_memzero(bytes->data(), bytes->size());
  // The public half must be the one its seed gives, or signatures would not verify.
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> derived{};
  SecretKey check;
  crypto_sign_seed_keypair(derived.data(), check.sk.data(), key->sk.data());
  crypto_sign_ed25519_sk_to_pk(key->pk.data(), key->sk.data());
  if (derived != key->pk) die("the secret key file " + path.string() + " is inconsistent");
  return key;
}

std::string sign(const SecretKey& key, std::string_view message) {
  std::array<std::uint8_t, crypto_sign_BYTES> sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), key.sk.data());
  return b64(sig);
}

std::string info_plist(std::string_view version) {
  plist_t dict = plist_new_dict();
  auto put = [&](const char* key, std::string_view value) {
    plist_dict_set_item(dict, key, plist_new_string(std::string(value).c_str()));
  };
  put("CFBundleIdentifier", updates::kBundleIdentifier);
  put("CFBundleExecutable", update_bundle::kExecutableName);
  put("CFBundleName", "Corvane Molvend");
  put("CFBundleDisplayName", "Corvane Molvend");
  put("CFBundlePackageType", "APPL");
  put("CFBundleShortVersionString", version);
  put("CFBundleVersion", version);
  put("CFBundleIconFile", kIconName);
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(dict, &xml, &length);
  std::string out(xml, length);
  free(xml);
  plist_free(dict);
  return out;
}

// The application icon at the sizes desktops look for, from the one drawing.
void write_icons(const fs::path& svg, const fs::path& hicolor) {
  QSvgRenderer renderer(QString::fromStdString(svg.string()));
  if (!renderer.isValid()) die("the icon " + svg.string() + " could not be read");
  for (const int size : kIconSizes) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    // 96 dpi, what a screen reports (an image made without one says 100).
    image.setDotsPerMeterX(3780);
    image.setDotsPerMeterY(3780);
    {
      QPainter painter(&image);
      painter.setRenderHint(QPainter::Antialiasing);
      renderer.render(&painter);
    }
    const std::string dims = std::to_string(size) + "x" + std::to_string(size);
    const fs::path out = hicolor / dims / "apps" / (std::string(kIconName) + ".png");
    fs::create_directories(out.parent_path());
    if (!image.save(QString::fromStdString(out.string()), "PNG")) {
      die("could not write " + out.string());
    }
    ::chmod(out.c_str(), 0644);
  }
  write_file(hicolor / "scalable" / "apps" / (std::string(kIconName) + ".svg"), read_file(svg),
             0644);
  // The tray's glyph, which panels draw in their own text colour.
  const std::string symbolic = std::string(kIconName) + "-symbolic.svg";
  write_file(hicolor / "symbolic" / "apps" / symbolic, read_file(svg.parent_path() / symbolic),
             0644);
}

// Lays out the bundle the updater checks and signs the digest of its tree.
void assemble(const fs::path& app, const SecretKey& key, std::string_view version,
              const fs::path& executable, const fs::path& source) {
  std::error_code ec;
  fs::remove_all(app, ec);
  fs::create_directories(app / "Contents" / "MacOS");
  write_file(app / "Contents" / "Info.plist", info_plist(version), 0644);
  write_file(update_bundle::executable_of(app), read_file(executable), 0755);
  const fs::path resources = app / "Contents" / "Resources";
  write_icons(source / "resources" / "icons" / (std::string(kIconName) + ".svg"),
              resources / "icons" / "hicolor");
  // The fonts are compiled into the executable; their licences travel with it.
  for (const auto& entry : fs::directory_iterator(source / "resources" / "fonts")) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("LICENSE-")) {
      write_file(resources / "licenses" / name, read_file(entry.path()), 0644);
    }
  }
  write_file(resources / "install", read_file(source / "scripts" / "install"), 0755);
  for (const auto& entry : fs::recursive_directory_iterator(app)) {
    if (entry.is_directory()) ::chmod(entry.path().c_str(), 0755);
  }
  ::chmod(app.c_str(), 0755);

  auto digest = update_bundle::signing_digest(app);
  if (!digest) die("the bundle could not be digested: " + digest.error());
  const std::string_view bytes(reinterpret_cast<const char*>(digest->data()), digest->size());
  write_file(app / update_bundle::kSignatureFile, sign(key, bytes) + "\n", 0644);
  if (auto ok = update_bundle::validate_bundle_metadata(app, version); !ok) die(ok.error());
}

// The bundle as a ZIP archive: every directory and file under "Corvane Molvend.app/", in name
// order, with its Unix mode and a fixed time, so the same bundle always gives the same bytes.
void archive(const fs::path& app, const fs::path& out) {
  std::vector<fs::path> entries;
  for (const auto& entry : fs::recursive_directory_iterator(app)) entries.push_back(entry.path());
  std::sort(entries.begin(), entries.end());
  const fs::path temp = out.string() + ".partial";
  std::error_code ec;
  fs::remove(temp, ec);
  int error = 0;
  zip_t* zip = zip_open(temp.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
  if (zip == nullptr) die("could not create " + temp.string());
  // Nearly the size of the strongest level at a fraction of its time.
  constexpr zip_uint32_t kCompression = 3;
  constexpr time_t kTime = 315532800;  // 1980-01-01, the earliest time ZIP records
  const std::string top(update_bundle::kBundleName);
  auto add_dir = [&](const std::string& name) {
    const zip_int64_t index = zip_dir_add(zip, name.c_str(), ZIP_FL_ENC_UTF_8);
    if (index < 0) die("could not archive " + name);
    zip_file_set_external_attributes(zip, index, 0, ZIP_OPSYS_UNIX, (040755u) << 16);
    zip_file_set_mtime(zip, index, kTime, 0);
  };
  add_dir(top);
  for (const fs::path& path : entries) {
    const std::string name = top + "/" + fs::relative(path, app).string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) die("could not read " + path.string());
    if (S_ISDIR(st.st_mode)) {
      add_dir(name);
      continue;
    }
    if (!S_ISREG(st.st_mode)) die("the bundle holds something that is not a file: " + name);
    zip_source_t* source = zip_source_file(zip, path.c_str(), 0, -1);
    if (source == nullptr) die("could not read " + path.string());
    const zip_int64_t index = zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      die("could not archive " + name);
    }
    zip_file_set_external_attributes(zip, index, 0, ZIP_OPSYS_UNIX,
                                      (S_IFREG | (st.st_mode & 0777)) << 16);
    zip_set_file_compression(zip, index, ZIP_CM_DEFLATE, kCompression);
    zip_file_set_mtime(zip, index, kTime, 0);
  }
  if (zip_close(zip) != 0) {
    zip_discard(zip);
    die("could not write " + temp.string());
  }
  ::chmod(temp.c_str(), 0644);
  fs::rename(temp, out);
}

std::string manifest_json(const updates::Manifest& m) {
  common::json::Writer w;
  w.begin_object()
      .key("schema").u64(m.schema)
      .key("sequence").u64(m.sequence)
      .key("expiresAtMs").u64(m.expires_at_ms)
      .key("version").string(m.version)
      .key("channel").string(m.channel)
      .key("platform").string(m.platform)
      .key("architecture").string(m.architecture)
      .key("identity").string(m.identity)
      .key("artifactUrl").string(m.artifact_url)
      .key("artifactBytes").u64(m.artifact_bytes)
      .key("artifactSha256Base64").string(m.artifact_sha256_base64)
      .end_object();
  return w.take();
}

struct PackageArgs {
  fs::path key, executable, out;
  std::string version;
  std::optional<std::uint64_t> sequence;
  std::uint64_t expires_days = 90;
  // Where the archive is served; the build's feed origin unless given.
  std::string origin{build::feed_origin()};
};

constexpr std::string_view kUsage =
    "usage: corvane-release keygen <secret-key-file> [<public-key-file>]\n"
    "       corvane-release public-key <secret-key-file>\n"
    "       corvane-release package --key <secret-key-file> --version <x.y.z>\n"
    "                       --executable <file> --out <directory>\n"
    "                       [--sequence <n>] [--expires-days <n>] [--feed-origin <url>]\n"
    "       corvane-release [<command>] --help\n";

constexpr std::string_view kPackageOptions[] = {
    "--key", "--version", "--executable", "--out", "--sequence", "--feed-origin", "--expires-days"};

bool is_help(std::string_view argument) {
  return argument == "--help" || argument == "-h";
}

[[noreturn]] void refuse_usage() {
  std::cerr << kUsage;
  std::exit(2);
}

// A file named where an option could stand is taken for a mistyped option, never made or read:
// a file whose name begins with a dash is named ./-name.
std::string file_argument(std::string_view argument) {
  if (argument.empty()) {
    std::cerr << "corvane-release: a file name must not be empty\n";
    refuse_usage();
  }
  if (argument.starts_with('-')) {
    std::cerr << "corvane-release: " << argument << " is not a file name (name such a file ./"
              << argument << ")\n";
    refuse_usage();
  }
  return std::string(argument);
}

std::uint64_t parse_u64(const std::string& text, const char* what) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
      text.size() > 19) {
    die(std::string(what) + " must be a decimal number");
  }
  return std::stoull(text);
}

PackageArgs parse_package(int argc, char** argv) {
  PackageArgs a;
  std::vector<std::string_view> given;
  for (int i = 2; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (is_help(flag)) {
      std::cout << kUsage;
      std::exit(0);
    }
    if (std::ranges::find(kPackageOptions, flag) == std::end(kPackageOptions)) {
      std::cerr << "corvane-release: unknown option " << flag << "\n";
      refuse_usage();
    }
    // Which of two values was meant cannot be told.
    if (std::ranges::find(given, flag) != given.end()) {
      std::cerr << "corvane-release: " << flag << " is given twice\n";
      refuse_usage();
    }
    given.push_back(flag);
    if (i + 1 >= argc) {
      std::cerr << "corvane-release: missing value after " << flag << "\n";
      refuse_usage();
    }
    const std::string value = argv[++i];
    if (flag == "--key") {
      a.key = file_argument(value);
    } else if (flag == "--version") {
      a.version = value;
    } else if (flag == "--executable") {
      a.executable = file_argument(value);
    } else if (flag == "--out") {
      a.out = file_argument(value);
    } else if (flag == "--sequence") {
      a.sequence = parse_u64(value, "--sequence");
    } else if (flag == "--feed-origin") {
      if (!updates::valid_feed_origin(value)) {
        die(std::string("--feed-origin must be ") + updates::kFeedOriginRule);
      }
      a.origin = value;
    } else if (flag == "--expires-days") {
      a.expires_days = parse_u64(value, "--expires-days");
    }
  }
  if (a.key.empty() || a.version.empty() || a.executable.empty() || a.out.empty()) {
    std::cerr << "corvane-release: package needs --key, --version, --executable and --out\n";
    refuse_usage();
  }
  if (!updates::SemVer::parse(a.version)) die("the version must be MAJOR.MINOR.PATCH");
  if (a.sequence && *a.sequence == 0) die("--sequence must not be 0");
  if (a.expires_days == 0 || a.expires_days > 3650) die("--expires-days must be 1 to 3650");
  return a;
}

// Moves each made piece onto its place under the --out folder, in one rename each; one that is
// already there is exchanged, so that all can be put back should a later piece not move.
void move_into_place(const std::vector<std::pair<fs::path, fs::path>>& pieces) {
  std::vector<std::pair<std::size_t, bool>> moved;  // piece, exchanged
  std::string failure;
  for (std::size_t i = 0; i < pieces.size() && failure.empty(); ++i) {
    const auto& [from, to] = pieces[i];
    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    const bool exists = fs::symlink_status(to, ec).type() != fs::file_type::not_found;
    if (exists) {
      if (auto ok = common::files::rename_exchange(from, to); !ok) failure = ok.error().message;
    } else if (::rename(from.c_str(), to.c_str()) != 0) {
      failure = std::strerror(errno);
    }
    if (!failure.empty()) {
      failure = "could not move the release into " + to.string() + ": " + failure;
    } else {
      moved.emplace_back(i, exists);
    }
  }
  if (failure.empty()) return;
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
    const auto& [from, to] = pieces[it->first];
    if (it->second) {
      (void)common::files::rename_exchange(from, to);
    } else {
      ::rename(to.c_str(), from.c_str());
    }
  }
  die(failure);
}

// The signals that stop a run from its terminal or its session.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
// The name of a folder a release is made in; mkdtemp puts six letters and digits in place of
// the Xs.
constexpr std::string_view kStagingName = ".corvane-release-XXXXXX";

sigset_t stop_signals() {
  sigset_t set;
  ::sigemptyset(&set);
  for (const int signal : kStopSignals) ::sigaddset(&set, signal);
  return set;
}

bool is_staging_name(std::string_view name) {
  const std::string_view prefix = kStagingName.substr(0, kStagingName.find('X'));
  if (name.size() != kStagingName.size() || !name.starts_with(prefix)) return false;
  return std::ranges::all_of(name.substr(prefix.size()), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// Takes away the folders of earlier runs that ended without taking theirs (killed outright, or
// the machine stopped). A run still going holds a lock on its folder, which stays; so does
// anything not named and made as this tool makes them.
void clear_stale_staging(const fs::path& out) {
  std::vector<fs::path> stale;
  for (const auto& entry : fs::directory_iterator(out)) {
    if (!is_staging_name(entry.path().filename().string())) continue;
    const common::files::UniqueFd folder(
        ::open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (folder && ::fstat(folder.get(), &st) == 0 && st.st_uid == ::geteuid() &&
        ::flock(folder.get(), LOCK_EX | LOCK_NB) == 0) {
      stale.push_back(entry.path());
    }
  }
  for (const fs::path& folder : stale) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
}

// Makes the release in the staging folder and moves it into place under --out.
void make_release(const PackageArgs& a, const SecretKey& key) {
  std::cout << "staging  " << staging.string() << std::endl;
  const auto now_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
  const std::string platform(build::platform());
  const std::string architecture(build::architecture());
  const fs::path app = staging / update_bundle::kBundleName;
  assemble(app, key, a.version, a.executable, CORVANE_SOURCE_DIR);

  const std::string feed_path = platform + "/" + std::string(kChannel) + "/" + architecture;
  const fs::path feed_dir = staging / "feed" / feed_path;
  fs::create_directories(feed_dir);
  const std::string archive_name =
      "corvane-molvend-" + a.version + "-" + platform + "-" + architecture + ".zip";
  archive(app, feed_dir / archive_name);
  const std::string bytes = read_file(feed_dir / archive_name);

  updates::Manifest m;
  m.schema = 1;
  // Seconds since the epoch: later releases get higher sequences without bookkeeping.
  m.sequence = a.sequence.value_or(now_ms / 1000);
  m.expires_at_ms = now_ms + a.expires_days * 86'400'000ull;
  m.version = a.version;
  m.channel = kChannel;
  m.platform = platform;
  m.architecture = architecture;
  m.identity = updates::kBundleIdentifier;
  m.artifact_url = a.origin + "/" + feed_path + "/" + archive_name;
  m.artifact_bytes = bytes.size();
  m.artifact_sha256_base64 = b64(common::sha256(bytes));
  const std::string payload = manifest_json(m);
  common::json::Writer envelope;
  envelope.begin_object()
      .key("payload").string(common::base64_encode(payload, common::Base64Variant::kStandard))
      .key("signature").string(sign(key, payload))
      .end_object();
  const std::string feed = envelope.take();

  // The feed must pass the updater's own check before it leaves this machine.
  updates::ReleaseConfig config;
  config.feed_url = a.origin + "/" + feed_path + "/manifest.json";
  config.channel = kChannel;
  config.verifying_key = key.pk;
  config.max_artifact_bytes = 134'217'728;
  config.platform = platform;
  config.architecture = architecture;
  if (auto ok = updates::verify_manifest(feed, config, now_ms); !ok) {
    die("the feed does not pass the updater's check: " + ok.error());
  }
  write_file(feed_dir / "manifest.json", feed + "\n", 0644);

  const fs::path out_feed = a.out / "feed" / feed_path;
  // A signal waits until every piece has moved, or moved back: a release is never left half
  // replaced.
  const sigset_t stops = stop_signals();
  ::sigprocmask(SIG_BLOCK, &stops, nullptr);
  move_into_place({{app, a.out / update_bundle::kBundleName},
                   {feed_dir / archive_name, out_feed / archive_name},
                   {feed_dir / "manifest.json", out_feed / "manifest.json"}});
  std::error_code ignored;
  fs::remove_all(staging, ignored);
  staging.clear();
  ::sigprocmask(SIG_UNBLOCK, &stops, nullptr);

  std::cout << "bundle   " << (a.out / update_bundle::kBundleName).string() << "\n"
            << "archive  " << (out_feed / archive_name).string() << " (" << bytes.size()
            << " bytes)\n"
            << "feed     " << (out_feed / "manifest.json").string() << "\n"
            << "served   " << config.feed_url << "\n"
            << "sequence " << m.sequence << ", expires in " << a.expires_days << " days\n";
}

volatile sig_atomic_t worker = 0;

void pass_on(int signal) {
  ::kill(worker, signal);
}

// Makes the release in a worker process and takes its staging folder away however the worker
// ends: interrupted (Ctrl+C, a closed terminal, a kill), it leaves nothing behind in --out, and
// this process then ends by the same signal, as a shell expects of a program it interrupted.
int package(const PackageArgs& a) {
  auto key = read_key(a.key);
  // Made inside the --out folder, so that moving it into place is a rename on one file system.
  std::error_code made;
  fs::create_directories(a.out, made);
  if (made) die("could not create " + a.out.string() + ": " + made.message());
  clear_stale_staging(a.out);
  // Held back from folder to worker, so that no signal comes between the two unanswered.
  const sigset_t stops = stop_signals();
  sigset_t previous;
  ::sigprocmask(SIG_BLOCK, &stops, &previous);
  std::string folder = (a.out / kStagingName).string();
  if (::mkdtemp(folder.data()) == nullptr) die("could not create a folder in " + a.out.string());
  staging = folder;
  // Held by this process and its worker while the run lasts.
  const common::files::UniqueFd lock(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!lock || ::flock(lock.get(), LOCK_EX) != 0) die("could not lock " + folder);

  std::cout.flush();
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) die(std::string("could not start the worker: ") + std::strerror(errno));
  if (pid == 0) {
    // A worker whose run is killed outright stops too; the next run takes its folder away.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) std::_Exit(1);
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    try {
      make_release(a, *key);
    } catch (const std::exception& e) {
      die(e.what());
    }
    std::exit(0);
  }
  worker = pid;
  for (const int signal : kStopSignals) {
    struct sigaction action {};
    ::sigaction(signal, nullptr, &action);
    // A run started with a signal ignored (in the background of a script) goes on ignoring it.
    if (action.sa_handler == SIG_IGN) continue;
    action.sa_handler = pass_on;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(signal, &action, nullptr);
  }
  ::sigprocmask(SIG_SETMASK, &previous, nullptr);

  int status = 0;
  pid_t ended = -1;
  do {
    ended = ::waitpid(pid, &status, 0);
  } while (ended < 0 && errno == EINTR);
  if (ended < 0) die(std::string("lost the worker: ") + std::strerror(errno));
  std::error_code ignored;
  fs::remove_all(staging, ignored);
  staging.clear();
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  const int signal = WTERMSIG(status);
  if (std::ranges::find(kStopSignals, signal) == std::end(kStopSignals)) {
    die(std::string("the release was not made: its worker ended by ") + ::strsignal(signal));
  }
  ::signal(signal, SIG_DFL);
  ::raise(signal);
  return 128 + signal;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + std::min(argc, 1), argv + argc);
  const std::string_view command = args.empty() ? "" : args[0];
  // Asked for where a command or a file name stands; package's options ask for it themselves.
  if (command != "package" && std::ranges::any_of(args, is_help)) {
    std::cout << kUsage;
    return 0;
  }
  if (sodium_init() < 0) die("libsodium could not start");
  if (command == "keygen" && (args.size() == 2 || args.size() == 3)) {
    const fs::path key = file_argument(args[1]);
    const auto public_file =
        args.size() == 3 ? std::optional<fs::path>(file_argument(args[2])) : std::nullopt;
    keygen(key, public_file);
    return 0;
  }
  if (command == "public-key" && args.size() == 2) {
    std::cout << b64(read_key(file_argument(args[1]))->pk) << "\n";
    return 0;
  }
  if (command == "package") {
    // The icons are drawn into images, which needs no application object and no display.
    const PackageArgs parsed = parse_package(argc, argv);
    try {
      return package(parsed);
    } catch (const std::exception& e) {
      die(e.what());
    }
  }
  refuse_usage();
}
