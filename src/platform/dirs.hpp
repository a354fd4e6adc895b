// Where the program keeps its files on this system.
//
//  - configuration directory: $XDG_CONFIG_HOME (else ~/.config) joined with
//    the application identifier; none when neither can be found.
//  - shared application-data directory: $APPDATA if set, else
//    $XDG_CONFIG_HOME, else ~/.config, else "." (the current directory).
//  - web view data directory: $XDG_DATA_HOME (else ~/.local/share) joined
//    with the identifier.
// Environment values that are empty or not absolute are ignored, as the XDG
// rules ask. Everything is resolved anew on each call.
#pragma once

#include <filesystem>
#include <optional>

namespace vlm::platform {

inline constexpr const char* kAppIdentifier = "com.orvandelkast.desktop";

std::optional<std::filesystem::path> config_dir();
std::filesystem::path shared_appdata_dir();
std::optional<std::filesystem::path> data_dir();

// The user's home directory: $HOME, else the password database; none if
// neither names a directory path.
std::optional<std::filesystem::path> home_dir();

}  // namespace vlm::platform
