// Reading and changing the vault's own files (vault.json, known_hosts.json).
//
// Reads are whole, of regular files only, at most kOwnFileMib MiB (far above
// any real vault: 10,000 hosts take about 5 MB), without blocking: a FIFO or
// a device in a file's place is refused at once (common/file_io.hpp).
//
// Writes: a file is replaced whole (write_file_atomic), and only with text
// that a read would take: a change that would make it larger than the read
// cap is refused, "the {kind} file {path} would be larger than 64 MiB", and
// nothing is written, so an answered change never leaves a file that no
// command can read.
//
// Changes: every read, change and write of one of these files holds the lock
// of "<file name>.lock" beside it (common/file_lock.hpp) from before the read
// to after the write, so two processes on one configuration directory never
// lose each other's acknowledged saves.
//
// Errors name the file. A file that cannot be used is "cannot use the
// {kind} file {path} (kept unchanged): {cause}"; a file that could not be
// reached because the process is out of file descriptors is not damaged and
// is named so: "cannot open the {kind} file {path}: out of file descriptors:
// {cause}". A directory that cannot be made is "cannot create the directory
// {dir}: {cause}".
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/file_lock.hpp"

namespace vlm::vault {

inline constexpr size_t kOwnFileMib = 64;

// What a file's content kept in memory is known by: the SHA-256 digest of
// its bytes, so a file changed by anyone, also to bytes of the same size, is
// told apart; no time stamp is trusted.
std::string file_digest(std::string_view bytes);

struct OwnFileText {
  std::string bytes;
  std::string digest;  // file_digest of the bytes
};

// The file's bytes, or none when there is no such file (nothing at the path,
// or a part of the path that is not a directory). Other failures come
// labelled as above; `kind` is "vault" or "known-hosts".
Result<std::optional<OwnFileText>> read_own_file(const std::filesystem::path& path, std::string_view kind);

// Replaces the file with `text` (0600, atomically; its directory must exist)
// unless `text` is larger than the read cap.
Status write_own_file(const std::filesystem::path& path, std::string_view kind, std::string_view text);

// Labels a fault of the file's content: "cannot use the {kind} file ...".
Error unusable_file(Error cause, std::string_view kind, const std::filesystem::path& path);

// Creates the file's directory (and missing parents, 0700) when missing.
Status make_own_directory(const std::filesystem::path& path);

// Creates the file's directory when missing and takes the file's lock.
Result<FileLock> lock_own_file(const std::filesystem::path& path, std::string_view kind);

}  // namespace vlm::vault
