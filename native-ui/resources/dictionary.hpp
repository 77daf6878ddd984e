// Reading one dictionary document of resources/locales into its texts by key. The build reads
// the three with it into the tables the companion looks texts up in (native-ui/resources/tables).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace corvane::resources::detail {

// The document must be one object whose members are all texts; a key named twice keeps its last
// text. Any other document stops the process with "generated native locale JSON must be valid".
std::map<std::string, std::string, std::less<>> parse_dictionary(std::string_view json);

}  // namespace corvane::resources::detail
