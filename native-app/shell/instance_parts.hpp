#pragma once
// What the instance's files declare for one another: its folder, its owner's making, and the
// request as it goes on the wire.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native-app/shell/instance.hpp"
#include "native-app/shell/instance_io.hpp"

namespace corvane::shell::instance::detail {

// instance_folder.cpp

// Creates the data directory unless a link stands there (kDataRedirect then) and makes it 0700,
// on a descriptor opened without following a link: one put there meanwhile is refused, never
// followed. The directory, open: what is made in it is made through this descriptor.
std::expected<UniqueFd, std::string> make_data_directory(const fs::path& dir);

// The instance's lock file in the data directory open at `data` (`data_dir`, for the sentences),
// opened without following a link, created when missing.
std::expected<UniqueFd, std::string> open_lock(int data, const fs::path& data_dir);

std::string folder_failed(const fs::path& dir, std::string_view step, int err);

// The instance's folder (kFolderName) in the data directory open at `data`, open: made here when
// missing, else one this user made before, 0700. `dir` is its path, for the sentences. Nothing
// follows a link at its place or changes the mode of a folder this call did not make: the place
// is opened without following a link and checked on that descriptor. Its parent is this user's
// alone (socket_directory), so no other user can make it first or put a link there; what does
// stand there (the user's own doing, or an administrator's) is refused.
std::expected<UniqueFd, std::string> instance_folder(int data, const fs::path& dir);

// instance_owner.cpp

// The instance, its folder made and its socket served through the data directory open at `data`.
std::expected<Instance, std::string> become_owner(rt::Runtime& runtime, const fs::path& data_dir,
                                                  UniqueFd data, UniqueFd lock, std::uint8_t kind,
                                                  bool flag, EventSink events);

// instance_handover.cpp

// The request as it goes on the wire, its launch's id after it; none for a link too long to
// send. It goes in one write, so the owner finds the id there once it has read the request.
std::optional<std::vector<unsigned char>> request_bytes(const Request& request, const LaunchId& id);

}  // namespace corvane::shell::instance::detail
