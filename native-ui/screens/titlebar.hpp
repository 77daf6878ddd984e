// The kind of title bar a companion window was opened with.
#pragma once

#include <cstdint>

namespace corvane::titlebar {

enum class WindowChrome : std::uint8_t {
  // Content under a transparent system title bar; the header leaves room for
  // the window buttons.
  Transparent = 0,
  // An opaque system title bar above the content.
  Standard = 1,
};

}  // namespace corvane::titlebar
