/*
 * Resolves per-user directories from the environment with XDG-style fallbacks: an absolute
 * environment value wins, else a path under the home directory, which comes from HOME or else from
 * the password database. Nothing is cached, so each call reads the environment again.
 */
#include "platform/dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace vlm::platform {
namespace fs = std::filesystem;
namespace {

std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  // Only values beginning with '/' count, so an empty or relative value such as "foo" is treated
  // as unset and the next source is tried.
  if (value == nullptr || *value == '\0' || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

std::optional<fs::path> xdg_base(const char* variable, const char* home_relative) {
  if (auto from_env = absolute_env(variable)) return from_env;
  if (auto home = home_dir()) return *home / home_relative;
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> home_dir() {
  if (auto home = absolute_env("HOME")) return home;
  const long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when the system sets no limit, and the buffer then falls back to 16384
  // bytes.
  std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<fs::path> config_dir() {
  if (auto base = xdg_base("XDG_CONFIG_HOME", ".config")) return *base / kAppIdentifier;
  return std::nullopt;
}

fs::path shared_appdata_dir() {
  // APPDATA is honoured as given (other programs sharing the file set it).
  if (const char* appdata = std::getenv("APPDATA"); appdata != nullptr && *appdata != '\0') {
    return fs::path(appdata);
  }
  if (auto base = xdg_base("XDG_CONFIG_HOME", ".config")) return *base;
  return fs::path(".");
}

std::optional<fs::path> data_dir() {
  if (auto base = xdg_base("XDG_DATA_HOME", ".local/share")) return *base / kAppIdentifier;
  return std::nullopt;
}

}  // namespace vlm::platform
