/*
 * Gives running programs a readable title, looked up by process name. A lookup answers from a
 * cache of distinctive names first, then from a memo tied to running processes, and only then
 * reads the whole process table and asks the catalogue, the launcher libraries and the program's
 * metadata; a name without any of these gets a tidied form of itself. Both stores are shared
 * between threads behind their own locks. The memo's lock may be held while the cache's is taken,
 * never the other way round.
 */
#include "native-core/recognition/metadata/app_presentation.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>

#include "native-core/recognition/catalog/catalog.hpp"
#include "native-core/recognition/launchers/launcher_libraries.hpp"
#include "platform/common/lock.hpp"
#include "platform/common/unicode.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/settled.hpp"

namespace corvane::app_presentation {
namespace {

namespace uni = common::unicode;

// Counts valid names only; valid names after the 64th are dropped without an entry in the result.
constexpr std::size_t kMaxNames = 64;
// Bounds the cache and the memo separately. Neither evicts to make room: when one is full, new
// names are simply worked out again on each lookup.
constexpr std::size_t kCacheCapacity = 256;
// Entries must be in lower case, since they are compared whole with lower-cased text: "Game" is
// generic, "Game Two" is not.
constexpr std::array<std::string_view, 11> kGeneric{"game",
                                                    "unity",
                                                    "client",
                                                    "launcher",
                                                    "unrealgame",
                                                    "unreal game",
                                                    "application",
                                                    "game client",
                                                    "unity player",
                                                    "unreal engine",
                                                    "bootstrappackagedgame"};

// The caches below are never destroyed: a recognition job that a quit left running may still
// use them while the process exits.
common::PoisonableMutex<std::map<std::string, Presentation>>& cache() {
  static auto& instance = *new common::PoisonableMutex<std::map<std::string, Presentation>>;
  return instance;
}

// Names whose presentation is not kept in the cache above (it fell back to the name, or names a
// loader that many programs share), each with its presentation and the process it was made from
// (none when no process had the name). It holds while that process runs and no process with the
// name has started since, which the pids listed last time tell without reading every process.
struct Remembered {
  std::optional<std::uint32_t> pid;
  // Tells the remembered process from a later one that was given the same pid.
  std::uint64_t start_time_ms = 0;
  Presentation presentation;
};
// Both members change under one lock because the names are only valid relative to `pids`: a
// process missing from that list counts as newly started.
struct Uncached {
  std::map<std::string, Remembered, std::less<>> names;
  std::vector<std::uint32_t> pids;  // as listed last time, ascending
};

common::PoisonableMutex<Uncached>& uncached() {
  static auto& instance = *new common::PoisonableMutex<Uncached>;
  return instance;
}

// A poisoned mutex still hands over its guard through the error, so a job that failed while
// holding the lock does not disable lookups for good.
template <class T>
auto lock_even_poisoned(common::PoisonableMutex<T>& mutex) {
  auto locked = mutex.lock();
  return locked ? std::move(*locked) : std::move(locked.error()).into_guard();
}

// Forgets what is remembered of names that a process started since the last listing carries.
void forget_started(Uncached& memo, const std::vector<std::uint32_t>& pids,
                    const std::function<std::optional<std::string>(std::uint32_t)>& name_of) {
  std::vector<std::uint32_t> started;
  // Both lists must be in ascending order, or started processes would be missed. With 10, 20
  // listed before and 10, 20, 30 now, only 30 is asked for its name.
  std::set_difference(pids.begin(), pids.end(), memo.pids.begin(), memo.pids.end(),
                      std::back_inserter(started));
  for (const auto pid : started) {
    if (memo.names.empty()) break;
    if (auto name = name_of(pid)) memo.names.erase(*name);
  }
  memo.pids = pids;
}

// Call this after forget_started with the same `pids`: an entry without a pid is accepted at once,
// on the ground that a process starting under its name would already have erased it.
bool still_holds(desktop::ProcessTable& table, const std::vector<std::uint32_t>& pids,
                 std::string_view name, const Remembered& remembered) {
  if (!remembered.pid) return true;
  if (!std::binary_search(pids.begin(), pids.end(), *remembered.pid)) return false;
  const auto process = table.process(*remembered.pid);
  // A pid reused between two listings appears in both and so does not count as started; the start
  // time and the name catch that case.
  return process && process->start_time_ms == remembered.start_time_ms &&
         uni::lossy_utf8(process->name) == name;
}

bool trim_char(char32_t c) {
  return c == ' ' || c == '-' || c == '_' || uni::is_white_space(c);
}

// Removes each match and puts nothing in its place. `what` must not be empty, since an empty match
// would be found at the same position forever.
std::string replace_all(std::string text, std::string_view what) {
  for (std::size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos)) {
    text.erase(pos, what.size());
  }
  return text;
}

// Accepts bare names only: control characters, path separators and colons are refused. The limit
// of 260 is in bytes, so names outside ASCII reach it with fewer characters.
bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 260) return false;
  for (char32_t c : uni::to_scalars(name)) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == '/' || c == ':' || c == '\\') return false;
  }
  return true;
}

// These three tests settle ASCII directly and ask the Unicode tables only from 0x80 up.
bool upper(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 0x80 && uni::is_uppercase(c));
}
bool lower(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 0x80 && uni::is_lowercase(c));
}
bool digit(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 0x80 && uni::is_numeric(c));
}

}  // namespace

std::string clean(std::string_view text) {
  std::string out(text);
  for (std::string_view mark : {"™", "®", "©", "(TM)", "(tm)", "(R)", "(r)"}) {
    out = replace_all(std::move(out), mark);
  }
  // Collapsing comes last because removing a mark can leave two spaces together: "Foo ™ Bar" ends
  // as "Foo Bar".
  return uni::collapse_white_space(out);
}

// Strips the extension, at most one build suffix, and then separators at both ends:
// "Foo-Win64-Shipping.exe" gives "Foo". The extension matches in any case, the build suffixes only
// as written.
std::string executable_stem(std::string_view name) {
  std::string_view s = name;
  std::string lowered = uni::to_lower(s);
  if (lowered.ends_with(".exe") && s.size() >= 4) s.remove_suffix(4);
  // The longest suffix has to come before "-Shipping", which would otherwise match first and leave
  // "Foo-Win64". A suffix that makes up the whole name is kept.
  for (std::string_view suffix : {"-Win64-Shipping", "-Shipping", "-Win64", "_x64"}) {
    if (s.ends_with(suffix) && suffix.size() < s.size()) {
      s.remove_suffix(suffix.size());
      break;
    }
  }
  std::u32string chars = uni::to_scalars(s);
  std::size_t begin = 0, end = chars.size();
  while (begin < end && trim_char(chars[begin])) ++begin;
  while (end > begin && trim_char(chars[end - 1])) --end;
  // Nothing but separators was left, as with ".exe" alone, so the full name is returned instead of
  // an empty one.
  if (begin == end) return std::string(name);
  return uni::from_scalars(std::u32string_view(chars).substr(begin, end - begin));
}

// Text of at most one byte is also generic, so empty strings need no check of their own in the
// callers.
bool generic(std::string_view text) {
  if (text.size() <= 1) return true;
  std::string lowered = uni::to_lower(text);
  for (auto g : kGeneric) {
    if (lowered == g) return true;
  }
  return false;
}

// Works in two steps: a trailing "Client" is dropped or set apart, then a title without white
// space is split at its capitals. Text that already contains white space skips the second step.
std::string tidy(std::string_view input, const std::optional<std::string>& publisher) {
  std::string text(input);
  if (text.size() >= 6 && text.ends_with("Client")) {
    std::string_view base(text);
    base.remove_suffix(6);
    while (!base.empty() && (base.back() == ' ' || base.back() == '-' || base.back() == '_')) {
      base.remove_suffix(1);
    }
    // A base that is too short or generic keeps its "Client", so "GameClient" does not shrink to
    // "Game".
    if (uni::scalar_count(base) >= 3 && !generic(base)) {
      // When the publisher's name starts with the base, the base alone would read as the company,
      // so the word stays: "AcmeClient" from "Acme Games" gives "Acme Client", from another
      // publisher "Acme".
      bool branded = publisher && !publisher->empty() &&
                     uni::to_lower(*publisher).starts_with(uni::to_lower(base));
      text = std::string(base) + (branded ? " Client" : "");
    }
  }
  std::u32string chars = uni::to_scalars(text);
  if (std::any_of(chars.begin(), chars.end(), [](char32_t c) { return uni::is_white_space(c); })) {
    return text;
  }
  std::vector<std::size_t> boundaries;
  for (std::size_t i = 1; i < chars.size(); ++i) {
    if (!upper(chars[i])) continue;
    char32_t prev = chars[i - 1];
    // A word starts at a capital after a lower-case letter or digit, and at the last capital of a
    // run when a lower-case letter follows. "MyHTTPServer" has boundaries at 2 and 6 and becomes
    // "My HTTP Server".
    if (lower(prev) || digit(prev) ||
        (upper(prev) && i + 1 < chars.size() && lower(chars[i + 1]))) {
      boundaries.push_back(i);
    }
  }
  // A single boundary is taken as part of the name's spelling: "OpenWorld" stays as it is.
  if (boundaries.size() < 2) return text;
  std::u32string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (next < boundaries.size() && boundaries[next] == i) {
      out += U' ';
      ++next;
    }
    out += chars[i];
  }
  return uni::from_scalars(out);
}

// Prefers the product name, without a leading publisher, and uses the executable's stem when the
// product is absent or generic. Publisher "Acme" and product "Acme - Star Fort" give "Star Fort".
std::string display_name(const std::optional<std::string>& product,
                         const std::optional<std::string>& publisher, std::string_view name) {
  if (product) {
    std::string p = clean(*product);
    if (publisher) {
      std::string q = clean(*publisher);
      // The prefix is compared in lower case but cut by the publisher's original byte length, so
      // the cut must not fall inside a multi-byte character of the product.
      bool boundary =
          q.size() <= p.size() &&
          (q.size() == p.size() || (static_cast<unsigned char>(p[q.size()]) & 0xC0) != 0x80);
      if (!q.empty() && boundary && uni::to_lower(p).starts_with(uni::to_lower(q))) {
        std::string_view rest = std::string_view(p).substr(q.size());
        while (!rest.empty() &&
               (rest.front() == ' ' || rest.front() == '-' || rest.front() == ':')) {
          rest.remove_prefix(1);
        }
        rest = uni::trim(rest);
        // Keeps the publisher when the remainder says too little: "Acme Launcher" stays whole
        // because "Launcher" is generic.
        if (!rest.empty() && !generic(rest)) p = std::string(rest);
      }
    }
    if (!generic(p)) return tidy(p, publisher);
  }
  return tidy(executable_stem(name), publisher);
}

// The title the launcher library that installed an executable gives it: Steam's or Epic's.
std::optional<Titled> launcher_title(const launcher_libraries::Libraries& libraries,
                                     const std::filesystem::path& executable) {
  auto evidence = libraries.evidence(executable);
  if (!evidence || !evidence->title) return std::nullopt;
  // The label's prefix selects the source. Evidence with another label yields nothing, and
  // titled_path then goes on to the metadata.
  std::string_view label = evidence->label;
  if (label.starts_with("Steam")) return Titled{*evidence->title, session_core::TitleSource::Steam};
  if (label.starts_with("Epic")) return Titled{*evidence->title, session_core::TitleSource::Epic};
  return std::nullopt;
}

// Being neither resolved nor distinctive, this result can enter the memo but not the cache.
Presentation fallback(std::string_view name) {
  return Presentation{std::string(name), tidy(executable_stem(name), std::nullopt), false, false};
}

std::optional<Titled> titled_path(const application_metadata::Sources& sources,
                                  const application_metadata::Program& program,
                                  std::string_view name,
                                  const launcher_libraries::Libraries* libraries) {
  auto metadata = application_metadata::process_metadata(sources, program, libraries);
  if (!metadata) return std::nullopt;
  auto match = application_metadata::catalog_match(sources, program);
  // A match of another kind does not end the search; the launcher and the metadata still get their
  // turn.
  if (match && match->kind == game_catalog::Kind::Game) {
    return Titled{match->title, session_core::TitleSource::Catalog};
  }
  if (libraries) {
    if (auto launcher = launcher_title(*libraries, program.executable)) return launcher;
  }
  // A Wine loader's name stands for any Windows program: the program's own name is used.
  std::string own_name = program.windows_path ? metadata->executable : std::string(name);
  return Titled{display_name(metadata->product, metadata->publisher, own_name),
                session_core::TitleSource::Metadata};
}

// Name and start time must both match the process now under `pid`, so a reused pid gives nothing
// instead of another program's title.
std::optional<Titled> title_for_process(const application_metadata::Sources& sources,
                                        std::uint32_t pid, std::string_view name,
                                        std::uint64_t start_time,
                                        const launcher_libraries::Libraries* libraries) {
  auto table = sources.process_table();
  if (!table) return std::nullopt;
  auto process = (*table)->process(pid);
  if (!process || uni::lossy_utf8(process->name) != name || process->start_time_ms != start_time) {
    return std::nullopt;
  }
  auto program = application_metadata::program_of(sources, **table, *process);
  if (!program) return std::nullopt;
  return titled_path(sources, *program, name, libraries);
}

// Cached names come first in the result and the others after them, each group in request order.
// Callers must therefore match entries by `name`, not by position; an invalid name has no entry,
// and a repeated one has several.
std::vector<Presentation> lookup(const application_metadata::Sources& sources,
                                 const std::vector<std::string>& names,
                                 const launcher_libraries::Libraries* libraries) {
  std::vector<std::string> kept;
  for (const auto& n : names) {
    if (kept.size() == kMaxNames) break;
    if (valid_name(n)) kept.push_back(n);
  }
  std::vector<Presentation> result;
  std::vector<std::string> misses;
  {
    // Held for this block only. It must be released before the memo is locked, because the end of
    // this function takes the two locks in the opposite order.
    auto guard = lock_even_poisoned(cache());
    for (const auto& n : kept) {
      if (auto it = guard->find(n); it != guard->end()) {
        result.push_back(it->second);
      } else {
        misses.push_back(n);
      }
    }
  }
  if (misses.empty()) return result;
  auto table = sources.process_table();
  if (!table) {
    for (const auto& m : misses) result.push_back(fallback(m));
    return result;
  }
  // While the launcher index is still being crawled a title may yet change to Steam's or
  // Epic's: nothing is kept until the crawl is complete.
  const bool complete = !libraries || (libraries->queued() == 0 && libraries->appinfo_done());
  // Held to the end of the function, process reads included, so concurrent lookups with misses run
  // one after another and see a consistent list of pids.
  auto memo = lock_even_poisoned(uncached());
  std::map<std::string, Presentation, std::less<>> fresh;
  std::vector<std::string> unknown;
  // If no miss is remembered, listing the pids would gain nothing, and the full read below follows
  // directly.
  const bool remembered = std::any_of(misses.begin(), misses.end(),
                                      [&](const auto& m) { return memo->names.contains(m); });
  if (remembered) {
    const std::vector<std::uint32_t> pids = (*table)->pids();
    forget_started(*memo, pids, [&](std::uint32_t pid) -> std::optional<std::string> {
      auto process = (*table)->process(pid);
      if (!process) return std::nullopt;
      return uni::lossy_utf8(process->name);
    });
    for (const auto& miss : misses) {
      auto it = memo->names.find(miss);
      if (it != memo->names.end() && still_holds(**table, pids, miss, it->second)) {
        fresh.insert_or_assign(miss, it->second.presentation);
      } else {
        // Erasing the stale entry also frees its place for the new one.
        if (it != memo->names.end()) memo->names.erase(it);
        unknown.push_back(miss);
      }
    }
  } else {
    unknown = misses;
  }

  if (!unknown.empty()) {
    const auto processes = (*table)->processes();
    std::vector<std::uint32_t> pids;
    std::vector<std::string> process_names;
    for (const auto& p : processes) {
      pids.push_back(p.pid);
      process_names.push_back(uni::lossy_utf8(p.name));
    }
    // Must run before the new entries are added: their processes may have started since the last
    // listing, and the entries would be erased at once. It also sets the memo's pids to the
    // listing those entries are made from.
    forget_started(*memo, pids, [&](std::uint32_t pid) -> std::optional<std::string> {
      // `pids` and `process_names` share their indexes, and the binary search relies on the
      // processes being listed by ascending pid.
      const auto at = std::lower_bound(pids.begin(), pids.end(), pid);
      if (at == pids.end() || *at != pid) return std::nullopt;
      return process_names[static_cast<std::size_t>(at - pids.begin())];
    });
    for (const auto& miss : unknown) {
      const desktop::ProcessInfo* latest = nullptr;
      for (std::size_t i = 0; i < processes.size(); ++i) {
        if (process_names[i] != miss) continue;
        // The most recently started process represents the name; on equal start times the later
        // one in the list wins.
        if (!latest || processes[i].start_time_ms >= latest->start_time_ms) latest = &processes[i];
      }
      std::optional<Titled> titled;
      if (latest) {
        if (auto program = application_metadata::program_of(sources, **table, *latest)) {
          titled = titled_path(sources, *program, miss, libraries);
        }
      }
      // Stands when no process has the name, its program cannot be determined, or no title is
      // found.
      Presentation presentation = fallback(miss);
      if (titled) {
        // A Wine loader's name is shared by every Windows program: never distinctive.
        const bool distinctive =
            !generic(executable_stem(miss)) && !application_metadata::wine_loader(miss);
        presentation = Presentation{miss, titled->first, true, distinctive};
      }
      // Names that are resolved but not distinctive are kept here too. "Game.exe" may get a title
      // from its metadata, yet its stem is generic, so the title is tied to that process and not
      // cached by name.
      if (complete && !presentation.distinctive && memo->names.size() < kCacheCapacity) {
        memo->names.insert_or_assign(
            miss, latest ? Remembered{latest->pid, latest->start_time_ms, presentation}
                         : Remembered{std::nullopt, 0, presentation});
      }
      fresh.insert_or_assign(miss, std::move(presentation));
    }
  }
  if (complete) {
    auto guard = lock_even_poisoned(cache());
    for (const auto& [name, p] : fresh) {
      // A full cache still accepts a new value for a name it already holds. Entries carry no
      // process and are not checked again, which is why only distinctive names may enter.
      if (p.distinctive && (guard->size() < kCacheCapacity || guard->contains(p.name))) {
        (*guard)[p.name] = p;
      }
    }
  }
  // `at` cannot fail: each miss was either taken from the memo into `fresh` or worked out as
  // unknown.
  for (const auto& miss : misses) result.push_back(fresh.at(miss));
  return result;
}

runtime::Task<std::expected<std::vector<Presentation>, std::string>> get_app_presentations(
    std::shared_ptr<const application_metadata::Sources> sources, std::vector<std::string> names,
    std::shared_ptr<const launcher_libraries::Libraries> libraries) {
  // The job owns its arguments through the captures, so they live as long as it does, even if the
  // caller lets go of them first.
  auto job = runtime::blocking(
      [sources = std::move(sources), names = std::move(names), libraries = std::move(libraries)] {
        return lookup(*sources, names, libraries.get());
      });
  auto out = co_await runtime::settled(std::move(job));
  if (!out) co_return std::unexpected(std::string("Application details unavailable."));
  co_return std::move(*out);
}

}  // namespace corvane::app_presentation
