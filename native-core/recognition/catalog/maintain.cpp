/*
 * Downloads the catalogue document and runs the long-lived task that keeps the installed index and
 * the stored copy current. The task loads the stored copy and installs its index, then loops: it
 * sleeps while the copy it knows is fresh, and otherwise sends a conditional request and either
 * confirms that copy or saves and installs a new document. Blocking work runs as pool jobs whose
 * failures come back as values, so the loop survives them. What the task remembers of tag and
 * check time moves on only after the database accepted the change, so a failed attempt is repeated
 * sooner.
 */
#include "native-core/recognition/catalog/maintain.hpp"

#include <exception>

#include "native-core/backend/http.hpp"
#include "native-core/backend/operations.hpp"
#include "native-core/recognition/catalog/store.hpp"
#include "platform/common/heap.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/settled.hpp"

namespace corvane::game_catalog {

namespace rt = runtime;

namespace {

constexpr char kStorageTaskFailed[] = "Catalog storage task failed.";

using LoadResult = std::expected<std::optional<Saved>, std::string>;
using StoreResult = std::expected<void, std::string>;
// A download read straight into its index (nothing when the document cannot be used), with the
// document kept to be saved as received.
struct Read {
  Received document;
  // Empty for a document that parses but gives no usable index; the task then neither saves nor
  // installs it.
  std::optional<Index> index;
};
using FetchResult = std::expected<std::variant<NotModified, Read>, std::string>;

// The copy last loaded, confirmed or saved by the task.
struct Known {
  std::optional<std::string> etag;
  uint64_t checked_at_ms = 0;
};

// Runs a call on the blocking pool; a job that ends abnormally fails with `failure` like any
// other failure, while an abort of the task itself goes on unwinding.
template <class F>
rt::Task<std::invoke_result_t<F&>> on_blocking_pool(F f, const char* failure = kStorageTaskFailed) {
  using R = std::invoke_result_t<F&>;
  // Still empty after the try block when the job ended abnormally; `failure` then becomes the
  // error, so callers handle one kind of result.
  std::optional<R> result;
  try {
    rt::Task<R> job = rt::blocking(std::move(f));
    result.emplace(co_await std::move(job));
  } catch (const std::exception& e) {
    if (rt::is_abort(e)) throw;
  } catch (...) {
  }
  if (!result) result.emplace(std::unexpected(std::string(failure)));
  co_return std::move(*result);
}

// Looks at the outer expected alone: a load that works but finds no stored copy still counts as a
// success.
operations::Outcome outcome(const auto& result) {
  return result ? operations::Outcome::Success : operations::Outcome::Failure;
}

std::expected<void, std::string> as_status(const auto& result) {
  if (result) return {};
  return std::unexpected(result.error());
}

// Reading a catalogue, from the disk or from the network, passes through many megabytes that its
// index does not keep: once they are freed, the heap gives them back to the system instead of
// holding them while the companion sits idle.
rt::Task<void> release_reading_memory() {
  rt::Task<void> job = rt::blocking([] { common::release_free_heap(); });
  co_await rt::settled(std::move(job));
}

}  // namespace

// Sorts the exchange into three results: NotModified for 304, the unread document for 200, and an
// error text for everything else. Any other status, a redirect included, is reported by its
// number.
std::expected<std::variant<NotModified, Received>, std::string> fetch_document(
    const http::Client* client, const std::optional<std::string>& etag, std::stop_token stop) {
  if (!client) return std::unexpected("Catalog client unavailable.");
  http::Request request{.method = "GET", .url = client->origin() + std::string(kCatalogPath)};
  request.headers = {{"Accept", "application/json"}, {"Origin", "rid.eradovaruriror.ozodizu:/"}};
  // The tag comes back from the database; it goes into a header only while it is still plain text.
  if (etag && http::visible_ascii(*etag)) request.headers.push_back({"If-None-Match", *etag});
  auto response = client->perform(
      request,
      [](const http::Head& head) {
        // The body is wanted for status 200 alone, and a longer one than kMaxDocumentBytes ends as
        // BodyError::TooLarge below.
        return http::BodyPolicy{head.status == 200, kMaxDocumentBytes};
      },
      stop);
  if (!response) return std::unexpected("Catalog unreachable.");
  const uint16_t status = response->head.status;
  if (status == 304) return NotModified{};
  if (status != 200)
    return std::unexpected("Catalog returned HTTP " + std::to_string(status) + ".");
  std::optional<std::string> tag;
  // A tag that is not plain text is dropped but the document is still accepted; the cost is that
  // the next request is unconditional and brings the whole document again.
  if (const auto header = response->head.find("ETag"); header && http::visible_ascii(*header)) {
    tag = std::string(*header);
  }
  if (!response->body) {
    if (response->body.error() == http::BodyError::TooLarge) {
      return std::unexpected("Catalog exceeded the size limit.");
    }
    return std::unexpected("Catalog download failed.");
  }
  return Received{std::move(*response->body), std::move(tag)};
}

// Adds parse_payload to fetch_document, so a complete but malformed document fails here. The task
// below does not go this way: it reads the JSON straight into an Index, without a Payload in
// between.
std::expected<Fetched, std::string> fetch(const http::Client* client,
                                          const std::optional<std::string>& etag,
                                          std::stop_token stop) {
  auto fetched = fetch_document(client, etag, stop);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  if (std::holds_alternative<NotModified>(*fetched)) return NotModified{};
  auto& received = std::get<Received>(*fetched);
  auto payload = parse_payload(received.json);
  if (!payload) return std::unexpected(std::move(payload.error()));
  return Downloaded{std::move(*payload), std::move(received.etag)};
}

rt::Task<void> maintain(std::shared_ptr<Catalog> catalog, std::filesystem::path path,
                        bool network) {
  return maintain(std::move(catalog), std::move(path), network, http::catalog(),
                  common::shared_system_clock(), kFirstCheckAfter);
}

// Each pass of the loop takes one wall-clock reading and uses it both to judge freshness and as
// the check time it stores, so time spent downloading counts towards the copy's age.
rt::Task<void> maintain(std::shared_ptr<Catalog> catalog, std::filesystem::path path, bool network,
                        std::shared_ptr<const http::Client> client,
                        std::shared_ptr<const common::Clock> clock,
                        std::chrono::milliseconds first_check_after) {
  std::optional<Known> known;
  bool read_stored = false;
  {
    operations::Observation observation(operations::Operation::CatalogLoad);
    rt::Task<LoadResult> load = on_blocking_pool([path] { return load_inner(path); });
    LoadResult loaded = co_await std::move(load);
    observation.finish(outcome(loaded));
    catalog->report_storage(as_status(loaded));
    if (loaded && *loaded) {
      read_stored = true;
      // A stored document that yields no index leaves `known` empty. Its tag must not be sent: a
      // 304 would then confirm a copy that cannot be installed.
      if (auto index = Index::build((**loaded).payload)) {
        catalog->install(std::move(*index));
        known = Known{(**loaded).etag, (**loaded).checked_at_ms};
      }
    }
  }
  // The loaded payload went out of scope with the block above, so its memory is already free when
  // the heap is asked to give it back.
  if (read_stored) {
    rt::Task<void> release = release_reading_memory();
    co_await std::move(release);
  }
  if (!network) co_return;
  if (first_check_after.count() > 0) {
    rt::Task<void> settle = rt::sleep(first_check_after);
    co_await std::move(settle);
  }

  for (;;) {
    const uint64_t now = clock->wall_ms();
    // A check time ahead of the clock counts as age 0, since the unsigned subtraction would
    // otherwise wrap to a huge age. After 19 hours the age is 68,400,000 ms, below 72,000,000, and
    // the task sleeps another hour; at exactly 20 hours it goes on to the request.
    if (known && (now > known->checked_at_ms ? now - known->checked_at_ms : 0) < kFreshnessMs) {
      rt::Task<void> pause = rt::sleep(kWakeInterval);
      co_await std::move(pause);
      continue;
    }
    operations::Observation refresh(operations::Operation::CatalogRefresh);
    bool succeeded = false;
    // Kept for the whole attempt, so that a 304 is recorded with the very tag it answered.
    const std::optional<std::string> sent = known ? known->etag : std::nullopt;
    // Set outside the inner block, because the memory is released only after that block has
    // destroyed the download. A 304 or a failed download leaves it false.
    bool read_download = false;
    {
      rt::Task<FetchResult> download = on_blocking_pool(
          [client, sent]() -> FetchResult {
            // A network that does not answer holds the download until its time-out, past any
            // quit: the runtime's shut-down stops it.
            auto got = fetch_document(client.get(), sent, rt::shutdown_token());
            if (!got) return std::unexpected(std::move(got.error()));
            if (std::holds_alternative<NotModified>(*got)) return NotModified{};
            auto& received = std::get<Received>(*got);
            auto index = Index::read(received.json);
            if (!index) return std::unexpected(std::move(index.error()));
            return Read{std::move(received), std::move(*index)};
          },
          "Catalog download failed.");
      FetchResult fetched = co_await std::move(download);
      if (fetched && std::holds_alternative<NotModified>(*fetched)) {
        operations::Observation persist(operations::Operation::CatalogPersist);
        // Moves only the stored check time. If that fails, `known` keeps its old time, the copy
        // stays due and the next pass asks again with the same tag.
        rt::Task<StoreResult> confirm =
            on_blocking_pool([path, now] { return checked_inner(path, now); });
        StoreResult checked = co_await std::move(confirm);
        persist.finish(outcome(checked));
        catalog->report_storage(checked);
        if (checked) {
          known = Known{sent, now};
          succeeded = true;
        }
      } else if (fetched) {
        read_download = true;
        auto& read = std::get<Read>(*fetched);
        if (read.index) {
          // Copied because it is needed twice, by the save job and by `known` afterwards, while
          // the much larger JSON text is moved into the job.
          const std::optional<std::string> etag = read.document.etag;
          operations::Observation persist(operations::Operation::CatalogPersist);
          rt::Task<StoreResult> save =
              on_blocking_pool([path, json = std::move(read.document.json), etag, now] {
                return save_document(path, json, etag, now);
              });
          StoreResult saved = co_await std::move(save);
          persist.finish(outcome(saved));
          catalog->report_storage(saved);
          // Recognition uses the newest catalogue even when the disk copy could not be replaced.
          catalog->install(std::move(*read.index));
          if (saved) {
            known = Known{etag, now};
            succeeded = true;
          }
        }
      }
    }
    // Success means the server answered and the database took the result; a new index installed
    // without being saved still counts as a failure.
    refresh.finish(succeeded ? operations::Outcome::Success : operations::Outcome::Failure);
    if (read_download) {
      rt::Task<void> release = release_reading_memory();
      co_await std::move(release);
    }
    // After a failure `known` is unchanged, so it is still empty or out of date and the next pass,
    // 15 minutes later, sends a request straight away. After a success the hourly wakes only
    // compare times until the copy is due.
    rt::Task<void> pause = rt::sleep(succeeded ? kWakeInterval : kRetryInterval);
    co_await std::move(pause);
  }
}

}  // namespace corvane::game_catalog
