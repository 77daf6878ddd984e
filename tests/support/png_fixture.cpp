/*
 * Builds PNG bytes in memory for tests. The full images fill an RGBA buffer, four bytes a pixel
 * from the top row down, and share one libpng encoder, which throws when libpng fails. The
 * header-only image bypasses libpng and is put together byte by byte.
 */
#include "tests/support/png_fixture.hpp"

#include <png.h>

#include <stdexcept>
#include <vector>

namespace corvane::test {
namespace {

std::string encode(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& px) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // This call only measures; the write below takes `size` as the room it has and sets it to the
  // bytes used. A row stride of 0 means rows follow each other without padding.
  if (!png_image_write_get_memory_size(image, size, 0, px.data(), 0, nullptr)) {
    throw std::runtime_error("png fixture: could not size the image");
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, px.data(), 0, nullptr)) {
    throw std::runtime_error("png fixture: could not encode the image");
  }
  out.resize(size);
  return out;
}

// Most significant byte first, as PNG stores integers: 13 becomes 00 00 00 0d.
void put32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

}  // namespace

std::string make_png(std::uint32_t width, std::uint32_t height, bool opaque) {
  std::vector<std::uint8_t> px(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // Widened before multiplying, so the offset is not worked out in 32 bits. With width 4,
      // pixel (1, 2) starts at (2 * 4 + 1) * 4 = 36.
      std::uint8_t* p = px.data() + (std::size_t{y} * width + x) * 4;
      p[0] = static_cast<std::uint8_t>(x * 7 + y);
      p[1] = static_cast<std::uint8_t>(y * 5 + (x >> 3));
      p[2] = static_cast<std::uint8_t>((x ^ y) * 3);
      p[3] = opaque ? 255 : static_cast<std::uint8_t>(x + y * 3);
    }
  }
  return encode(width, height, px);
}

std::string make_solid_png(std::uint32_t width, std::uint32_t height, std::uint8_t r,
                           std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  std::vector<std::uint8_t> px(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) {
    px[i] = r;
    px[i + 1] = g;
    px[i + 2] = b;
    px[i + 3] = a;
  }
  return encode(width, height, px);
}

std::string make_png_header_only(std::uint32_t width, std::uint32_t height, std::size_t tail) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  put32(out, 13);
  out += "IHDR";
  put32(out, width);
  put32(out, height);
  // The length is explicit because the literal holds zero bytes, where a C string would end. With
  // width and height it makes the 13 bytes declared: 4 + 4 + 5.
  out += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, deflate, no filter, no interlace
  put32(out, 0);                                  // not the real CRC
  out += std::string(tail, '\x5a');
  return out;
}

}  // namespace corvane::test
