/*
 * Draws six characters one by one from a 62-character alphabet onto a fixed prefix; one failed
 * draw abandons the partial name.
 */
#include "native-core/recognition/decisions/temporary_name.hpp"

#include "platform/common/random.hpp"

namespace corvane::recognition_store {

std::optional<std::string> temporary_name() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = ".tmp";
  for (int i = 0; i < 6; ++i) {
    // The bound is 62, leaving out the array's terminating NUL.
    const auto pick = common::random_below(sizeof(kAlphabet) - 1);
    if (!pick) return std::nullopt;
    name.push_back(kAlphabet[*pick]);
  }
  return name;
}

}  // namespace corvane::recognition_store
