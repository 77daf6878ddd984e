#pragma once
// Desktop entries the companion writes (its login item, its sign-in link handler) and reads back:
// one writer, so that every value is quoted and escaped by the same Desktop Entry rules.
//
//   namespace entry = corvane::desktop::desktop_entry;
//   auto text = entry::render({{"Type", "Application"}, {"Name", "Corvane Molvend"},
//                              {"Exec", entry::exec_command(exe, {"--autostart"})}});
//   if (text) entry::write(path, *text);
//   auto keys = entry::parse(read_text);           // the "[Desktop Entry]" group, unescaped
//   auto argv = entry::parse_exec(*keys->get("Exec"));
//   auto app = entry::parse(system_text, entry::Origin::System);  // another program's entry
//   auto words = entry::parse_system_exec(*app->get("Exec"), {.name = app->get("Name")});
//
// Exec words are quoted only where the desktop-entry format requires it (a reserved character),
// since simple readers such as xdg-open's generic mode take the first word literally; '%' is
// doubled.
// Line breaks, tabs and backslashes in any value are written as the key-file escapes "\n", "\t",
// "\r" and "\\"; a value holding another control character or invalid UTF-8 is refused.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::desktop::desktop_entry {

struct Key {
  std::string name;
  std::string value;  // unescaped
  bool operator==(const Key&) const = default;
};

// The Exec command (before key-file escaping) that runs `program` with `arguments`, then the
// field code (for example "%u") as a word of its own when one is given.
std::string exec_command(std::string_view program, const std::vector<std::string>& arguments,
                         std::string_view field_code = {});
// The words of an Exec command (unescaped); none when it is malformed or holds a field code
// other than `field_code`, which is left out of the words.
std::optional<std::vector<std::string>> parse_exec(std::string_view command,
                                                   std::string_view field_code = {});
// What an entry gives its launcher's %i, %c and %k: its Icon, its Name and its file.
struct LaunchFacts {
  std::optional<std::string> icon;
  std::optional<std::string> name;
  std::optional<std::string> file;
};
// The words of another program's Exec command (unescaped) as GLib's launcher starts it without
// files or URLs: its field codes expanded first, wherever they stand (the file and URL codes,
// the deprecated ones and unknown ones to nothing, "%%" to '%', %i, %c and %k to the shell-quoted
// facts), then the words split as g_shell_parse_argv splits them (double and single quotes and
// backslashes anywhere in a word, '#' comments); none where GLib's launcher fails: an open quote,
// a trailing backslash, no word at all.
std::optional<std::vector<std::string>> parse_system_exec(std::string_view command,
                                                          const LaunchFacts& facts = {});
// The words of a command as g_shell_parse_argv splits and unquotes them, field codes as they
// stand; none where it fails (as above).
std::optional<std::vector<std::string>> shell_words(std::string_view command);

// The key-file escapes of a string value, and their reverse (none for an unknown escape).
std::string escape_value(std::string_view value);
std::optional<std::string> unescape_value(std::string_view value);

// "[Desktop Entry]" and the keys in order, or why a key or value cannot be written.
std::expected<std::string, std::string> render(const std::vector<Key>& keys);

struct Parsed {
  std::vector<Key> keys;
  bool duplicate = false;  // a key appears twice in the group
  std::optional<std::string> get(std::string_view name) const;
};
// Entries the companion wrote are read as it writes them. The system's entries, which other
// programs wrote, are read as GLib reads them: a backslash before a character that has no escape
// stays as written, one that ends a value is dropped, a value ends at a NUL byte, and a key given
// twice takes its later value.
enum class Origin { Own, System };
// The "[Desktop Entry]" group of an entry (it must be the first group, and come once); none when
// malformed. Comments and other groups are passed over; a localized key ("Name[pt]") is a key of
// its own.
std::optional<Parsed> parse(std::string_view text, Origin origin = Origin::Own);

// Writes `text` privately (0600) and atomically beside `path`, never through a link at `path`
// (a link standing there is replaced, its target untouched). `temp_name` names the staging file.
std::expected<void, std::string> write(const std::filesystem::path& path, std::string_view text,
                                       std::optional<std::string> temp_name = std::nullopt);

}  // namespace corvane::desktop::desktop_entry
