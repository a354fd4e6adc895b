// Whole-file reads and writes of the program's own files and of the files
// that outside input names.
//
// Every whole-file write goes through write_file_atomic: the bytes go to a
// temporary file in the same directory, are flushed to disk, and the temporary
// file is renamed over the target, so a reader sees either the old or the new
// content, never a part. A temporary file left by a writer that was killed
// mid-write (".<name>.<uuid>.tmp") is removed by a later write to the same
// file once no writer holds it. Every whole-file read goes through read_file,
// which reads regular files only, without blocking, up to a cap. Failures are
// Errors whose cause is os_error_text unless said otherwise.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace vlm {

// What a write does with a symbolic link at the path it is given.
enum class AtLink {
  // Writes the file it leads to (the temporary file goes beside that file)
  // and the link stays, so a file kept elsewhere through a link keeps
  // receiving the changes.
  Follow,
  // Replaces the link itself with the new file; nothing it leads to is
  // touched. For files no one keeps elsewhere (an update's files).
  Replace,
};

// Writes `bytes` as the whole content of `path` with permission bits `mode`
// (applied whatever the umask). The directory must exist. Only a regular
// file is ever replaced: anything else at `path` (a FIFO, a socket, a
// device, a directory), or where its link leads when links are followed, is
// refused and stays as it is: "{path} is not a regular file", "{path} leads
// to {target}, which is not a regular file".
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                         AtLink at_link = AtLink::Follow);

// Renames `from` over `to` (same file system) and makes the rename durable.
Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Renames `from` to `to` (same file system) unless something is at `to`
// already: then an Error with os_code EEXIST, and nothing changes. The
// rename is made durable.
Status rename_unless_taken(const std::filesystem::path& from, const std::filesystem::path& to);

// For the program's last moment: waits until no write_file_atomic or
// replace_file is in progress and holds every later one back for good, so
// that an ending program leaves each file whole and in place.
void stop_file_writes();

// Creates `dir` and every missing ancestor. Directories it creates get
// `mode` (whatever the umask; set through a descriptor of each, so where no
// /proc is mounted too); a directory that exists already, or that a
// link at its place leads to, is used as it is: the mode of a directory we
// did not make is never changed, nor anything changed through a link.
Status create_dirs(const std::filesystem::path& dir, mode_t mode);

// Writes every byte of `bytes` to `fd`, retrying short and interrupted
// writes.
Status write_all(int fd, std::string_view bytes);

// Reads the whole file at `path` (a link is followed) if it is a regular file
// of at most `max_mib` MiB. The path is checked before it is opened (opening
// a device can have effects of its own), opened without blocking and checked
// again on the descriptor, so a FIFO, a socket or a device (/dev/zero, a
// terminal) is refused at once, "not a regular file", instead of blocking the
// caller or filling memory; a larger file, also one that grows past the cap
// while it is read, is refused, "larger than {n} MiB". A missing file is an
// Error with os_code ENOENT (ENOTDIR when a part of the path is not a
// directory).
Result<std::string> read_file(const std::filesystem::path& path, size_t max_mib);

}  // namespace vlm
