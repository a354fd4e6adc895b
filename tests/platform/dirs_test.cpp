/*
 * Checks where the platform layer puts configuration and data: absolute XDG variables win,
 * relative or empty ones fall back under the home directory, APPDATA overrides the shared
 * directory, and building the start-up state only names the vault and known-hosts files without
 * creating anything.
 */
#include "platform/dirs.hpp"

#include <gtest/gtest.h>

#include "core/app_state.hpp"
#include "support/temp_home.hpp"

namespace vlm {
namespace {
namespace fs = std::filesystem;

TEST(Dirs, XdgVariablesWinAndRelativeOnesAreIgnored) {
  test::TempHome home;
  EXPECT_EQ(platform::config_dir(), home.config_home() / "com.orvandelkast.desktop");
  EXPECT_EQ(platform::data_dir(), home.data_home() / "com.orvandelkast.desktop");
  EXPECT_EQ(platform::shared_appdata_dir(), home.config_home());

  // A relative path and an empty value both count as unset, giving the ~/.config and
  // ~/.local/share defaults.
  home.set("XDG_CONFIG_HOME", "relative/dir");
  home.set("XDG_DATA_HOME", "");
  EXPECT_EQ(platform::config_dir(), home.home() / ".config" / "com.orvandelkast.desktop");
  EXPECT_EQ(platform::data_dir(), home.home() / ".local/share" / "com.orvandelkast.desktop");
  EXPECT_EQ(platform::shared_appdata_dir(), home.home() / ".config");

  home.set("APPDATA", "/somewhere/roaming");
  EXPECT_EQ(platform::shared_appdata_dir(), fs::path("/somewhere/roaming"));
}

TEST(Dirs, StartUpStateNamesBothFilesAndTouchesNothing) {
  test::TempHome home;
  const auto state = make_app_state();
  EXPECT_EQ(state->vault_path, home.app_config_dir() / "vault.json");
  EXPECT_EQ(state->known_hosts_path, home.app_config_dir() / "known_hosts.json");
  EXPECT_FALSE(fs::exists(home.app_config_dir()));
}

}  // namespace
}  // namespace vlm
