// A system library loaded the first time it is needed rather than with the program. A library
// linked to the executable is mapped and relocated, with everything it links in turn, before
// main() runs; loaded here, that cost waits for the first call that needs it.
//
//   auto lib = common::SharedLibrary::open("libz.so.1");       // expected<SharedLibrary, string>
//   if (!lib) log::line(lib.error());                          // names the file and the reason
//   auto version = lib->symbol<const char* (*)()>("zlibVersion");
//   if (version) std::puts((*version)());
//
// A library stays loaded for the life of the process: the pointers taken from it never dangle.
#pragma once

#include <expected>
#include <string>

namespace corvane::common {

class SharedLibrary {
 public:
  // Loads `file` (a soname such as "libcurl.so.4", found the way the dynamic loader finds the
  // libraries it links) with every symbol bound at once, so a missing one fails here.
  static std::expected<SharedLibrary, std::string> open(const char* file);

  // The address of the function or object `name` in the library or the ones it links, as F.
  template <class F>
  std::expected<F, std::string> symbol(const char* name) const {
    auto address = find(name);
    if (!address) return std::unexpected(std::move(address.error()));
    return reinterpret_cast<F>(*address);
  }

  // Binds each pointer of a table of functions: `bind(table.init, "lib_init")` and so on, then
  // `bound()` says whether every one was found, or names the first that was not.
  template <class F>
  void bind(F& slot, const char* name) {
    if (!missing_.empty()) return;
    auto found = symbol<F>(name);
    if (found) {
      slot = *found;
    } else {
      missing_ = std::move(found.error());
    }
  }
  std::expected<void, std::string> bound() const;

  const std::string& file() const { return file_; }

 private:
  SharedLibrary(void* handle, std::string file) : handle_(handle), file_(std::move(file)) {}
  std::expected<void*, std::string> find(const char* name) const;

  void* handle_ = nullptr;
  std::string file_;
  std::string missing_;
};

}  // namespace corvane::common
