#include "app/token_codec.hpp"

#include <gtest/gtest.h>

#include "support/keyring_session.hpp"
#include "support/temp_home.hpp"
#include "vault/secret_key.hpp"
#include "vault/vault_file.hpp"

namespace vlm {
namespace {
namespace fs = std::filesystem;

struct TokenStore {
  test::TempHome home;
  fs::path vault_path = home.app_config_dir() / "vault.json";
  fs::path file = home.app_config_dir() / "protected_storage.json";
  app::TokenCodec codec{vault_path};
  window::ProtectedStore store{file, codec};

  // A vault with one protected value beside the token.
  void save_vault_with_secret() const {
    vault::Vault with_secret;
    vault::Host host;
    host.id = "h";
    host.password = "host-secret";
    with_secret.hosts.push_back(host);
    ASSERT_TRUE(vault::save(vault_path, with_secret).ok());
  }
};

TEST(TokenCodec, KeepsTheTokenOutOfTheFileAndSharesTheVaultKey) {
  TokenStore s;
  s.save_vault_with_secret();

  ASSERT_TRUE(s.store.set("vlmid.token", "bearer-token-value").ok());
  EXPECT_EQ(s.store.get("vlmid.token")->value(), "bearer-token-value");
  EXPECT_EQ(test::read_text(s.file).find("bearer-token-value"), std::string::npos);
  EXPECT_EQ(test::file_mode(s.file), 0600);
  // One key file guards both.
  EXPECT_EQ(std::distance(fs::directory_iterator(s.home.app_config_dir()), fs::directory_iterator()), 3);
  EXPECT_EQ(vault::load(s.vault_path)->hosts[0].password, "host-secret");
}

TEST(TokenCodec, AValueUnderAnotherNameOrWithoutItsKeyDoesNotReveal) {
  TokenStore s;
  ASSERT_TRUE(s.store.set("vlmid.token", "t0ken").ok());
  // The protected text moved under another name is refused.
  const std::string stored = *s.codec.protect("vlmid.token", "t0ken");
  EXPECT_FALSE(s.codec.reveal("other.name", stored).ok());
  EXPECT_FALSE(s.codec.reveal("vlmid.token", "plain text").ok());

  // Key file moved away: the value cannot be revealed and no new key is made
  // behind the user's back for the vault's own protected values.
  fs::rename(vault::key_file_path(s.vault_path), s.home.root() / "moved.key");
  auto revealed = s.store.get("vlmid.token");
  ASSERT_FALSE(revealed.ok());
  EXPECT_NE(err(revealed.error()).find("vault.key"), std::string::npos) << err(revealed.error());
}

// The key leaves the keyring while the program runs: the token is neither
// revealed nor sealed anew with the lost key, and no new key strands the
// vault's values.
TEST(TokenCodec, AKeyGoneFromTheKeyringSealsNothingMore) {
  TokenStore s;
  test::KeyringSession keyring(s.home);
  s.home.set("DBUS_SESSION_BUS_ADDRESS", keyring.bus_address());
  s.save_vault_with_secret();
  ASSERT_TRUE(s.store.set("vlmid.token", "t0ken").ok());
  const std::string stored = test::read_text(s.file);

  keyring.clear_vault_keys();
  const auto revealed = s.store.get("vlmid.token");
  ASSERT_FALSE(revealed.ok());
  EXPECT_NE(err(revealed.error()).find("which the desktop keyring does not hold"), std::string::npos)
      << err(revealed.error());
  const Status sealed = s.store.set("vlmid.token", "other");
  ASSERT_FALSE(sealed.ok());
  EXPECT_NE(err(sealed.error()).find("which the desktop keyring does not hold"), std::string::npos)
      << err(sealed.error());
  EXPECT_EQ(test::read_text(s.file), stored);
  EXPECT_TRUE(keyring.vault_key_items().empty());
}

}  // namespace
}  // namespace vlm
