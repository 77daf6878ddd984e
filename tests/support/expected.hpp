// Reading the failure text of a result in a test without undefined behaviour on success.
#pragma once

#include <expected>
#include <string>

namespace corvane::test {

// The failure text, or "<succeeded>" when the result holds a value.
template <class T>
std::string failure(const std::expected<T, std::string>& result) {
  return result ? std::string("<succeeded>") : result.error();
}

}  // namespace corvane::test
