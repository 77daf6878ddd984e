/*
 * Maps telemetry operations and outcomes to their wire names, by table lookup for operations and
 * by switch for outcomes.
 */
#include "native-core/backend/operation_names.hpp"

namespace corvane::operations {
namespace {

// Indexed by the enum's value, so the order must follow Operation: CatalogLoad is 12 and picks
// "catalog.load".
constexpr std::string_view kOperationNames[kOperationCount] = {
    "app.start",          "app.quit",         "window.open",         "window.close",
    "startup.preference", "tracking.start",   "tracking.stop",       "tracking.persist",
    "recognition.scan",   "recognition.load", "recognition.persist", "recognition.identify",
    "catalog.load",       "catalog.refresh",  "catalog.persist",     "sqlite.open",
    "sqlite.recovery"};

}  // namespace

std::string_view name(Operation operation) {
  auto index = static_cast<std::size_t>(operation);
  return index < kOperationCount ? kOperationNames[index] : std::string_view("unknown");
}

std::string_view name(Outcome outcome) {
  switch (outcome) {
    case Outcome::Success:
      return "success";
    case Outcome::Failure:
      return "failure";
    case Outcome::Unavailable:
      return "unavailable";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "failure";
}

}  // namespace corvane::operations
