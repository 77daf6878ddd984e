/*
 * Runs update checks and downloads and reports their progress. A check fetches the signed feed,
 * verifies it and records a newer release; a download then fetches that release into the staging
 * directory. Their shared state sits behind one lock, and both draw a number from one counter,
 * which cancels whatever ran before. Results are committed under the lock and dropped if the
 * number is no longer current. Transfers and hashing run as blocking jobs that the coroutines
 * await without holding the lock. Status changes pass through send_status, which refreshes the
 * copy for readers before sending the event.
 */
#include "native-app/updates/updater.hpp"

#include <unistd.h>

#include <atomic>
#include <vector>

#include "native-app/updates/feed_origin.hpp"
#include "native-app/updates/private_files.hpp"
#include "native-core/backend/http.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/settled.hpp"

namespace corvane::updates {
namespace fs = std::filesystem;
namespace rt = corvane::runtime;

// Members are initialised in declaration order, and the status is copied into the event and the
// state but moved into published_status. That member must therefore stay declared after the other
// two.
Inner::Inner(Config cfg, fs::path dir, std::optional<ReleaseConfig> rel,
             std::shared_ptr<const http::Client> http_client, UpdatePolicy policy, Status status,
             std::shared_ptr<const common::Clock> wall)
    : config(std::move(cfg)),
      data_dir(std::move(dir)),
      release(std::move(rel)),
      client(std::move(http_client)),
      clock(std::move(wall)),
      cancel(rt::watch<std::uint64_t>(0).first),
      events(rt::watch<UpdateEvent>(UpdateEvent{status, 0}).first),
      state(State{std::nullopt, std::nullopt, status, policy}),
      published_status(std::move(status)),
      published_policy(policy) {}

// The caller holds the state lock, so statuses go out in the order they were set. The readable
// copy changes before the event is sent, so a receiver that reacts by asking for the status does
// not get an older one.
void Inner::send_status(const State& s, std::uint8_t announce) {
  {
    std::lock_guard lock(published_mutex);
    published_status = s.status;
    published_policy = s.policy;
  }
  events.send(UpdateEvent{s.status, announce});
}

// Callers here hold the state lock, so the new number and the status that goes with it change
// together. The number rises before the stop request, so work woken by the stop already finds
// itself superseded and its result is dropped.
std::pair<std::uint64_t, std::stop_token> Inner::take_generation() {
  const std::uint64_t g = generation.fetch_add(1, std::memory_order_seq_cst) + 1;
  cancel.send(g);
  std::lock_guard lock(stop_mutex);
  stop.request_stop();
  // A stop source cannot be rearmed once stopped, so the next run gets a fresh one; earlier tokens
  // keep referring to the stopped source.
  stop = std::stop_source();
  return {g, stop.get_token()};
}

std::pair<Handle, rt::WatchReceiver<UpdateEvent>> Handle::from_state(
    const Config& config, const fs::path& data_dir, std::optional<ReleaseConfig> release,
    std::shared_ptr<const http::Client> client, UpdatePolicy policy, Status status,
    std::shared_ptr<const common::Clock> clock) {
  const std::uint8_t announce = status.kind == Status::Kind::Failed ? 1 : 0;
  auto inner = std::make_shared<Inner>(config, data_dir, std::move(release), std::move(client),
                                       policy, status, std::move(clock));
  // The constructor stores the first event as silent. This one replaces it, so that a start-up
  // failure is marked to be shown.
  inner->events.send(UpdateEvent{std::move(status), announce});
  auto rx = inner->events.subscribe();
  return {Handle(std::move(inner)), std::move(rx)};
}

// Failures do not prevent a handle from being made; they choose its starting status. Without a
// usable key there is no release, and check and download return at once. A client, sweep or
// policy-file failure starts with the policy Never, which makes begin_check and begin_download
// refuse.
std::pair<Handle, rt::WatchReceiver<UpdateEvent>> Handle::create(
    const Config& cfg, const fs::path& data_dir, std::shared_ptr<const common::Clock> clock) {
  auto key = decode_verifying_key(cfg.install.release_key);
  if (!key) {
    return from_state(cfg, data_dir, std::nullopt, nullptr, UpdatePolicy::Manual,
                      Status::unavailable(), std::move(clock));
  }
  ReleaseConfig release;
  release.feed_url = cfg.feed_url();
  release.channel = cfg.channel;
  release.verifying_key = *key;
  release.max_artifact_bytes = cfg.max_artifact_bytes;
  release.allow_http = cfg.allow_http;
  release.platform = cfg.platform;
  release.architecture = cfg.architecture;

  http::Settings settings;
  settings.https_only = !cfg.allow_http;
  settings.connect_timeout = std::chrono::seconds(5);
  // The client as a whole sets no time of its own: a feed request carries its total limit, and a
  // download is bounded by its head and stall limits, since its length varies with the artifact.
  settings.total_timeout = std::chrono::milliseconds(0);
  settings.user_agent = cfg.user_agent();
  settings.trust_store = cfg.trust_store;
  settings.connect_to = cfg.connect_to;
  auto client = http::Client::build(std::move(settings));
  if (!client) {
    return from_state(cfg, data_dir, std::nullopt, nullptr, UpdatePolicy::Never,
                      Status::failed("Could not initialize the desktop updater."),
                      std::move(clock));
  }
  if (auto swept = sweep_staging(data_dir, {StagingSweepKind::Startup, {}}); !swept) {
    return from_state(cfg, data_dir, std::nullopt, nullptr, UpdatePolicy::Never,
                      Status::failed(swept.error()), std::move(clock));
  }
  auto policy = load_policy(data_dir);
  if (!policy) {
    // Unlike the failures above, this one keeps the release and the client, since only the saved
    // policy was unusable.
    return from_state(cfg, data_dir, std::move(release), std::move(*client), UpdatePolicy::Never,
                      Status::failed(policy.error()), std::move(clock));
  }
  return from_state(cfg, data_dir, std::move(release), std::move(*client), *policy, Status::idle(),
                    std::move(clock));
}

// Reads the published copy, so a caller does not wait while a commit holds the state lock during
// file work. A poisoned state is reported as a failure because its last copy no longer speaks for
// it.
Status Inner::published_status_now() const {
  if (state.is_poisoned()) return Status::failed("Updater state is unavailable.");
  std::lock_guard lock(published_mutex);
  return published_status;
}

UpdatePolicy Inner::published_policy_now() const {
  if (state.is_poisoned()) return UpdatePolicy::Never;
  std::lock_guard lock(published_mutex);
  return published_policy;
}

Status Handle::status() const {
  return inner_->published_status_now();
}

UpdatePolicy Handle::policy() const {
  return inner_->published_policy_now();
}

// Checks no generation: check uses it to report a bad URL before it has drawn a number.
void Handle::publish(Status status, std::uint8_t announce) const {
  auto guard = inner_->state.lock();
  if (!guard) return;
  (*guard)->status = std::move(status);
  inner_->send_status(**guard, announce);
}

void Handle::publish_if_current(std::uint64_t generation, Status status,
                                std::uint8_t announce) const {
  auto guard = inner_->state.lock();
  if (!guard) return;
  // The comparison is made under the state lock, which begin_check and begin_download hold while
  // drawing a number. No newer run can begin between this test and the write below.
  if (inner_->generation.load(std::memory_order_acquire) != generation) return;
  (*guard)->status = std::move(status);
  inner_->send_status(**guard, announce);
}

// --- The feed check ---

std::optional<Handle::Begun> Handle::begin_check(bool announce) const {
  auto guard = inner_->state.lock();
  if (!guard) return std::nullopt;
  State& s = **guard;
  // Announce stands for a check the user asked for. Under Manual an unannounced check is refused
  // and an announced one runs; Never refuses both. Restarting is left alone so that a check cannot
  // replace it.
  if (s.policy == UpdatePolicy::Never || (s.policy == UpdatePolicy::Manual && !announce) ||
      s.status.kind == Status::Kind::Restarting) {
    return std::nullopt;
  }
  // The counter is shared with downloads, so starting a check also cancels a download in progress.
  auto [generation, stop] = inner_->take_generation();
  s.status = Status::checking();
  inner_->send_status(s, 0);
  return Begun{generation, stop};
}

namespace {

// Stops a transfer when its generation is superseded or its response head is late.
struct TransferStop {
  std::stop_source source;
  // Set while the transfer runs and read by the watchdog task, hence atomic.
  std::atomic<bool> head_seen{false};
  // A late head and a superseded run both end the transfer as canceled; this flag lets the
  // download tell them apart.
  std::atomic<bool> head_late{false};
};

rt::Task<void> head_watchdog(std::shared_ptr<TransferStop> transfer, rt::Duration limit) {
  co_await rt::sleep(limit);
  if (!transfer->head_seen.load()) {
    // The flag is set before the stop, so whoever sees the transfer end can already read the
    // reason.
    transfer->head_late.store(true);
    transfer->source.request_stop();
  }
}

constexpr std::size_t kFeedLimit = 65'536;

struct FeedFetch {
  std::shared_ptr<const http::Client> client;
  std::string url;
  std::chrono::milliseconds total;
  std::stop_token generation;
  std::shared_ptr<TransferStop> transfer;

  std::expected<std::string, std::string> operator()() const {
    constexpr const char* kUnavailable = "The signed release feed is unavailable.";
    // A stop callback runs at once if its token has already been stopped, so a job superseded
    // before it began is cancelled as well.
    std::stop_callback superseded(generation, [t = transfer] { t->source.request_stop(); });
    // A quit ends it too: its head's watchdog, a task, has ended with the runtime's tasks.
    std::stop_callback quit(rt::shutdown_token(), [t = transfer] { t->source.request_stop(); });
    // The callback can only decline the body, so it leaves the reason here for the code after the
    // transfer.
    auto declared_too_large = std::make_shared<bool>(false);
    http::Request request;
    request.url = url;
    request.timeout = total;
    auto t = transfer;
    http::BodyDecision decide = [t, declared_too_large](const http::Head& head) {
      t->head_seen.store(true);
      if (head.status < 200 || head.status > 299) return http::BodyPolicy{};
      // A declared length of 70,000 is refused before any of the body is read. A response that
      // declares none is still held to the limit by the policy below.
      if (auto length = head.content_length(); length && *length > kFeedLimit) {
        *declared_too_large = true;
        return http::BodyPolicy{};
      }
      return http::BodyPolicy{.read = true, .limit = kFeedLimit};
    };
    auto answer = client->perform(request, decide, transfer->source.get_token());
    if (!answer) return std::unexpected(kUnavailable);
    // Tested before the body, which was declined in this case and would give a less exact reason.
    if (*declared_too_large) return std::unexpected("The release feed exceeded its size limit.");
    if (answer->head.status < 200 || answer->head.status > 299) {
      return std::unexpected(kUnavailable);
    }
    if (answer->body) return std::move(*answer->body);
    switch (answer->body.error()) {
      case http::BodyError::TooLarge:
        return std::unexpected("The release feed exceeded its size limit.");
      case http::BodyError::TimedOut:
        return std::unexpected("The signed release feed timed out.");
      case http::BodyError::Canceled:
        return std::unexpected("The update check was canceled.");
      default:
        return std::unexpected("The release feed was interrupted.");
    }
  }
};

struct StagedLookup {
  std::optional<StagedUpdate> candidate;
  fs::path staging_dir;
  VerifiedManifest manifest;
  std::optional<StagedUpdate> operator()() const {
    // The archive already on record is tried first. If it was deleted or altered, the directory is
    // searched for another file with the same contents. Both steps may hash whole archives, so
    // this runs as a blocking job.
    if (candidate && ready_bytes_match(*candidate)) return candidate;
    return find_staged_update(staging_dir, manifest);
  }
};

}  // namespace

// The result is false when no release is configured or when the outcome was committed. It is true
// when the check was refused, failed or was superseded.
rt::Task<bool> Handle::check(bool announce) const {
  if (!inner_->release) co_return false;
  const ReleaseConfig& release = *inner_->release;
  const std::uint8_t flag = announce ? 1 : 0;
  // An origin the build's rule refuses is not fetched from: the URL parser would take some of
  // them for another host than the one written (a host of numbers alone, such as "1.2.3").
  const std::string& origin = inner_->config.feed_origin;
  const bool origin_valid =
      release.allow_http && origin.starts_with("http://")
          ? valid_feed_origin("https://" + origin.substr(std::string_view("http://").size()))
          : valid_feed_origin(origin);
  if (!origin_valid || !valid_transport_url(release.feed_url, release.allow_http)) {
    publish(Status::failed("The update feed URL is invalid."), flag);
    co_return true;
  }
  auto begun = begin_check(announce);
  if (!begun) co_return true;
  const std::uint64_t generation = begun->generation;
  if (!inner_->client) co_return true;

  const Config& cfg = inner_->config;
  auto transfer = std::make_shared<TransferStop>();
  rt::TaskHandle watchdog = rt::spawn(
      head_watchdog(transfer, std::chrono::duration_cast<rt::Duration>(cfg.feed_head_timeout)));
  FeedFetch fetch{inner_->client, release.feed_url,
                  std::chrono::duration_cast<std::chrono::milliseconds>(cfg.feed_head_timeout +
                                                                        cfg.feed_body_timeout),
                  begun->stop, transfer};
  auto job = rt::blocking(std::move(fetch));
  std::expected<std::string, std::string> body = co_await std::move(job);
  // The transfer is over, so the timer has nothing left to guard.
  watchdog.abort();

  // A failed fetch is carried over as a failed verification, so both are reported in one place.
  std::expected<VerifiedManifest, std::string> verified =
      body ? verify_manifest(*body, release, inner_->now_ms())
           : std::expected<VerifiedManifest, std::string>(std::unexpected(body.error()));
  if (!verified) {
    publish_if_current(generation, Status::failed(verified.error()), flag);
    co_return true;
  }
  auto running = SemVer::parse(cfg.install.running_version);
  auto offered = SemVer::parse(verified->manifest.version);
  // Running 0.1.3 and offered 0.2.0 is newer; an equal version is not, nor is one where either
  // side fails to parse.
  const bool newer = running && offered && *offered > *running;
  if (!newer) {
    // Being up to date is committed too, because that step also records trust in the manifest and
    // clears an earlier offer.
    co_return commit_available(generation, *verified, Status::up_to_date(), flag, std::nullopt);
  }

  std::optional<StagedUpdate> candidate;
  {
    auto guard = inner_->state.lock();
    if (guard && (*guard)->staged) {
      const StagedUpdate& s = *(*guard)->staged;
      if (s.version == verified->manifest.version && s.bytes == verified->manifest.artifact_bytes &&
          s.sha256 == verified->artifact_sha256) {
        // Copied so that the lock can be released before the await; the lookup then works on its
        // own values.
        candidate = s;
      }
    }
  }
  StagedLookup lookup{candidate, inner_->data_dir / "updates", *verified};
  auto find = rt::blocking(std::move(lookup));
  auto looked_up = co_await rt::settled(std::move(find));
  // A lookup that did not complete counts as nothing found, so the release is offered for
  // download.
  std::optional<StagedUpdate> found = std::move(looked_up).value_or(std::nullopt);
  UpdatePolicy policy = UpdatePolicy::Never;
  {
    // Read again here because the policy may have changed while the check was waiting. If the
    // state cannot be locked, Never remains.
    auto guard = inner_->state.lock();
    if (guard) policy = (*guard)->policy;
  }
  // Under AskFirst the user must learn of the release even from a check that ran in the
  // background.
  const std::uint8_t available_flag = announce || policy == UpdatePolicy::AskFirst ? 1 : 0;
  co_return commit_available(generation, *verified, Status::available(verified->manifest.version),
                             available_flag, std::move(found));
}

bool Handle::commit_available(std::uint64_t generation, const VerifiedManifest& manifest,
                              Status status, std::uint8_t announce,
                              std::optional<StagedUpdate> staged) const {
  auto guard = inner_->state.lock();
  if (!guard) return true;
  // Tested before trust is recorded, so that a superseded check leaves no trace on disk.
  if (inner_->generation.load(std::memory_order_acquire) != generation) return true;
  State& s = **guard;
  if (auto trusted = accept_trust(inner_->data_dir, manifest); !trusted) {
    s.status = Status::failed(trusted.error());
    inner_->send_status(s, announce);
    return true;
  }
  if (staged) {
    // Only the path comes from the file that was found; address and expiry are taken from the
    // manifest just verified.
    s.staged = staged_update(manifest, staged->path);
    status = Status::downloaded(manifest.manifest.version);
  } else {
    s.staged.reset();
  }
  // A manifest is kept only while there is something to fetch, and begin_download refuses without
  // one.
  if (status.kind == Status::Kind::Available) {
    s.available = manifest;
  } else {
    s.available.reset();
  }
  s.status = std::move(status);
  inner_->send_status(s, announce);
  return false;
}

// --- The download ---

std::optional<Handle::BegunDownload> Handle::begin_download(bool announce) const {
  auto guard = inner_->state.lock();
  if (!guard) return std::nullopt;
  State& s = **guard;
  // Automatic may start unasked; Manual and AskFirst need an announced request.
  if (s.policy == UpdatePolicy::Never || (s.policy != UpdatePolicy::Automatic && !announce) ||
      !s.available) {
    return std::nullopt;
  }
  // Copied because a later check may clear or replace the offer while this download is still
  // running.
  VerifiedManifest manifest = *s.available;
  auto [generation, stop] = inner_->take_generation();
  s.status = Status::downloading(manifest.manifest.version, 0);
  inner_->send_status(s, 0);
  return BegunDownload{generation, stop, std::move(manifest)};
}

// The error doubles as a cancel signal: the sink passes it on by returning false, which ends the
// transfer.
std::expected<void, std::string> Handle::publish_download_progress(std::uint64_t generation,
                                                                   const std::string& version,
                                                                   std::uint8_t percent) const {
  auto guard = inner_->state.lock();
  if (!guard) return std::unexpected("Updater state is unavailable.");
  if (inner_->generation.load(std::memory_order_acquire) != generation) {
    return std::unexpected("The update download was canceled.");
  }
  (*guard)->status = Status::downloading(version, percent);
  inner_->send_status(**guard, 0);
  return {};
}

namespace {

// Holds its inputs by value, including a handle that keeps the shared state alive, because it runs
// on another thread.
struct DownloadJob {
  Handle handle;
  std::uint64_t generation;
  std::stop_token superseded_token;
  std::shared_ptr<TransferStop> transfer;
  VerifiedManifest verified;
  std::string unique;
  std::chrono::seconds stall;

  std::expected<fs::path, std::string> operator()() const {
    const Manifest& m = verified.manifest;
    const fs::path staging = handle.data_dir() / "updates";
    const fs::path partial = staging / partial_name(m.sequence, unique);
    std::stop_callback superseded(superseded_token, [t = transfer] { t->source.request_stop(); });
    // A quit ends it too: its head's watchdog, a task, has ended with the runtime's tasks.
    std::stop_callback quit(rt::shutdown_token(), [t = transfer] { t->source.request_stop(); });

    // Filled on the transfer's thread, read here after it ended.
    struct Progress {
      std::optional<std::string> error;
      common::files::UniqueFd fd;
      bool created = false;
      std::uint64_t total = 0;
      std::uint8_t percent = 0;
      common::Sha256 hasher;
    };
    auto p = std::make_shared<Progress>();
    const std::uint64_t max_bytes = handle.inner().release->max_artifact_bytes;
    auto t = transfer;
    http::BodyDecision decide = [&, p, t](const http::Head& head) -> http::BodyPolicy {
      t->head_seen.store(true);
      if (head.status < 200 || head.status > 299) {
        p->error = "The update artifact is unavailable.";
        return {};
      }
      // A declared length must be exact. A missing one is accepted, since the sink counts the
      // bytes anyway.
      if (auto length = head.content_length(); length && *length != m.artifact_bytes) {
        p->error = "The update artifact length does not match its signed manifest.";
        return {};
      }
      // Directory and file are made only after an acceptable head, so a refused response leaves
      // nothing to clean up.
      if (auto ok = ensure_private_directory(staging); !ok) {
        p->error = ok.error();
        return {};
      }
      auto fd = create_private_file(partial);
      if (!fd) {
        p->error = "The update artifact could not be staged.";
        return {};
      }
      p->fd = std::move(*fd);
      // Marks the partial as made by this job; without it, fail would delete a file that was there
      // before.
      p->created = true;
      // The transfer's own limit is lifted because the sink enforces the signed size and reports
      // it in its own words.
      http::BodyPolicy policy{.read = true, .limit = SIZE_MAX};
      policy.sink = [&, p](std::string_view chunk) {
        std::uint64_t sum = 0;
        // Judged before the chunk is hashed or written. With 900 of 1,000 bytes received, a chunk
        // of 200 would make 1,100 and is refused whole.
        if (__builtin_add_overflow(p->total, chunk.size(), &sum) || sum > m.artifact_bytes ||
            sum > max_bytes) {
          p->error = "The update artifact exceeded its signed size.";
          return false;
        }
        p->total = sum;
        p->hasher.update(chunk);
        if (!common::files::write_all(p->fd.get(), chunk, partial)) {
          p->error = "The update artifact could not be staged.";
          return false;
        }
        // The wide type keeps the multiplication from overflowing. The sum never exceeds the
        // signed size, so the result is 0 to 100, and download has already refused a size of zero.
        // For example, 1,500 of 4,000 bytes gives 37.
        const auto percent =
            static_cast<std::uint8_t>(static_cast<unsigned __int128>(sum) * 100 / m.artifact_bytes);
        // Publishing on a change of percent, not per chunk, keeps the lock and the event channel
        // quiet.
        if (percent != p->percent) {
          p->percent = percent;
          if (auto ok = handle.publish_download_progress(generation, m.version, percent); !ok) {
            p->error = ok.error();
            return false;
          }
        }
        return true;
      };
      return policy;
    };

    http::Request request;
    request.url = m.artifact_url;
    request.timeout = std::chrono::milliseconds(0);
    request.stall_timeout = stall;
    auto answer = handle.inner().client->perform(request, decide, transfer->source.get_token());

    auto fail = [&](std::string text) -> std::expected<fs::path, std::string> {
      // The descriptor is closed before the file is removed.
      p->fd.reset();
      if (p->created) remove_regular_file(partial);
      return std::unexpected(std::move(text));
    };
    // Comes first because a callback that refuses also ends the transfer, whose own error would
    // hide the real reason.
    if (p->error) return fail(*p->error);
    if (!answer) {
      // A cancel caused by the watchdog is reported as an unavailable artifact, not as something
      // the user or a newer run did.
      if (answer.error().kind == http::SendError::Canceled && !transfer->head_late.load()) {
        return fail("The update download was canceled.");
      }
      return fail("The update artifact is unavailable.");
    }
    if (!answer->body) {
      switch (answer->body.error()) {
        case http::BodyError::TimedOut:
          return fail("The update download stopped making progress.");
        case http::BodyError::Canceled:
          return fail("The update download was canceled.");
        default:
          return fail("The update download was interrupted.");
      }
    }
    // The sink stops a body that is too long; this catches one that ended early or has different
    // contents.
    if (p->total != m.artifact_bytes || p->hasher.finish() != verified.artifact_sha256) {
      return fail("The update artifact failed signed length or digest verification.");
    }
    // Contents are flushed before the rename, so that the final name does not reach the disk ahead
    // of the data.
    if (::fsync(p->fd.get()) != 0) return fail("The staged update could not be flushed.");
    p->fd.reset();
    auto final_path = finalize_staged_installer(staging, partial, m, unique);
    if (!final_path) return fail(final_path.error());
    return *final_path;
  }
};

}  // namespace

// False means that the archive is staged and committed. True covers the rest: refused, failed,
// superseded or not configured.
rt::Task<bool> Handle::download(bool announce) const {
  if (!inner_->release) co_return true;
  auto begun = begin_download(announce);
  if (!begun) co_return true;
  const std::uint64_t generation = begun->generation;
  const std::uint8_t flag = announce ? 1 : 0;
  const Manifest& m = begun->manifest.manifest;
  // Refusing zero here is also what makes the division in the progress calculation valid.
  if (m.artifact_bytes == 0 || m.artifact_bytes > inner_->release->max_artifact_bytes) {
    publish_if_current(generation,
                       Status::failed("The update artifact size is outside the configured limit."),
                       flag);
    co_return true;
  }
  if (!valid_transport_url(m.artifact_url, inner_->release->allow_http)) {
    publish_if_current(generation, Status::failed("The signed artifact URL is invalid."), flag);
    co_return true;
  }
  if (!inner_->client) {
    publish_if_current(generation, Status::failed("The updater transport is unavailable."), flag);
    co_return true;
  }
  const Config& cfg = inner_->config;
  // Process, time and generation together keep names apart between runs. Process 812 at time 5000
  // with generation 3 gives "812-5000-3".
  const std::string unique = std::to_string(::getpid()) + "-" + std::to_string(inner_->now_ms()) +
                             "-" + std::to_string(generation);
  auto transfer = std::make_shared<TransferStop>();
  rt::TaskHandle watchdog = rt::spawn(
      head_watchdog(transfer, std::chrono::duration_cast<rt::Duration>(cfg.download_head_timeout)));
  DownloadJob work{*this,
                   generation,
                   begun->stop,
                   transfer,
                   begun->manifest,
                   unique,
                   cfg.download_stall_timeout};
  auto job = rt::blocking(std::move(work));
  std::expected<fs::path, std::string> staged_path = co_await std::move(job);
  watchdog.abort();
  if (!staged_path) {
    publish_if_current(generation, Status::failed(staged_path.error()), flag);
    co_return true;
  }
  co_return commit_staged(generation, staged_update(begun->manifest, *staged_path));
}

bool Handle::commit_staged(std::uint64_t generation, const StagedUpdate& staged) const {
  auto guard = inner_->state.lock();
  if (!guard) return true;
  // The archive already has its final name by now, so a superseded download must delete it itself.
  if (inner_->generation.load(std::memory_order_acquire) != generation) {
    (void)remove_staged_installer(staged.path);
    return true;
  }
  State& s = **guard;
  s.staged = staged;
  s.available.reset();
  s.status = Status::downloaded(staged.version);
  // The sweep runs under the state lock and names the new archive, so that it stays even if two
  // others carry later times.
  if (auto swept = sweep_staging(inner_->data_dir, {StagingSweepKind::KeepStaged, staged.path});
      !swept) {
    // The archive stays on record, but Failed is not a status from which an installation can
    // begin.
    s.status = Status::failed(swept.error());
    inner_->send_status(s, 1);
    return true;
  }
  inner_->send_status(s, 1);
  return false;
}

// --- Install attempts ---

InstallAttempt::InstallAttempt(InstallAttempt&& other) noexcept
    : staged_(std::move(other.staged_)),
      handle_(other.handle_),
      generation_(other.generation_),
      automatic_(other.automatic_),
      owner_(std::exchange(other.owner_, false)) {}

InstallAttempt::~InstallAttempt() {
  // Moving an attempt hands this duty to the new object and clears it in the old one, so the
  // installing flag is released once, by the last owner.
  if (owner_) handle_.inner().installing.store(false, std::memory_order_seq_cst);
}

void InstallAttempt::fail(std::string message) const {
  // Tied to the attempt's generation, so an attempt that has been overtaken cannot overwrite a
  // newer status.
  handle_.publish_if_current(generation_, Status::failed(std::move(message)), 1);
}

void InstallAttempt::defer() const {
  // Sent silently, unlike a failure: the displays change but no notice is raised.
  handle_.publish_if_current(generation_, Status::deferred(staged_.version), 0);
}

}  // namespace corvane::updates
