#include "platform/common/x_connect.hpp"

namespace corvane::common {

std::unique_lock<std::mutex> x_connect_turn() {
  // Never destroyed: a thread may connect while the process exits.
  static std::mutex& turn = *new std::mutex;
  return std::unique_lock(turn);
}

}  // namespace corvane::common
