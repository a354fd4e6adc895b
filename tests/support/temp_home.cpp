/*
 * Gives tests a throwaway directory tree and environment variables that are put back afterwards,
 * plus small file helpers. TempHome holds a TempDir member, so the tree exists before its
 * constructor points HOME and the XDG variables into it, and its destructor restores the variables
 * before that member removes the tree.
 */
#include "support/temp_home.hpp"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vlm::test {
namespace fs = std::filesystem;
namespace {

// nullopt tells an unset variable from an empty one, so restoring can unset it instead of setting
// it to "".
std::optional<std::string> get_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? std::optional<std::string>(value) : std::nullopt;
}

void put_env(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "vlm-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, which is why pattern then holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Tests may leave read-only directories behind; open them up first.
  for (auto it = fs::recursive_directory_iterator(path_, ignored); it != fs::recursive_directory_iterator();
       it.increment(ignored)) {
    // Directories, but not symlinks to them, get owner rwx added so that remove_all can list and
    // empty them; every error here is ignored.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), saved_(get_env(name_)) {
  put_env(name_, value);
}

ScopedEnv::~ScopedEnv() { put_env(name_, saved_); }

TempHome::TempHome() {
  for (const char* dir : {"home", "config", "data", "cache", "runtime"}) fs::create_directories(root() / dir);
  // 0700, replacing whatever the umask gave.
  fs::permissions(root() / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  set("HOME", home().string());
  set("XDG_CONFIG_HOME", config_home().string());
  set("XDG_DATA_HOME", data_home().string());
  set("XDG_CACHE_HOME", (root() / "cache").string());
  set("XDG_RUNTIME_DIR", (root() / "runtime").string());
  set("APPDATA", std::nullopt);
  // No session bus: the desktop keyring of whoever runs the tests stays out
  // of reach (the keyring tests start their own).
  set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
}

TempHome::~TempHome() {
  for (const auto& [name, value] : saved_) put_env(name, value);
}

void TempHome::set(const std::string& name, std::optional<std::string> value) {
  // try_emplace keeps the first saved value: a name set twice is still restored to what it was
  // before this home.
  saved_.try_emplace(name, get_env(name));
  put_env(name, value);
}

fs::path TempHome::app_config_dir() const { return config_home() / "com.orvandelkast.desktop"; }

int file_mode(const fs::path& path) {
  struct stat info{};
  // lstat describes a symlink itself, not its target.
  if (::lstat(path.c_str(), &info) != 0) return -1;
  return static_cast<int>(info.st_mode & 07777);
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool make_device_node(const fs::path& path) {
  return ::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
}

void make_socket(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A byte is kept for the terminating zero, which the zero-filled address already holds after the
  // copied path.
  if (path.string().size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + path.string());
  path.string().copy(address.sun_path, sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  // Closing the bound socket leaves its file entry in place.
  if (fd >= 0) ::close(fd);
  if (!bound) throw std::runtime_error("cannot make a socket at " + path.string());
}

}  // namespace vlm::test
