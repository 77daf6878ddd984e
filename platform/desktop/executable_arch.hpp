#pragma once
// Whether an executable file is built for the machine this program was built for, read from its
// ELF header (class, byte order and e_machine). The Linux form of asking for an executable's
// architectures.

#include <filesystem>

namespace corvane::desktop {

enum class ArchitectureMatch {
  kMatches,     // an ELF executable for this build's machine
  kOther,       // an ELF executable for another machine
  kUnreadable,  // not readable, or not an ELF file at all
};

ArchitectureMatch executable_architecture(const std::filesystem::path& executable);

}  // namespace corvane::desktop
