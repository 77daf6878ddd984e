#include "platform/common/base64.hpp"

#include <sodium.h>

#include "platform/common/detail/sodium.hpp"

namespace corvane::common {
namespace {

int sodium_variant(Base64Variant variant) {
  switch (variant) {
    case Base64Variant::kStandard:
      return sodium_base64_VARIANT_ORIGINAL;
    case Base64Variant::kStandardNoPad:
      return sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
    case Base64Variant::kUrlSafe:
      return sodium_base64_VARIANT_URLSAFE;
    case Base64Variant::kUrlSafeNoPad:
      return sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  }
  return sodium_base64_VARIANT_ORIGINAL;
}

bool padded(Base64Variant variant) {
  return variant == Base64Variant::kStandard || variant == Base64Variant::kUrlSafe;
}

bool url_safe(Base64Variant variant) {
  return variant == Base64Variant::kUrlSafe || variant == Base64Variant::kUrlSafeNoPad;
}

// Letters, digits, the variant's two symbols and, where padding belongs, "=".
bool in_alphabet(char c, Base64Variant variant) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  if (c == '=') return padded(variant);
  return url_safe(variant) ? (c == '-' || c == '_') : (c == '+' || c == '/');
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Variant variant) {
  detail::sodium_ready();
  const int v = sodium_variant(variant);
  std::string out(sodium_base64_encoded_len(bytes.size(), v), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), v);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string base64_encode(std::string_view bytes, Base64Variant variant) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                       variant);
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text,
                                                       Base64Variant variant) {
  detail::sodium_ready();
  // libsodium enforces trailing bits and the place of the padding, but decodes some bytes
  // outside the alphabet (0x80 to 0xFF) as if they were "/" or "_". The alphabet and the length
  // shape are checked here, so that a refused text never depends on the library's leniency.
  for (char c : text) {
    if (!in_alphabet(c, variant)) return std::nullopt;
  }
  if (padded(variant) && text.size() % 4 != 0) return std::nullopt;
  if (!padded(variant) && text.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_variant(variant)) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

}  // namespace corvane::common
