#pragma once

// Standings answers for tests and benchmarks.

#include <cstddef>
#include <string>

namespace corvane::test {

// One standings entry as JSON; `rank` and `hidden` vary, the rest is realistic and valid.
std::string standings_entry(std::size_t rank, bool hidden = false);

// A whole valid answer for "minutes" with `entries` entries.
std::string standings_reply(std::size_t entries, const std::string& type = "minutes");

}  // namespace corvane::test
