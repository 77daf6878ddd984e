#include "platform/desktop/system_log.hpp"

#include <syslog.h>

#include <string>

namespace corvane::desktop {

void system_log(std::string_view tag, std::string_view text) {
  // openlog keeps the pointer, so the tag lives until closelog.
  const std::string ident(tag);
  const std::string line(text);
  ::openlog(ident.c_str(), LOG_PID, LOG_USER);
  ::syslog(LOG_NOTICE, "%s", line.c_str());
  ::closelog();
}

}  // namespace corvane::desktop
