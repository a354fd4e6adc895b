#include "common/file_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "common/os_error.hpp"
#include "common/uuid.hpp"

namespace vlm {
namespace fs = std::filesystem;
namespace {

// Closes a descriptor on scope exit.
struct FdGuard {
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

// Makes a finished rename durable: the directory entry itself is flushed.
void sync_directory(const fs::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// The file a write to `path` replaces: `path` itself, or the file that the
// link at `path` (and each link it leads to) names.
Result<fs::path> write_target(const fs::path& path) {
  constexpr int kMaxLinks = 40;  // as the system follows them
  fs::path target = path;
  for (int followed = 0; followed < kMaxLinks; ++followed) {
    struct stat info{};
    if (::lstat(target.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return target;
    std::error_code error;
    const fs::path next = fs::read_symlink(target, error);
    if (error) return os_error(error.value());
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  return os_error(ELOOP);
}

// Refuses to replace what is not a regular file: replacing a FIFO or a
// device node would destroy it (as root, a system device), a directory
// cannot be. Nothing at `target` yet is fine, and so is a link there, which
// only a write that replaces links (AtLink::Replace) leaves unresolved.
Status replaceable(const fs::path& asked, const fs::path& target) {
  struct stat info{};
  if (::lstat(target.c_str(), &info) != 0) return errno == ENOENT ? Status{} : Status{os_error(errno)};
  if (S_ISREG(info.st_mode) || S_ISLNK(info.st_mode)) return {};
  if (asked == target) return Error(target.string() + " is not a regular file");
  return Error(asked.string() + " leads to " + target.string() + ", which is not a regular file");
}

Error too_large(size_t max_mib) { return Error("larger than " + std::to_string(max_mib) + " MiB"); }

// Held shared by each write in progress, and for good by stop_file_writes.
std::shared_mutex& writes_gate() {
  static std::shared_mutex gate;
  return gate;
}

// A temporary file is named ".<name>.<uuid>.tmp" beside its target.
std::string temp_name(const std::string& name) { return "." + name + "." + new_uuid_v4() + ".tmp"; }

bool is_temp_name_of(std::string_view entry, std::string_view name) {
  constexpr size_t kUuidLength = 36;
  const std::string_view suffix = ".tmp";
  if (entry.size() != 1 + name.size() + 1 + kUuidLength + suffix.size()) return false;
  if (entry[0] != '.' || entry.substr(1, name.size()) != name || entry[1 + name.size()] != '.') return false;
  if (!entry.ends_with(suffix)) return false;
  const std::string_view uuid = entry.substr(2 + name.size(), kUuidLength);
  for (size_t i = 0; i < uuid.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? uuid[i] != '-' : !std::isxdigit(static_cast<unsigned char>(uuid[i]))) return false;
  }
  return true;
}

// A writer locks its temporary file right after creating it and keeps the
// lock until the rename is done; a temporary file younger than this may be
// one whose writer has not taken the lock yet.
constexpr time_t kFreshTempSeconds = 2;

// Removes the temporary files of writes to `name` in `dir` that their writer
// abandoned (it was killed between creating and renaming one): those that no
// writer holds locked and that are not fresh. Best effort.
void remove_abandoned_temps(const fs::path& dir, const std::string& name) {
  DIR* listing = ::opendir(dir.empty() ? "." : dir.c_str());
  if (listing == nullptr) return;
  const int dir_fd = ::dirfd(listing);
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  while (const dirent* entry = ::readdir(listing)) {
    if (!is_temp_name_of(entry->d_name, name)) continue;
    FdGuard temp{::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    struct stat opened{};
    if (temp.fd < 0 || ::fstat(temp.fd, &opened) != 0 || !S_ISREG(opened.st_mode)) continue;
    if (now.tv_sec - opened.st_mtim.tv_sec < kFreshTempSeconds) continue;
    if (::flock(temp.fd, LOCK_EX | LOCK_NB) != 0) continue;  // its writer is still at work
    // Still the same file under that name: nothing replaced it meanwhile.
    struct stat named{};
    if (::fstatat(dir_fd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) ::unlinkat(dir_fd, entry->d_name, 0);
  }
  ::closedir(listing);
}

}  // namespace

void stop_file_writes() { writes_gate().lock(); }

Status replace_file(const fs::path& from, const fs::path& to) {
  const std::shared_lock writing(writes_gate());
  if (::rename(from.c_str(), to.c_str()) != 0) return os_error(errno);
  sync_directory(to.parent_path());
  return {};
}

Status rename_unless_taken(const fs::path& from, const fs::path& to) {
  const std::shared_lock writing(writes_gate());
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL) return os_error(errno);
    // A file system without the flag (NFS): a link never replaces either.
    if (::link(from.c_str(), to.c_str()) != 0) return os_error(errno);
    ::unlink(from.c_str());
  }
  sync_directory(to.parent_path());
  return {};
}

Status write_file_atomic(const fs::path& link_or_file, std::string_view bytes, mode_t mode, AtLink at_link) {
  const std::shared_lock writing(writes_gate());
  Result<fs::path> target = at_link == AtLink::Follow ? write_target(link_or_file) : Result<fs::path>(link_or_file);
  if (!target) return std::move(target).error();
  const fs::path& path = *target;
  if (Status regular = replaceable(link_or_file, path); !regular) return regular;
  const fs::path dir = path.parent_path();
  const std::string name = path.filename().string();
  const fs::path temp = (dir.empty() ? fs::path(".") : dir) / temp_name(name);
  FdGuard guard{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode)};
  if (guard.fd < 0) return os_error(errno);
  // Held until the rename is done, so that no other writer's clean-up takes
  // this file for an abandoned one (a duplicate shares the lock).
  ::flock(guard.fd, LOCK_EX);
  FdGuard lock{::dup(guard.fd)};
  auto discard = [&](Error error) {
    ::unlink(temp.c_str());
    return error;
  };
  if (::fchmod(guard.fd, mode) != 0) return discard(os_error(errno));
  if (Status written = write_all(guard.fd, bytes); !written) return discard(std::move(written).error());
  if (::fsync(guard.fd) != 0) return discard(os_error(errno));
  if (::close(guard.fd) != 0) {
    guard.fd = -1;
    return discard(os_error(errno));
  }
  guard.fd = -1;
  if (::rename(temp.c_str(), path.c_str()) != 0) return discard(os_error(errno));
  sync_directory(dir);
  remove_abandoned_temps(dir, name);
  return {};
}

Status create_dirs(const fs::path& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat info{};
  // A directory that is there (or that a link there leads to) is someone's:
  // its mode stays as it is.
  const auto existing = [&]() -> Status {
    if (!S_ISDIR(info.st_mode)) return os_error(EEXIST);  // as mkdir(2) reports it
    return {};
  };
  if (::stat(dir.c_str(), &info) == 0) return existing();
  if (errno != ENOENT) return os_error(errno);
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (Status parent = create_dirs(dir.parent_path(), mode); !parent) return parent;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    if (errno != EEXIST || ::stat(dir.c_str(), &info) != 0) return os_error(errno);
    return existing();  // made by another meanwhile
  }
  // mkdir honours the umask; the mode asked for is the one wanted. It is
  // set through a descriptor of the directory: never through a link that
  // took the new directory's place, and without /proc, through which
  // glibc's fchmodat(AT_SYMLINK_NOFOLLOW) works.
  FdGuard made{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (made.fd < 0) return os_error(errno);
  if (::fstat(made.fd, &info) != 0) return os_error(errno);
  // Not the one made (another's, or wider than asked): used as it is.
  if (info.st_uid != ::geteuid() || (info.st_mode & 07777 & ~mode) != 0) return {};
  if (::fchmod(made.fd, mode) != 0) return os_error(errno);
  return {};
}

Result<std::string> read_file(const fs::path& path, size_t max_mib) {
  const size_t max_bytes = max_mib << 20;
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return os_error(errno);
  if (!S_ISREG(info.st_mode)) return Error("not a regular file");

  FdGuard guard{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (guard.fd < 0) return os_error(errno);
  // The path may have been swapped for something else since the stat.
  if (::fstat(guard.fd, &info) != 0) return os_error(errno);
  if (!S_ISREG(info.st_mode)) return Error("not a regular file");
  if (static_cast<uintmax_t>(info.st_size) > max_bytes) return too_large(max_mib);

  // One byte more than the size, so that the end is seen in one read.
  std::string content(static_cast<size_t>(info.st_size) + 1, '\0');
  size_t filled = 0;
  for (;;) {
    if (filled == content.size()) {
      if (content.size() > max_bytes) return too_large(max_mib);
      content.resize(std::min(content.size() * 2, max_bytes + 1));
    }
    const ssize_t got = ::read(guard.fd, content.data() + filled, content.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  content.resize(filled);
  return content;
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

}  // namespace vlm
