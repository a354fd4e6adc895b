// Reading the import's input files whole as UTF-8 text: the export file, the
// key files it names and the OpenSSH known_hosts file beside it.
//
// The export names paths freely, so only regular files are read. The path is
// checked before it is opened, opened without blocking, and checked again on
// the open descriptor: a FIFO, a socket or a device (/dev/zero, a terminal)
// is refused at once instead of blocking the calling thread (the vault queue)
// or filling memory. A file larger than `max_mib` MiB is refused too, also one
// that grows past it while being read.
//
// Errors (the cause only; callers add their labels):
//   the system's text for a failed stat/open/read ("{msg} (os error {n})"),
//   "not a regular file", "larger than {n} MiB", "not UTF-8 text".
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "common/error.hpp"

namespace vlm::import {

Result<std::string> read_text_file(const std::filesystem::path& path, size_t max_mib);

}  // namespace vlm::import
