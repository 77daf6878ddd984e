#pragma once
// The running companion (companion.cpp): what its quit says where the last write of the sessions
// failed. The rest of it is declared for the start alone, in running_companion.hpp.

#include <filesystem>
#include <string>

namespace corvane::services {
struct UnsavedQuit;
}

namespace corvane::shell {

// What a quit whose last write of the sessions failed says on standard error, after the
// program's name: what was not saved, and why.
std::string unsaved_quit(const services::UnsavedQuit& unsaved,
                         const std::filesystem::path& data_dir);

}  // namespace corvane::shell
