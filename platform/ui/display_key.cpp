/*
 * Hashes what Qt reports of a screen into a fixed-length id, the same for equal facts.
 */
#include "platform/ui/display_key.hpp"

#include <QScreen>

#include "platform/common/sha256.hpp"

namespace corvane::ui::detail {

std::string display_key(const QScreen* screen) {
  // The newlines keep "AB", "C" apart from "A", "BC".
  const std::string facts =
      screen->manufacturer().toStdString() + '\n' + screen->model().toStdString() + '\n' +
      screen->serialNumber().toStdString() + '\n' + screen->name().toStdString();
  const std::string hex = common::sha256_hex(facts);
  // Only the digest's first 32 hex digits are kept, grouped 8-4-4-4-12.
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' +
         hex.substr(16, 4) + '-' + hex.substr(20, 12);
}

}  // namespace corvane::ui::detail
