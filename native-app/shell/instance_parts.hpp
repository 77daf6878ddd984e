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

// Makes the data directory where it is missing, unless a link stands there (kDataRedirect then),
// and makes it 0700 through its descriptor (DataDirectory::fd): one put there meanwhile is
// refused, never followed. What is made in it is made through that descriptor, which this returns.
std::expected<int, PlaceError> make_data_directory(const DataDirectory& dir);

// The instance's lock file in the data directory open at `data` (`data_dir`, for the sentences),
// opened without following a link, created when missing.
std::expected<UniqueFd, PlaceError> open_lock(int data, const fs::path& data_dir);

// The lock on `lock` (the lock file of `data_dir`) taken without waiting: true; false where
// another process holds it; or why neither.
std::expected<bool, PlaceError> try_lock(int lock, const fs::path& data_dir);

// A step on the instance's folder `dir` that failed with `err`.
PlaceError folder_failed(const fs::path& dir, std::string_view step, int err);

// The instance's folder (kFolderName) in the data directory open at `data`, open: made here when
// missing, else one this user made before, 0700. `dir` is its path, for the sentences. Nothing
// follows a link at its place or changes the mode of a folder this call did not make: the place
// is opened without following a link and checked on that descriptor. Its parent is this user's
// alone (socket_directory), so no other user can make it first or put a link there; what does
// stand there (the user's own doing, or an administrator's) is refused.
std::expected<UniqueFd, PlaceError> instance_folder(int data, const fs::path& dir);

// instance_owner.cpp

// The instance, its folder made and its socket served in the data directory, the lock on `lock`
// held: `lock` goes to the owner, and stays the caller's (still locked) where this fails.
std::expected<Guard, PlaceError> become_owner(rt::Runtime& runtime, const DataDirectory& data,
                                              UniqueFd& lock, std::uint8_t kind, bool flag,
                                              EventSink events);

// instance_handover.cpp

// The request as it goes on the wire, its launch's id after it; none for a link too long to
// send. It goes in one write, so the owner finds the id there once it has read the request.
std::optional<std::vector<unsigned char>> request_bytes(const Request& request, const LaunchId& id);

}  // namespace corvane::shell::instance::detail
