// The companion's one way to report a failure no screen shows: one line on
// standard error. There is no log file.
#pragma once

#include <string_view>

namespace corvane::log {

// Writes `text` and a newline to standard error in one write, so lines from
// different threads never interleave.
void line(std::string_view text);

}  // namespace corvane::log
