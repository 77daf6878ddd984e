// Writes the dictionaries of resources/locales as a C++ source of sorted tables, so that the
// companion looks its texts up without reading JSON at run time:
//   corvane_text_tables <function> <output.cpp> <dictionary.json>...
// The source defines corvane::embedded::<function>(), declared in native-ui/resources/embedded.hpp.
// Each dictionary is read as the companion would read it (native-ui/resources/dictionary.hpp);
// a broken one stops the build.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

#include "native-ui/resources/dictionary.hpp"

namespace {

// A C++ string literal of exactly these bytes: anything but plain printable ASCII is written as
// a three-digit octal escape, which no following character can extend.
std::string literal(std::string_view bytes) {
  std::string out = "\"";
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\' && c != '?') {
      out += c;
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\%03o", byte);
      out += escaped;
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: corvane_text_tables <function> <output.cpp> <dictionary.json>...\n");
    return 2;
  }
  const std::string function = argv[1];
  const std::string output = argv[2];
  std::ostringstream tables;
  std::ostringstream index;
  for (int i = 3; i < argc; ++i) {
    const std::string path = argv[i];
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "corvane_text_tables: cannot read %s\n", path.c_str());
      return 1;
    }
    const std::string json{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto dictionary = corvane::resources::detail::parse_dictionary(json);
    const std::string name = path.substr(path.find_last_of('/') + 1);
    std::size_t size = 0;
    std::string bytes;  // the literal's pieces, one line for each key and text
    std::ostringstream spans;
    for (const auto& [key, text] : dictionary) {  // a std::map: sorted by key, byte by byte
      const std::size_t key_at = size;
      size += key.size();
      const std::size_t text_at = size;
      size += text.size();
      bytes += "    " + literal(key) + " " + literal(text) + "\n";
      spans << "    {" << key_at << ", " << key.size() << ", " << text_at << ", " << text.size()
            << "},\n";
    }
    if (size > UINT32_MAX) {
      std::fprintf(stderr, "corvane_text_tables: %s is too large\n", path.c_str());
      return 1;
    }
    if (dictionary.empty()) spans << "    {},\n";
    tables << "constexpr char kBytes" << i << "[] =\n"
           << bytes << "    \"\";\n"
           << "constexpr TextSpan kTexts" << i << "[] = {\n"
           << spans.str() << "};\n\n";
    index << "      {" << literal(name) << ", std::string_view(kBytes" << i << ", " << size
          << "), std::span<const TextSpan>(kTexts" << i << ", " << dictionary.size() << ")},\n";
  }
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out << "// Generated at build time by native-ui/resources/tables from resources/locales; do not "
         "edit.\n"
         "#include \"native-ui/resources/embedded.hpp\"\n\n"
         "namespace corvane::embedded {\n"
         "namespace {\n\n"
      << tables.str()
      << "\n}  // namespace\n\n"
         "std::span<const TextTable> "
      << function
      << "() {\n"
         "  static constexpr TextTable kTables[] = {\n"
      << index.str()
      << "  };\n"
         "  return kTables;\n"
         "}\n\n"
         "}  // namespace corvane::embedded\n";
  out.close();
  if (!out) {
    std::fprintf(stderr, "corvane_text_tables: cannot write %s\n", output.c_str());
    return 1;
  }
  return 0;
}
