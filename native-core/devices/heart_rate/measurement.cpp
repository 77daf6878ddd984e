/*
 * Decodes one heart-rate frame: the flags byte fixes which fields follow, the length must fit them
 * exactly, and only then are contact and rate read.
 */
#include "native-core/devices/heart_rate/measurement.hpp"

#include <cstddef>

namespace corvane::heart_rate::measurement {

Measurement parse(std::span<const std::uint8_t> value) {
  constexpr Measurement kMalformed{Measurement::Kind::Malformed};
  if (value.empty()) return kMalformed;
  const std::uint8_t flags = value[0];
  const bool wide = flags & 0x01;
  const bool contact_supported = flags & 0x04;
  const bool contact = flags & 0x02;
  const bool energy = flags & 0x08;
  const bool rr_intervals = flags & 0x10;

  const std::size_t fixed = 1 + (wide ? 2 : 1) + (energy ? 2 : 0);
  if (value.size() < fixed) return kMalformed;
  const std::size_t rest = value.size() - fixed;
  // RR intervals take two bytes each, with at least one when flagged: flags 0x19 give fixed 5, so
  // a 9-byte frame leaves 4, two intervals.
  if (rr_intervals ? (rest < 2 || rest % 2 != 0) : rest != 0) return kMalformed;

  if (contact_supported && !contact) return Measurement{Measurement::Kind::NoContact};
  const std::uint16_t bpm = wide ? static_cast<std::uint16_t>(value[1] | (value[2] << 8)) : value[1];
  return Measurement{Measurement::Kind::Rate, bpm};
}

}  // namespace corvane::heart_rate::measurement
