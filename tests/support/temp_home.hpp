// A private home for one test: a fresh temporary directory with HOME,
// XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME and XDG_RUNTIME_DIR pointing
// into it, APPDATA and DBUS_SESSION_BUS_ADDRESS unset (no session bus, so no
// desktop keyring). Everything is restored and removed afterwards.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace vlm::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the scope (nullopt: unset it).
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

class TempHome {
 public:
  TempHome();
  ~TempHome();
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path home() const { return root() / "home"; }
  std::filesystem::path config_home() const { return root() / "config"; }
  std::filesystem::path data_home() const { return root() / "data"; }
  // The program's configuration directory under config_home().
  std::filesystem::path app_config_dir() const;

  // Sets a further variable for this home's lifetime.
  void set(const std::string& name, std::optional<std::string> value);

 private:
  TempDir dir_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// Mode bits (07777) of a path, or -1 if it does not exist.
int file_mode(const std::filesystem::path& path);

std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, const std::string& text);

// Special files for tests of what is found in a file's place. A character
// device node with the numbers of /dev/null (harmless when opened), made by
// mknod: false when the system refuses (it needs CAP_MKNOD). A unix socket,
// bound and closed, so that only its entry stays.
bool make_device_node(const std::filesystem::path& path);
void make_socket(const std::filesystem::path& path);

}  // namespace vlm::test
