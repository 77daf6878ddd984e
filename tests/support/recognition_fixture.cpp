/*
 * Lays out installed applications on disk in the form each platform records them, and supplies
 * matching in-memory metadata and a title lookup. Each on-disk maker first copies a real program
 * to the place the records will name, then writes those records, so the path they lead to exists
 * and can be run. Parent folders are made as needed, and files already there are overwritten.
 */
#include "tests/support/recognition_fixture.hpp"

#include <fstream>

#include "tests/support/exec_argument.hpp"
#include "tests/support/steam_appinfo_builder.hpp"

namespace corvane::test {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

void copy_program(const fs::path& program, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(program, to, fs::copy_options::overwrite_existing);
  // The mode is set outright, not inherited from `program`: the owner can run the copy, and can
  // overwrite it in a later call even if the source was read-only.
  fs::permissions(to, fs::perms::owner_all, fs::perm_options::replace);
}

}  // namespace

// `name` serves as bundle folder, executable file and CFBundleExecutable, which have to agree for
// the plist to lead to the copy: "Foo" gives Foo.app/Contents/MacOS/Foo. The strings go into the
// XML as they are, so they must not hold markup characters such as & or <.
fs::path make_bundle(const fs::path& dir, const std::string& name, const std::string& bundle_id,
                     const std::string& category, const fs::path& program) {
  fs::path contents = dir / (name + ".app") / "Contents";
  fs::path executable = contents / "MacOS" / name;
  copy_program(program, executable);
  write(contents / "Info.plist",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<plist version=\"1.0\"><dict>\n"
        "<key>CFBundleExecutable</key><string>" +
            name +
            "</string>\n"
            "<key>CFBundleIdentifier</key><string>" +
            bundle_id +
            "</string>\n"
            "<key>CFBundleName</key><string>" +
            name +
            "</string>\n"
            "<key>CFBundleShortVersionString</key><string>1.2</string>\n"
            "<key>LSApplicationCategoryType</key><string>" +
            category +
            "</string>\n"
            "</dict></plist>\n");
  return executable;
}

void make_desktop_entry(const fs::path& applications, const std::string& id,
                        const std::string& name, const fs::path& executable, bool game,
                        const fs::path& program) {
  copy_program(program, executable);
  write(applications / (id + ".desktop"),
        "[Desktop Entry]\nType=Application\nName=" + name +
            "\nExec=" + exec_argument(executable.string()) + " %U\n" +
            (game ? "Categories=Game;ActionGame;\n" : "Categories=Utility;\n"));
}

// The game is described twice, and both must fit the copied file: the manifest gives `folder`
// under steamapps/common, and the appinfo entry gives `exe` relative to that folder.
fs::path make_steam_game(const fs::path& home, std::uint32_t app_id, const std::string& title,
                         const std::string& folder, const std::string& exe, const fs::path& program,
                         const std::string& root_folder, const std::string& os) {
  fs::path root = home / root_folder;
  fs::path executable = root / "steamapps/common" / folder / exe;
  copy_program(program, executable);
  write(root / "steamapps" / ("appmanifest_" + std::to_string(app_id) + ".acf"),
        "\"AppState\"\n{\n\t\"appid\"\t\t\"" + std::to_string(app_id) + "\"\n\t\"name\"\t\t\"" +
            title + "\"\n\t\"installdir\"\t\t\"" + folder + "\"\n}\n");
  namespace ai = test_support::appinfo;
  // The appinfo file lists this app alone. A second call with the same root and another id
  // replaces it, while the first game's manifest and executable stay.
  ai::App app{app_id, ai::app_tree(title, "game", {{os, exe}}), {}};
  auto bytes = ai::file(0x07564428, {app});
  write(root / "appcache/appinfo.vdf", std::string(bytes.begin(), bytes.end()));
  return executable;
}

// Both the executable and the product name here are names that star_quarry_title resolves, so the
// two can be used together.
application_metadata::Metadata signed_game_metadata() {
  application_metadata::Metadata m;
  m.executable = "StarQuarry";
  m.product = "Star Quarry";
  m.publisher = "Example Studio";
  m.bundle_id = "org.example.StarQuarry";
  m.app_version = "1.0";
  m.regular_application = true;
  m.games_category = true;
  m.signed_game_declaration = true;
  return m;
}

std::optional<std::string> star_quarry_title(std::string_view name) {
  // Matches are exact, case included: "star quarry" finds nothing.
  if (name == "Star Quarry" || name == "StarQuarry" || name == "Observer") return "Star Quarry";
  return std::nullopt;
}

}  // namespace corvane::test
