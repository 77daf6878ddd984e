// One argument of a desktop entry's Exec key, written as the file must hold it, for tests that
// write entries naming programs in their temporary folder, whose path may hold a space (TMPDIR
// names it).
//
//   "Exec=" + test::exec_argument(program.string()) + " --level 1\n"
#pragma once

#include <string>
#include <string_view>

namespace corvane::test {

// As the desktop entry format says: in double quotes where the word holds a character it
// reserves, with '"', '`', '$' and '\' escaped by a backslash inside them; then every '%' written
// "%%" (a field code's escape) and every '\' written twice (the key's string escape).
inline std::string exec_argument(std::string_view word) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  const bool quoted = word.empty() || word.find_first_of(kReserved) != std::string_view::npos;
  std::string argument;
  if (quoted) argument += '"';
  for (const char c : word) {
    if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\')) argument += '\\';
    argument += c;
  }
  if (quoted) argument += '"';
  std::string written;
  for (const char c : argument) {
    if (c == '%') written += '%';
    if (c == '\\') written += '\\';
    written += c;
  }
  return written;
}

// `text`, lines of a desktop entry, with each `placeholder` replaced by `path` as its place in an
// Exec value needs (in another key's value, as it stands): where it stands unquoted, as an argument
// of its own (exec_argument), which the rest of its word goes on after; inside double quotes,
// escaped as there; inside single quotes, as it stands. For tables of entries written by hand
// around a test's folder.
inline std::string place_path(std::string text, std::string_view placeholder,
                              std::string_view path) {
  std::string in_double;  // the path inside double quotes, as the file holds it
  for (const char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') in_double += "\\\\";
    if (c == '%') in_double += '%';
    if (c == '\\') in_double += '\\';
    in_double += c;
  }
  std::string in_single;
  for (const char c : path) {
    if (c == '%' || c == '\\') in_single += c;
    in_single += c;
  }
  for (std::size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at)) {
    // The quotes open where the placeholder stands, read from the start of its line: a backslash
    // is written twice in the file, and outside single quotes it escapes the character after it.
    const std::size_t line =
        text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
    if (text.find_first_not_of(" \t\f\r", line) != text.find("Exec", line)) {
      // Another key's value (TryExec, say): the path as it stands, a backslash written twice.
      std::string plain;
      for (const char c : path) plain += c == '\\' ? std::string("\\\\") : std::string(1, c);
      text.replace(at, placeholder.size(), plain);
      at += plain.size();
      continue;
    }
    char open = 0;
    for (std::size_t i = line; i < at; ++i) {
      const char c = text[i];
      if (c == '\\') {
        const bool shell_backslash = i + 1 < at && text[i + 1] == '\\';
        ++i;  // the pair, or an escape of the file's own ("\\s")
        if (shell_backslash && open != '\'') {
          ++i;  // the character it escapes, itself maybe a backslash written twice
          if (i < at && text[i] == '\\') ++i;
        }
        continue;
      }
      if ((c == '"' || c == '\'') && (open == 0 || open == c)) open = open ? 0 : c;
    }
    const std::string placed = open == '"'    ? in_double
                               : open == '\'' ? in_single
                                              : exec_argument(path);
    text.replace(at, placeholder.size(), placed);
    at += placed.size();
  }
  return text;
}

}  // namespace corvane::test
