// Names of temporary files and directories made beside recognition's files.
#pragma once

#include <optional>
#include <string>

namespace corvane::recognition_store {

// ".tmp" followed by six random letters and digits; nothing when no random bytes are available.
std::optional<std::string> temporary_name();

}  // namespace corvane::recognition_store
