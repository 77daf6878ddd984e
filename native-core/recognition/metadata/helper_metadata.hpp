// Helper recognition applied to a process's metadata: whether a catalogue answer may apply to
// it, and launcher evidence shaped by it (a helper's evidence loses its match flags, evidence
// whose title agrees with the metadata gains the declaration flag).
#pragma once

#include <string>

#include "native-core/recognition/launchers/launcher_evidence.hpp"
#include "native-core/recognition/metadata/metadata.hpp"

namespace corvane::helper_metadata {

// Neither the executable nor the product is a helper's: catalogue evidence may apply.
bool catalog_metadata_allowed(const application_metadata::Metadata& metadata);
// The launcher's title names this application: the executable's stem and the product (alone or
// after the publisher) compact to the title, which is not a generic word.
bool title_matches(const std::string& title, const application_metadata::Metadata& metadata);

// Helpers lose their match flags; evidence whose title agrees with the metadata gains the
// declaration flag.
launcher_libraries::Evidence for_metadata(launcher_libraries::Evidence evidence,
                                          const application_metadata::Metadata& metadata);

}  // namespace corvane::helper_metadata
