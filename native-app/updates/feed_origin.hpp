#pragma once
// The build's rule for a release feed origin (cmake/feed_origin.cmake), which the release tool
// applies to the origin it signs for and the updater to the origin it fetches from.
//
//   if (!updates::valid_feed_origin(origin)) {
//     fail(std::string("--feed-origin must be ") + updates::kFeedOriginRule);
//   }

#include <string_view>

namespace corvane::updates {

// What a refused origin is told: the rule in words.
extern const char* const kFeedOriginRule;

// Whether `origin` is "https://host[:port]" by the build's rule, which the updater's URL parser
// also reads as written.
bool valid_feed_origin(std::string_view origin);

}  // namespace corvane::updates
