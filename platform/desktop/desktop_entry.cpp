#include "platform/desktop/desktop_entry.hpp"

#include <algorithm>

#include "platform/common/files.hpp"
#include "platform/common/unicode.hpp"

namespace corvane::desktop::desktop_entry {
namespace {

// Characters that oblige an Exec word to be quoted.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
// Characters escaped with a backslash inside a quoted word.
constexpr std::string_view kQuotedEscapes = "\"`$\\";
// What GLib's key-file reader skips before a line and around a key's '=' (its ASCII spaces; a
// vertical tab is not one of them).
constexpr std::string_view kSpace = " \t\f\r";
// What it allows after a group's ']'.
constexpr std::string_view kBlank = " \t";

std::string quote_word(std::string_view word) {
  const bool quoted = word.empty() || word.find_first_of(kReserved) != std::string_view::npos;
  std::string out;
  if (quoted) out += '"';
  for (const char c : word) {
    if (quoted && kQuotedEscapes.find(c) != std::string_view::npos) out += '\\';
    out += c;
    if (c == '%') out += '%';
  }
  if (quoted) out += '"';
  return out;
}

bool valid_key_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Control characters other than the three the key file can escape have no written form.
bool writable_value(std::string_view value) {
  if (!common::unicode::is_valid_utf8(value)) return false;
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\n' && c != '\t' && c != '\r') || u == 0x7f;
  });
}

// The length of `field_code` when it stands as a word of its own at `i` (it is left out of the
// words), or 0.
std::size_t field_code_at(std::string_view text, std::size_t i, std::string_view code) {
  if (code.empty() || text.substr(i, code.size()) != code) return 0;
  const std::size_t end = i + code.size();
  return end == text.size() || text[end] == ' ' ? code.size() : 0;
}

std::optional<std::vector<std::string>> exec_words(std::string_view text,
                                                   std::string_view field_code) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    if (const std::size_t code = field_code_at(text, i, field_code)) {
      i += code;
      continue;
    }
    std::string word;
    const bool quoted = text[i] == '"';
    if (quoted) ++i;
    bool closed = !quoted;
    while (i < text.size()) {
      const char c = text[i];
      if (quoted && c == '"') {
        closed = true;
        ++i;
        break;
      }
      if (!quoted && c == ' ') break;
      if (!quoted && kReserved.find(c) != std::string_view::npos) return std::nullopt;
      if (quoted && c == '\\') {
        if (i + 1 == text.size() || kQuotedEscapes.find(text[i + 1]) == std::string_view::npos) {
          return std::nullopt;
        }
        word += text[i + 1];
        i += 2;
        continue;
      }
      if (c == '%') {
        // Only "%%" belongs inside a word, quoted or not.
        if (i + 1 == text.size() || text[i + 1] != '%') return std::nullopt;
        word += '%';
        i += 2;
        continue;
      }
      word += c;
      ++i;
    }
    if (!closed) return std::nullopt;
    if (quoted && i < text.size() && text[i] != ' ') return std::nullopt;
    words.push_back(std::move(word));
  }
  return words;
}

// GLib's quoting of what it puts into a command: single quotes, a quote inside written '\''.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + '\'';
}

// The command with its field codes (the letter after '%') expanded as GLib's launcher expands
// them when it starts an entry with no files or URLs, before it splits the words: the file and
// URL codes, the deprecated ones and unknown letters stand for nothing, also inside a word; %i,
// %c and %k for the entry's icon, name and file, quoted.
std::string expand_field_codes(std::string_view command, const LaunchFacts& facts) {
  std::string out;
  for (std::size_t i = 0; i < command.size(); ++i) {
    // A '%' that ends the command stays.
    if (command[i] != '%' || i + 1 == command.size()) {
      out += command[i];
      continue;
    }
    switch (command[++i]) {
      case '%':
        out += '%';
        break;
      case 'i':
        if (facts.icon) out += "--icon " + shell_quote(*facts.icon);
        break;
      case 'c':
        if (facts.name) out += shell_quote(*facts.name);
        break;
      case 'k':
        if (facts.file) out += shell_quote(*facts.file);
        break;
      default:
        break;
    }
  }
  return out;
}

// The raw words of a command as GLib's shell-like splitter cuts them, quotes and backslashes
// still in place; none when a quote is left open or the text ends in a backslash. Blanks (space,
// tab, newline) outside quotes end a word; '#' after a space or newline, or at the start,
// comments out the rest of the line.
std::optional<std::vector<std::string>> shell_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  std::optional<std::string> token;
  auto delimit = [&] {
    if (token) tokens.push_back(std::move(*token));
    token.reset();
  };
  char quote = 0;        // the quote open, '\\' after a backslash, '#' in a comment
  bool escaped = false;  // an odd run of backslashes ends just before the current character
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote == '\\') {
      // A backslash and a newline join lines; any other pair is undone when the word is unquoted.
      if (c != '\n') {
        if (!token) token.emplace();
        *token += '\\';
        *token += c;
      }
      quote = 0;
    } else if (quote == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
      quote = 0;
      if (i == text.size()) break;
    } else if (quote) {
      if (c == quote && !(quote == '"' && escaped)) quote = 0;
      if (!token) token.emplace();
      *token += c;
    } else {
      switch (c) {
        case '\n':
          delimit();
          break;
        case ' ':
        case '\t':
          if (token && !token->empty()) delimit();
          break;
        case '\'':
        case '"':
          if (!token) token.emplace();
          *token += c;
          quote = c;
          break;
        case '\\':
          quote = c;
          break;
        case '#':
          if (i == 0 || text[i - 1] == ' ' || text[i - 1] == '\n') {
            quote = c;
          } else {
            if (!token) token.emplace();
            *token += c;
          }
          break;
        default:
          if (!token) token.emplace();
          *token += c;
      }
    }
    // GLib counts a run of backslashes by the character it stands on, which after a comment is
    // the newline that ends it.
    escaped = text[i] == '\\' && !escaped;
  }
  delimit();
  if (quote || tokens.empty()) return std::nullopt;
  return tokens;
}

// A raw word with its quotes and backslashes undone as GLib's unquoting does: outside quotes a
// backslash keeps the next character (and drops a newline); inside double quotes it escapes only
// '"', '\\', '`', '$' and a newline, and stays before anything else; single quotes keep all.
std::string shell_unquote(std::string_view token) {
  std::string out;
  std::size_t i = 0;
  while (i < token.size()) {
    const char c = token[i];
    if (c == '\\') {
      if (++i < token.size()) {
        if (token[i] != '\n') out += token[i];
        ++i;
      }
    } else if (c == '\'') {
      for (++i; i < token.size() && token[i] != '\''; ++i) out += token[i];
      ++i;
    } else if (c == '"') {
      for (++i; i < token.size() && token[i] != '"'; ++i) {
        if (token[i] == '\\' && i + 1 < token.size() &&
            std::string_view("\"\\`$\n").find(token[i + 1]) != std::string_view::npos) {
          ++i;
        }
        out += token[i];
      }
      ++i;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// The key-file escapes undone; a backslash before any other character, or ending the value, is
// an error, or, read `as_written`, stays with the character (and is dropped at the end).
std::optional<std::string> unescape(std::string_view value, bool as_written) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      out += value[i];
      continue;
    }
    if (i + 1 == value.size()) {
      // GLib drops a backslash that ends the value.
      if (!as_written) return std::nullopt;
      continue;
    }
    switch (value[++i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        if (!as_written) return std::nullopt;
        out += '\\';
        out += value[i];
    }
  }
  return out;
}

}  // namespace

std::string exec_command(std::string_view program, const std::vector<std::string>& arguments,
                         std::string_view field_code) {
  std::string command = quote_word(program);
  for (const auto& argument : arguments) command += ' ' + quote_word(argument);
  if (!field_code.empty()) command += ' ' + std::string(field_code);
  return command;
}

std::optional<std::vector<std::string>> parse_exec(std::string_view text,
                                                   std::string_view field_code) {
  return exec_words(text, field_code);
}

std::optional<std::vector<std::string>> parse_system_exec(std::string_view command,
                                                          const LaunchFacts& facts) {
  // GLib reads the command as a C string.
  command = command.substr(0, command.find('\0'));
  return shell_words(expand_field_codes(command, facts));
}

std::optional<std::vector<std::string>> shell_words(std::string_view command) {
  const auto tokens = shell_tokens(command);
  if (!tokens) return std::nullopt;
  std::vector<std::string> words;
  words.reserve(tokens->size());
  for (const auto& token : *tokens) words.push_back(shell_unquote(token));
  return words;
}

std::string escape_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case ' ':
        // Readers drop spaces after '='; a leading one is kept as "\s".
        out += i == 0 ? "\\s" : " ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::optional<std::string> unescape_value(std::string_view value) {
  return unescape(value, false);
}

std::expected<std::string, std::string> render(const std::vector<Key>& keys) {
  std::string text = "[Desktop Entry]\n";
  for (const auto& key : keys) {
    if (!valid_key_name(key.name)) {
      return std::unexpected("The desktop entry key " + key.name + " cannot be written.");
    }
    if (!writable_value(key.value)) {
      return std::unexpected("The desktop entry value of " + key.name + " cannot be written.");
    }
    text += key.name + '=' + escape_value(key.value) + '\n';
  }
  return text;
}

std::optional<std::string> Parsed::get(std::string_view name) const {
  for (const auto& key : keys) {
    if (key.name == name) return key.value;
  }
  return std::nullopt;
}

std::optional<Parsed> parse(std::string_view text, Origin origin) {
  Parsed parsed;
  bool in_group = false;
  bool seen_group = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Desktops pass over the blanks that indent a line.
    line.remove_prefix(std::min(line.find_first_not_of(kSpace), line.size()));
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      line.remove_suffix(line.size() - line.find_last_not_of(kBlank) - 1);
      const bool entry_group = line == "[Desktop Entry]";
      // The entry's group comes first and once: desktops ignore an entry that starts otherwise,
      // and would merge a second one into the first.
      if (seen_group == entry_group) return std::nullopt;
      in_group = entry_group;
      seen_group = true;
      continue;
    }
    // Desktops refuse the whole file for a line that is neither a group nor a key, or a key
    // before the first group.
    const std::size_t eq = line.find('=');
    if (!seen_group || eq == std::string_view::npos) return std::nullopt;
    if (!in_group) continue;
    std::string_view name = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    name.remove_suffix(name.size() - std::min(name.find_last_not_of(kSpace) + 1, name.size()));
    value.remove_prefix(std::min(value.find_first_not_of(kSpace), value.size()));
    // GLib holds values as C strings.
    if (origin == Origin::System) value = value.substr(0, value.find('\0'));
    if (name.empty()) return std::nullopt;
    auto unescaped = unescape(value, origin == Origin::System);
    if (!unescaped) return std::nullopt;
    const auto same = std::find_if(parsed.keys.begin(), parsed.keys.end(),
                                   [&](const Key& key) { return key.name == name; });
    if (same == parsed.keys.end()) {
      parsed.keys.push_back({std::string(name), std::move(*unescaped)});
      continue;
    }
    parsed.duplicate = true;
    if (origin == Origin::System) {
      same->value = std::move(*unescaped);
    } else {
      parsed.keys.push_back({std::string(name), std::move(*unescaped)});
    }
  }
  if (!seen_group) return std::nullopt;
  return parsed;
}

std::expected<void, std::string> write(const std::filesystem::path& path, std::string_view text,
                                       std::optional<std::string> temp_name) {
  common::files::WriteOptions options;
  options.temp_name = std::move(temp_name);
  if (auto written = common::files::write_private_file(path, text, options); !written) {
    return std::unexpected(written.error().message);
  }
  return {};
}

}  // namespace corvane::desktop::desktop_entry
