/*
 * Converts the start-up options to and from one 32-bit value, a byte each; a nonzero flag byte
 * reads as true and is packed again as 1.
 */
#include "native-core/services/wiring.hpp"

namespace corvane::services {

ServicesOptions ServicesOptions::unpack(std::uint32_t packed) {
  return ServicesOptions{(packed & 0xff) != 0, ((packed >> 8) & 0xff) != 0,
                         ((packed >> 16) & 0xff) != 0,
                         static_cast<std::uint8_t>((packed >> 24) & 0xff)};
}

std::uint32_t ServicesOptions::pack() const {
  return std::uint32_t{network} | std::uint32_t{browser_callback} << 8 |
         std::uint32_t{telemetry} << 16 | std::uint32_t{vault_variant} << 24;
}

}  // namespace corvane::services
