// Localisation of the English sentences the services and the host write into the model.
//
// The shared model keeps its texts in English; every copy handed to a window goes through
// localize_snapshot in that copy's language (Preferences.language). A sentence is recognised
// by its exact bytes, mapped to a translation key and translated; anything else passes through
// as written. Even in English a recognised sentence becomes the dictionary's English text.
//
//   model::AppModel copy = shared_model;
//   localization::localize_snapshot(copy);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "native-ui/model/model.hpp"

namespace corvane::localization {

// The translation key of a fixed English sentence, matched byte for byte; none otherwise.
std::optional<std::string_view> exact_key(std::string_view text);

// The text in `language`: the paused-identification sentence with
// a valid "HH:MM" keeps its time, a sentence exact_key knows is translated, and everything
// else (or a key with no text anywhere) is returned as it is.
std::string localize_exact(model::Language language, std::string_view text);

// Localises every English text of a model copy in the copy's own language: the notices, the
// connection detail, the panel texts, the discovery notice and error (an unknown error becomes
// the generic recognition sentence), the automatic status detail, and the standings' updated
// label, rank message and region names.
void localize_snapshot(model::AppModel& model);

}  // namespace corvane::localization
