#include "update/install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/app_version.hpp"
#include "common/file_io.hpp"
#include "common/os_error.hpp"
#include "update/http_get.hpp"
#include "update/signature.hpp"

namespace vlm::update {
namespace fs = std::filesystem;

Result<fs::path> running_executable() {
  std::string target(4096, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", target.data(), target.size());
  if (length < 0) return os_error(errno);
  if (static_cast<size_t>(length) == target.size()) return os_error(ENAMETOOLONG);
  target.resize(static_cast<size_t>(length));
  // The kernel's mark for an executable that was removed or replaced.
  if (target.ends_with(" (deleted)")) {
    return Error("the running executable " + target.substr(0, target.size() - 10) +
                 " was removed or replaced since the program started");
  }
  return fs::path(target);
}

fs::path sibling_path(const fs::path& exe, std::string_view extension) {
  return fs::path(exe).replace_extension(extension);
}

Result<RestartWaiter> install(const Settings& settings, const Manifest& manifest, const fs::path& exe) {
  const fs::path new_file = sibling_path(exe, "new.exe");

  auto body = http_get(manifest.url, FetchOptions{settings.transfer_limit, settings.ca_file, kMaxDownloadMib});
  if (!body) return std::move(body).error();
  if (body->size() < kMinimumDownload) return Error("descarga sospechosamente chica");
  if (Status trusted = verify_download(settings.public_key, manifest, *body, app_version()); !trusted) {
    return std::move(trusted).error();
  }

  struct stat running{};
  if (::stat(exe.c_str(), &running) != 0) return os_error(errno);
  const mode_t mode = running.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID);
  // Whatever another hand left at these two places is replaced, never
  // written through (a link there would lead the download anywhere).
  if (Status written = write_file_atomic(new_file, *body, mode, AtLink::Replace); !written) {
    return std::move(written).error();
  }

  auto waiter = RestartWaiter::start(exe);
  if (!waiter) return std::move(waiter).error();
  // From here on a failure lets the waiter go before anything else happens.
  auto old = read_file(exe, kMaxProgramMib);
  if (!old) return std::move(old).error();
  if (Status kept = write_file_atomic(sibling_path(exe, "old.exe"), *old, mode, AtLink::Replace); !kept) {
    return std::move(kept).error();
  }
  if (Status moved = replace_file(new_file, exe); !moved) return std::move(moved).error();
  return std::move(*waiter);
}

}  // namespace vlm::update
