/*
 * Formats a UUID's 16 bytes as 36 characters, with hyphens before bytes 4, 6, 8 and 10.
 */
#include "platform/ble/types.hpp"

namespace corvane::ble {

std::string Uuid::text() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace corvane::ble
