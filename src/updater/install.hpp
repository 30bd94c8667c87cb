// Putting a verified package in place of the running program's folder.
//
// The program folder (the running executable's folder, e.g. ~/.local/lib/quilm) has two
// siblings named after it: "{name}.staging", where a package is unpacked, and
// "{name}.previous", the program that an update replaced, kept until the new program has
// started once. The swap exchanges the program folder and the staging folder in one
// rename, so a crash at any moment leaves a whole program at the program folder's path.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quilm::updater {

// scripts/install and every update leave this file in the program folder; updates
// replace only a folder that holds it, never a build folder or a system location.
inline constexpr std::string_view kInstalledMarker = ".quilm-installed";
// The executable a package must carry.
inline constexpr std::string_view kExecutableName = "quilm";

struct ProgramFolders {
    std::filesystem::path current;
    std::filesystem::path staging;
    std::filesystem::path previous;
};

ProgramFolders program_folders(const std::filesystem::path& program_dir);

// Why another user could change the folder that holds the program folder, where the
// downloads, the staging folder and the replaced program are made: it belongs to a user
// other than this one and root, or its group or everyone may write it (a sticky folder
// too). Nullopt when only its owner can. Updates leave a program in such a folder alone.
std::optional<std::string> shared_parent(const ProgramFolders& folders);

// Unpacks the open `package` (already verified) into the staging folder and swaps it in.
// On any failure the program folder is left as it was and the staging folder is removed.
std::expected<void, std::string> install_package(int package,
                                                 const std::filesystem::path& program_dir);

// Removes the folder of the program an update replaced, if there is one; called once the
// new program has started.
void remove_previous_program(const std::filesystem::path& program_dir);

} // namespace quilm::updater
