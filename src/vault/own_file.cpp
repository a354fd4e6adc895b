#include "vault/own_file.hpp"

#include <cerrno>

#include "common/file_io.hpp"
#include "vault/fingerprint.hpp"

namespace vlm::vault {
namespace fs = std::filesystem;
namespace {

bool out_of_descriptors(const Error& error) {
  const std::optional<int> code = error.os_code();
  return code == EMFILE || code == ENFILE;
}

std::string file_name(std::string_view kind, const fs::path& path) {
  return std::string(kind) + " file " + path.string();
}

// The process had no descriptor left to open the file with, which says
// nothing about the file.
Error descriptors_used_up(Error cause, std::string_view kind, const fs::path& path) {
  return std::move(cause.context("out of file descriptors")).context("cannot open the " + file_name(kind, path));
}

}  // namespace

Error unusable_file(Error cause, std::string_view kind, const fs::path& path) {
  return std::move(cause).context("cannot use the " + file_name(kind, path) + " (kept unchanged)");
}

std::string file_digest(std::string_view bytes) { return sha256_hex(bytes); }

Result<std::optional<OwnFileText>> read_own_file(const fs::path& path, std::string_view kind) {
  Result<std::string> text = read_file(path, kOwnFileMib);
  if (!text) {
    const std::optional<int> code = text.error().os_code();
    if (code == ENOENT || code == ENOTDIR) return std::optional<OwnFileText>();
    if (out_of_descriptors(text.error())) return descriptors_used_up(std::move(text).error(), kind, path);
    return unusable_file(std::move(text).error(), kind, path);
  }
  std::string digest = file_digest(*text);
  return std::optional<OwnFileText>(OwnFileText{std::move(text).value(), std::move(digest)});
}

Status write_own_file(const fs::path& path, std::string_view kind, std::string_view text) {
  if (text.size() > (kOwnFileMib << 20)) {
    return Error("the " + file_name(kind, path) + " would be larger than " + std::to_string(kOwnFileMib) + " MiB");
  }
  return write_file_atomic(path, text, 0600);
}

Status make_own_directory(const fs::path& path) {
  const fs::path dir = path.parent_path();
  return create_dirs(dir, 0700).context("cannot create the directory " + dir.string());
}

Result<FileLock> lock_own_file(const fs::path& path, std::string_view kind) {
  if (Status made = make_own_directory(path); !made) return std::move(made).error();
  fs::path lock_file = path;
  lock_file += ".lock";
  Result<FileLock> lock = FileLock::acquire(lock_file);
  if (lock) return lock;
  if (out_of_descriptors(lock.error())) return descriptors_used_up(std::move(lock).error(), kind, path);
  return std::move(lock).error().context("cannot lock the " + file_name(kind, path));
}

}  // namespace vlm::vault
