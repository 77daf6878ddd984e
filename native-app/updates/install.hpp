#pragma once
// The installer as the update drivers and the process entry see it.
//
// Each step takes this build's install settings (config.hpp: Config::install).
//
//   auto prepared = update_install::prepare(staged, settings);  // blocking: expand and verify
//   update_install::handoff(std::move(*prepared), autostart);    // swap, start the helper; quit
//
//   // First thing in main():
//   auto helper = update_install::relaunch_helper_result(argc, argv, settings);
//   if (helper.kind != update_install::HelperOutcome::Kind::NotHelper) return helper.exit_code();

#include <expected>
#include <filesystem>
#include <string>

#include "native-app/updates/bundle.hpp"
#include "native-app/updates/staging.hpp"

namespace corvane::update_install {

// One prepared bundle; dropping it unused removes its staging directory.
struct PreparedUpdate {
  update_bundle::PreparedBundle bundle;
};

// Re-checks the staged archive's length and digest.
std::expected<void, std::string> verify_bytes(const updates::StagedUpdate& staged);
std::expected<PreparedUpdate, std::string> prepare(const updates::StagedUpdate& staged,
                                                   const update_bundle::InstallSettings& settings);
std::expected<void, std::string> handoff(PreparedUpdate prepared, bool autostart);
std::expected<void, std::string> confirm_startup(const std::filesystem::path& data_dir,
                                                 const update_bundle::InstallSettings& settings);

struct HelperOutcome {
  enum class Kind { NotHelper, Succeeded, Failed } kind = Kind::NotHelper;
  std::string message;
  int exit_code() const { return kind == Kind::Succeeded ? 0 : 1; }
};
HelperOutcome relaunch_helper_result(int argc, const char* const* argv,
                                     const update_bundle::InstallSettings& settings);

}  // namespace corvane::update_install
