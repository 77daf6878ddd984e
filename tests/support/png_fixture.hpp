#pragma once

// PNG fixtures made in memory with libpng.

#include <cstdint>
#include <string>

namespace corvane::test {

// An 8-bit RGBA PNG of the given size, with a pattern that varies per pixel so that scaling and
// compression have real work to do. `opaque` false gives a varying alpha channel as well.
std::string make_png(std::uint32_t width, std::uint32_t height, bool opaque = true);

// A uniformly coloured PNG.
std::string make_solid_png(std::uint32_t width, std::uint32_t height, std::uint8_t r,
                           std::uint8_t g, std::uint8_t b, std::uint8_t a);

// Only the signature and an IHDR chunk that claims `width` x `height`, followed by `tail`
// bytes of garbage: anything that decodes it fails, so a refusal before decoding shows.
std::string make_png_header_only(std::uint32_t width, std::uint32_t height, std::size_t tail = 64);

}  // namespace corvane::test
