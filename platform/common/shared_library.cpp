/*
 * Loads a library with dlopen and looks up symbols in it, turning the loader's messages into error
 * strings that name the file or symbol.
 */
#include "platform/common/shared_library.hpp"

#include <dlfcn.h>

namespace corvane::common {

std::expected<SharedLibrary, std::string> SharedLibrary::open(const char* file) {
  void* handle = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return std::unexpected(std::string(file) +
                           " could not be loaded: " + (why != nullptr ? why : "unknown error"));
  }
  return SharedLibrary(handle, file);
}

std::expected<void*, std::string> SharedLibrary::find(const char* name) const {
  // Clears any earlier loader error, so that the text read after a failed dlsym belongs to this
  // lookup.
  dlerror();
  void* address = dlsym(handle_, name);
  if (address == nullptr) {
    const char* why = dlerror();
    return std::unexpected(std::string(name) + " is missing from " + file_ + ": " +
                           (why != nullptr ? why : "null symbol"));
  }
  return address;
}

std::expected<void, std::string> SharedLibrary::bound() const {
  if (!missing_.empty()) return std::unexpected(missing_);
  return {};
}

}  // namespace corvane::common
