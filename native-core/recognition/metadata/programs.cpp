/*
 * Finds the program that a command line or a running process really stands for, looking past
 * wrappers, script interpreters and Wine loaders. One path takes an argv and returns the program
 * as it is written there. The other starts from a live process, reads its arguments and
 * environment, and resolves the name to a file on disk; when a step fails it falls back to the
 * process's own executable. Both use the same rules for picking a script or a loader's program.
 * For Wine, the prefix must be known before a Windows path can be mapped.
 */
#include "native-core/recognition/metadata/programs.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "native-core/recognition/user_files.hpp"
#include "platform/common/files.hpp"

namespace corvane::application_metadata {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> kLoaders = {"wine", "wine64", "wine-preloader",
                                                      "wine64-preloader"};
// Interpreters named by a prefix: python3.11, perl5.36, ruby3.1 ...
constexpr std::array<std::string_view, 3> kInterpreterFamilies = {"python", "perl", "ruby"};
constexpr std::array<std::string_view, 9> kInterpreters = {"node", "nodejs", "java", "mono", "sh",
                                                           "bash", "dash",   "zsh",  "pypy3"};
// Commands in front of another command: skipped with their options.
constexpr std::array<std::string_view, 7> kWrappers = {
    "env", "gamemoderun", "mangohud", "prime-run", "primusrun", "optirun", "nice"};
// Commands that start a program they do not name as a file.
constexpr std::array<std::string_view, 10> kHiding = {
    "flatpak",    "snap",   "steam",  "xdg-open",  "gio",
    "gtk-launch", "lutris", "heroic", "legendary", "umu-run"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Options of an interpreter that take the next argument as their value.
bool takes_value(std::string_view base, std::string_view option) {
  // Without this the value would pass for the script: "python3 -W ignore run.py" would give
  // "ignore".
  if (base == "java") return option == "-cp" || option == "-classpath" || option == "--class-path";
  if (base.starts_with("python") || base.starts_with("pypy")) {
    return option == "-W" || option == "-X" || option == "--check-hash-based-pycs";
  }
  return false;
}

// Options after which no script follows: inline code or a module.
bool inline_code(std::string_view base, std::string_view option) {
  if (base.starts_with("python") || base.starts_with("pypy")) {
    // Python accepts the code joined to the option, as in "-cpass", hence the prefix test.
    return option.starts_with("-c") || option == "-m";
  }
  if (base.starts_with("perl")) return option.starts_with("-e") || option.starts_with("-E");
  if (base.starts_with("ruby")) return option.starts_with("-e");
  if (base == "node" || base == "nodejs") {
    return option == "-e" || option == "--eval" || option == "-p" || option == "--print";
  }
  if (base == "sh" || base == "bash" || base == "dash" || base == "zsh") {
    // "-c", and clusters such as "-lc".
    return !option.starts_with("--") && option.find('c') != std::string_view::npos;
  }
  return false;
}

// The script of an interpreter's argv (argv[0] is the interpreter): for java only "-jar X".
std::optional<std::string> script_of(std::string_view base, const std::vector<std::string>& argv,
                                     std::size_t from) {
  // The caller passes the index just after the interpreter, which is not 1 when wrappers stand in
  // front of it.
  for (std::size_t i = from; i < argv.size(); ++i) {
    std::string_view arg = argv[i];
    if (base == "java") {
      if (arg == "-jar") {
        return i + 1 < argv.size() ? std::optional<std::string>(argv[i + 1]) : std::nullopt;
      }
      if (takes_value(base, arg)) {
        ++i;
        continue;
      }
      if (arg.starts_with("-")) continue;
      return std::nullopt;  // a class name, not a file
    }
    // "--" ends the options, so the next argument is the script even if it begins with a dash.
    if (arg == "--") {
      return i + 1 < argv.size() ? std::optional<std::string>(argv[i + 1]) : std::nullopt;
    }
    if (arg.starts_with("-") && arg.size() > 1) {
      // Must come before the value check and the skip, or an argument of the inline code would be
      // taken for a script.
      if (inline_code(base, arg)) return std::nullopt;
      if (takes_value(base, arg)) ++i;
      continue;
    }
    if (arg.empty()) return std::nullopt;
    return std::string(arg);
  }
  return std::nullopt;
}

bool is_file(const fs::path& path) {
  // The error code overload makes a missing or unreadable path count as no file instead of
  // throwing.
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The part after the last '/' or '\'.
std::string_view base_name(std::string_view text) {
  auto slash = text.find_last_of("/\\");
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

// Empty text is refused too: the result becomes a single folder name in the prefix path.
bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The program argument of a loader's command line: the first piece that is not a loader
// itself (the preloader is started as "wine64-preloader wine64 C:\..."; Wine may also have
// rewritten the command line to start with the program).
std::optional<std::string> program_argument(const std::vector<std::string>& arguments) {
  for (const auto& piece : arguments) {
    if (wine_loader(base_name(piece))) continue;
    // An option ahead of the program, as in "wine --version", means that no program is named.
    if (piece.empty() || piece.front() == '-') return std::nullopt;
    return piece;
  }
  return std::nullopt;
}

// The Proton prefix of a loader inside <library>/steamapps/common/<Proton>/...: the library's
// steamapps/compatdata/<app id>/pfx.
std::optional<fs::path> proton_prefix(const fs::path& loader, std::string_view app_id) {
  if (!all_digits(app_id)) return std::nullopt;
  fs::path steamapps;
  fs::path walked;
  // The last "steamapps" in the path wins. A loader at /g/steamapps/common/P/bin/wine64 with the
  // app id 620 gives /g/steamapps/compatdata/620/pfx.
  for (const auto& part : loader) {
    walked /= part;
    if (part == "steamapps") steamapps = walked;
  }
  if (steamapps.empty()) return std::nullopt;
  return steamapps / "compatdata" / std::string(app_id) / "pfx";
}

}  // namespace

bool wine_loader(std::string_view file_name) {
  return listed(kLoaders, file_name);
}

bool interpreter(std::string_view file_name) {
  if (listed(kInterpreters, file_name)) return true;
  return std::any_of(
      kInterpreterFamilies.begin(), kInterpreterFamilies.end(), [&](std::string_view family) {
        if (!file_name.starts_with(family)) return false;
        std::string_view rest = file_name.substr(family.size());
        // An empty rest passes, so plain "python" counts like "python3.11", while "python3-config"
        // does not.
        return std::all_of(rest.begin(), rest.end(),
                           [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
      });
}

bool launcher_command(std::string_view file_name) {
  // named_program steps over the first list and gives up on the second; here a name in either
  // counts.
  return listed(kWrappers, file_name) || listed(kHiding, file_name);
}

// Wrappers may be nested, so each round drops one with its options. "env A=1 nice -n 5 wine64
// game.exe" loses env and A=1, then nice, -n and 5, and the loader left over yields game.exe. The
// flag in the result is true when the name was found behind a loader or an interpreter.
std::optional<NamedProgram> named_program(const std::vector<std::string>& argv) {
  std::size_t i = 0;
  // Wrappers in front: env with its options and settings, and the like.
  while (i < argv.size()) {
    std::string base(base_name(argv[i]));
    if (!listed(kWrappers, base)) break;
    ++i;
    while (i < argv.size()) {
      std::string_view arg = argv[i];
      if (base == "env" && (arg == "-u" || arg == "--unset" || arg == "-C" || arg == "--chdir")) {
        // This can step past the end when the value is missing; the loop conditions and the check
        // after the loops catch that.
        i += 2;
      } else if (base == "nice" && arg == "-n") {
        i += 2;
      } else if (arg.starts_with("-") || (base == "env" && arg.find('=') != std::string::npos)) {
        ++i;
      } else {
        break;
      }
    }
  }
  if (i >= argv.size() || argv[i].empty()) return std::nullopt;
  std::string base(base_name(argv[i]));
  if (listed(kHiding, base)) return std::nullopt;
  if (wine_loader(base)) {
    // The loader stays in the list, as program_argument skips loader names itself.
    std::vector<std::string> rest(argv.begin() + static_cast<std::ptrdiff_t>(i), argv.end());
    auto program = program_argument(rest);
    if (!program) return std::nullopt;
    return NamedProgram{std::move(*program), true};
  }
  if (interpreter(base)) {
    auto script = script_of(base, argv, i + 1);
    if (!script) return std::nullopt;
    return NamedProgram{std::move(*script), true};
  }
  // Returned as written: a bare command name is not looked up in PATH here.
  return NamedProgram{argv[i], false};
}

std::optional<fs::path> map_windows_path(const fs::path& prefix, std::string_view path) {
  if (path.starts_with("\\??\\")) path.remove_prefix(4);
  if (path.size() >= 3 && ascii_letter(path[0]) && path[1] == ':' &&
      (path[2] == '\\' || path[2] == '/')) {
    // Setting bit 0x20 lower-cases an ASCII letter, which the check above has ensured; Wine names
    // its drive links in lower case.
    std::string drive{static_cast<char>(path[0] | 0x20), ':'};
    std::string_view rest = path.substr(3);
    while (!rest.empty() && (rest.front() == '\\' || rest.front() == '/')) rest.remove_prefix(1);
    auto file = user_files::within(prefix / "dosdevices" / drive, rest);
    if (!file || !is_file(*file)) return std::nullopt;
    return file;
  }
  if (!path.empty() && path.front() == '/') {
    auto file = common::files::canonical_path(fs::path(std::string(path)));
    if (!file || !is_file(*file)) return std::nullopt;
    return file;
  }
  // Relative names and forms such as "C:game.exe" depend on a current folder that is not known
  // here.
  return std::nullopt;
}

// The sources are tried from the most explicit to the default. A path variable that is set settles
// the matter even when its value is relative: the result is then nothing, not a later source. A
// Steam app id that leads to no prefix does fall through to the home folder.
std::optional<fs::path> wine_prefix(desktop::ProcessTable& table,
                                    const desktop::ProcessInfo& process,
                                    const std::optional<fs::path>& home) {
  if (auto prefix = table.environment_value(process.pid, "WINEPREFIX")) {
    fs::path p(*prefix);
    return p.is_absolute() ? std::optional<fs::path>(p) : std::nullopt;
  }
  if (auto compat = table.environment_value(process.pid, "STEAM_COMPAT_DATA_PATH")) {
    fs::path p(*compat);
    // The variable names the folder around the prefix, so "pfx" is added, as in the path built
    // from an app id.
    return p.is_absolute() ? std::optional<fs::path>(p / "pfx") : std::nullopt;
  }
  if (process.executable) {
    if (auto app = table.environment_value(process.pid, "SteamAppId")) {
      if (auto p = proton_prefix(*process.executable, *app)) return p;
    }
  }
  if (home && home->is_absolute()) return *home / ".wine";
  return std::nullopt;
}

std::optional<Program> program_of(desktop::ProcessTable& table, const desktop::ProcessInfo& process,
                                  const std::optional<fs::path>& home) {
  if (!process.executable) return std::nullopt;
  // The fallback for every failure below. Its second member stays empty, as it is filled only with
  // the Windows program's name as the command line gave it.
  Program own{*process.executable, std::nullopt};
  const std::string base = process.executable->filename().string();
  if (interpreter(base)) {
    // The script it runs, named by an absolute path; an interpreter running anything else
    // stays itself.
    auto arguments = table.arguments(process.pid);
    if (!arguments || arguments->empty()) return own;
    auto script = script_of(base, *arguments, 1);
    // A relative script name would have to be resolved against the process's working folder, which
    // is not consulted.
    if (!script || !fs::path(*script).is_absolute()) return own;
    auto file = common::files::canonical_path(*script);
    if (!file || !is_file(*file)) return own;
    return Program{std::move(*file), std::nullopt};
  }
  if (!wine_loader(base)) return own;
  auto arguments = table.arguments(process.pid);
  if (!arguments) return own;
  auto program = program_argument(*arguments);
  if (!program) return own;
  // Looked up only once a program is named, since the prefix serves just to map that name.
  auto prefix = wine_prefix(table, process, home);
  if (!prefix) return own;
  auto file = map_windows_path(*prefix, *program);
  if (!file) return own;
  return Program{std::move(*file), std::move(*program)};
}

}  // namespace corvane::application_metadata
