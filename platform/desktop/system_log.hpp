#pragma once
// One line to the system log (syslog(3), user facility, notice level) under the given tag, for
// processes that have no terminal and no window to report on.

#include <string_view>

namespace corvane::desktop {

void system_log(std::string_view tag, std::string_view text);

}  // namespace corvane::desktop
