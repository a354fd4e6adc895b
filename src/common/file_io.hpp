// Whole-file reads and writes of the program's own files.
//
// Every whole-file write goes through write_file_atomic: the bytes go to a
// temporary file in the same directory, are flushed to disk, and the temporary
// file is renamed over the target, so a reader sees either the old or the new
// content, never a part. A temporary file left by a writer that was killed
// mid-write (".<name>.<uuid>.tmp") is removed by a later write to the same
// file once no writer holds it. Failures are Errors whose cause is
// os_error_text.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace vlm {

// Writes `bytes` as the whole content of `path` with permission bits `mode`
// (applied whatever the umask). The directory must exist.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// Creates `dir` and every missing ancestor. Directories it creates get
// `mode`; an existing directory keeps its mode unless `tighten` is set, in
// which case `dir` itself is narrowed to `mode`.
Status create_dirs(const std::filesystem::path& dir, mode_t mode, bool tighten = false);

// Writes every byte of `bytes` to `fd`, retrying short and interrupted
// writes.
Status write_all(int fd, std::string_view bytes);

// Reads the whole file. A missing file is an Error with os_code ENOENT.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace vlm
