#pragma once

// What operation telemetry measures and the outcomes it records, with their names on the wire.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corvane::operations {

enum class Operation : std::uint8_t {
  AppStart = 0,
  AppQuit = 1,
  WindowOpen = 2,
  WindowClose = 3,
  StartupPreference = 4,
  TrackingStart = 5,
  TrackingStop = 6,
  TrackingPersist = 7,
  RecognitionScan = 8,
  RecognitionLoad = 9,
  RecognitionPersist = 10,
  RecognitionIdentify = 11,
  CatalogLoad = 12,
  CatalogRefresh = 13,
  CatalogPersist = 14,
  SqliteOpen = 15,
  SqliteRecovery = 16,
};
inline constexpr std::size_t kOperationCount = 17;

enum class Outcome : std::uint8_t { Success = 0, Failure = 1, Unavailable = 2 };

std::string_view name(Operation operation);
std::string_view name(Outcome outcome);

}  // namespace corvane::operations
