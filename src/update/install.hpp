// Putting a downloaded release in place of the running executable (Linux,
// which can rename over a running executable).
//
//   new file     the executable's path, its extension replaced by "new.exe"
//   backup file  the same with "old.exe"
//
// install(settings, manifest, exe) runs these steps; the first that fails
// ends it with its text:
//  1. download `url` whole into memory (http_get.hpp; its limit covers the
//     whole download), at most kMaxDownloadMib MiB;
//  2. fewer than 100,000 bytes: "descarga sospechosamente chica";
//  3. the integrity check (signature.hpp): nothing is written before it passes;
//  4. the new file, written atomically with the executable's mode less its
//     set-id bits;
//  5. the restart waiter (restart_waiter.hpp);
//  6. the backup: a copy of the executable, written atomically;
//  7. the new file renamed over the executable.
// Steps 4 and 6 replace a link at their place rather than write through it,
// and refuse anything else there that is not a regular file (a FIFO, a
// device, a directory): "{path} is not a regular file".
// A failure in 5 to 7 stops the waiter, so the running program goes on as
// before (files written by earlier steps stay). On success the answer is the
// waiter, still waiting: the caller lets it go and ends the program, and the
// waiter starts the new executable.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "common/error.hpp"
#include "update/manifest.hpp"
#include "update/restart_waiter.hpp"
#include "update/settings.hpp"

namespace vlm::update {

// The smallest download that is installed.
inline constexpr size_t kMinimumDownload = 100'000;
// The largest: a release is about 3 MiB, so this leaves it room to grow many
// times over, while an answer without end stops here (the whole download is
// held in memory). Within the 20 s transfer limit a larger file could not
// arrive on most connections anyway.
inline constexpr size_t kMaxDownloadMib = 128;
// The running program is copied aside whole; a test build is over 100 MiB.
inline constexpr size_t kMaxProgramMib = 1024;

// The running executable, as /proc/self/exe names it; fails when the file
// has been removed or replaced since the program started.
Result<std::filesystem::path> running_executable();

// The executable's path with its extension (the last "." of the file's name
// and what follows, a leading "." not counted) replaced by `extension`:
// /opt/vlm/client.bin and "new.exe" give /opt/vlm/client.new.exe,
// /opt/vlm/vlm-ssh-client gives /opt/vlm/vlm-ssh-client.new.exe.
std::filesystem::path sibling_path(const std::filesystem::path& exe, std::string_view extension);

Result<RestartWaiter> install(const Settings& settings, const Manifest& manifest, const std::filesystem::path& exe);

}  // namespace vlm::update
