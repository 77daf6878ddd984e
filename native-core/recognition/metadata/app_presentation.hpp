// Display titles of running applications: from the game catalogue when it knows the
// executable, else from the application's metadata, else from the process name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "native-core/recognition/metadata/application_metadata.hpp"
#include "platform/runtime/task.hpp"
#include "session-core/records.hpp"

namespace corvane::launcher_libraries {
class Libraries;
}

namespace corvane::app_presentation {

struct Presentation {
  std::string name;
  std::string title;
  bool resolved = false;
  bool distinctive = false;

  bool operator==(const Presentation&) const = default;
};

using Titled = std::pair<std::string, session_core::TitleSource>;

std::string clean(std::string_view text);
std::string executable_stem(std::string_view name);
std::string tidy(std::string_view text, const std::optional<std::string>& publisher);
bool generic(std::string_view text);
std::string display_name(const std::optional<std::string>& product,
                         const std::optional<std::string>& publisher, std::string_view name);
Presentation fallback(std::string_view name);

// The title of a launcher library's evidence for an executable: Steam's or Epic's title.
std::optional<Titled> launcher_title(const launcher_libraries::Libraries& libraries,
                                     const std::filesystem::path& executable);

// A program's title from the first source that has one: the catalogue (a game executable), the
// launcher library that installed it (`libraries`, when given), its metadata. Nothing without
// metadata.
std::optional<Titled> titled_path(const application_metadata::Sources& sources,
                                  const application_metadata::Program& program,
                                  std::string_view name,
                                  const launcher_libraries::Libraries* libraries = nullptr);
std::optional<Titled> title_for_process(const application_metadata::Sources& sources,
                                        std::uint32_t pid, std::string_view name,
                                        std::uint64_t start_time,
                                        const launcher_libraries::Libraries* libraries = nullptr);

// Blocking: at most 64 valid names, cached when distinctive.
std::vector<Presentation> lookup(const application_metadata::Sources& sources,
                                 const std::vector<std::string>& names,
                                 const launcher_libraries::Libraries* libraries = nullptr);
// `lookup` on the blocking pool; "Application details unavailable." when that fails.
runtime::Task<std::expected<std::vector<Presentation>, std::string>> get_app_presentations(
    std::shared_ptr<const application_metadata::Sources> sources, std::vector<std::string> names,
    std::shared_ptr<const launcher_libraries::Libraries> libraries = nullptr);

}  // namespace corvane::app_presentation
