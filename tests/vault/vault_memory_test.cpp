// The vault kept in memory between reads: never older than the file, and
// saves that protect only what changed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <thread>

#include "vault/records_json.hpp"
#include "vault/vault_file.hpp"
#include "vault/vault_secrets.hpp"
#include "vault_fixture.hpp"

namespace vlm::test {
namespace {
using nlohmann::json;
using vault::Host;
using vault::Identity;
using vault::Vault;

Vault two_hosts() {
  return Vault{.hosts = {Host{.id = "h1", .label = "aaaa", .password = "pw-one"},
                         Host{.id = "h2", .label = "bbbb", .password = "pw-two"}},
               .identities = {Identity{.id = "i1", .password = "id-pw", .passphrase = "id-pp"}}};
}

// The file as a new process reads it: parsed, every secret revealed, nothing
// from memory.
Vault read_afresh(const VaultFixture& f) {
  vault::VaultSecrets secrets(f.vault_path());
  Result<Vault> read = vault::deserialize_vault(read_text(f.vault_path()), &secrets);
  EXPECT_TRUE(read) << (read ? "" : err(read.error()));
  return read ? *read : Vault{};
}

json protected_form(const VaultFixture& f, const char* list, size_t index, const char* field) {
  return json::parse(read_text(f.vault_path()))[list][index][field];
}

TEST(VaultMemory, AFileChangedUnderneathIsReadAnew) {
  // Rewritten by another process with the same size, and even the same
  // modification time: only the bytes tell.
  VaultFixture f;
  ASSERT_TRUE(vault::save(f.vault_path(), two_hosts()));
  EXPECT_EQ(f.value("get_vault")["hosts"][0]["label"], "aaaa");
  struct stat before {};
  ASSERT_EQ(::stat(f.vault_path().c_str(), &before), 0);

  std::string text = read_text(f.vault_path());
  text.replace(text.find("aaaa"), 4, "cccc");
  write_text(f.vault_path(), text);
  const struct utimbuf same_times{before.st_atime, before.st_mtime};
  ASSERT_EQ(::utime(f.vault_path().c_str(), &same_times), 0);

  EXPECT_EQ(f.value("get_vault")["hosts"][0]["label"], "cccc");
  EXPECT_EQ(vault::load(f.vault_path())->hosts[0].label, "cccc");
  // A save starts from the file as it is now, not from the vault in memory.
  ASSERT_TRUE(f.call("save_host", {{"item", {{"id", "h3"}}}}).ok);
  const Vault saved = read_afresh(f);
  ASSERT_EQ(saved.hosts.size(), 3u);
  EXPECT_EQ(saved.hosts[0].label, "cccc");
  EXPECT_EQ(saved.hosts[1].password, "pw-two");

  // Removed, then damaged: each answered as the file is.
  std::filesystem::remove(f.vault_path());
  EXPECT_EQ(f.value("get_vault")["hosts"], json::array());
  write_text(f.vault_path(), "{");
  const Reply damaged = f.call("get_vault");
  EXPECT_FALSE(damaged.ok);
  EXPECT_NE(damaged.text.find("cannot use the vault file"), std::string::npos) << damaged.text;
}

TEST(VaultMemory, EverySaveIsAnsweredAtOnceAndSecretsRoundTrip) {
  VaultFixture f;
  ASSERT_TRUE(vault::save(f.vault_path(), two_hosts()));
  ASSERT_TRUE(f.value("get_vault").is_object());  // kept in memory from here on
  for (int round = 0; round < 3; ++round) {
    const std::string label = "renamed " + std::to_string(round);
    const std::string password = "changed-" + std::to_string(round);
    ASSERT_TRUE(f.call("save_host", {{"item", {{"id", "h2"}, {"label", label}, {"password", password}}}}).ok);
    const json answer = f.value("get_vault");
    EXPECT_EQ(answer["hosts"][1]["label"], label);
    EXPECT_EQ(answer["hosts"][1]["password"], password);
    EXPECT_EQ(answer["hosts"][0]["password"], "pw-one");
  }
  ASSERT_TRUE(f.call("delete_host", {{"id", "h1"}}).ok);
  EXPECT_EQ(f.value("get_vault")["hosts"].size(), 1u);

  const Vault on_disk = read_afresh(f);
  ASSERT_EQ(on_disk.hosts.size(), 1u);
  EXPECT_EQ(on_disk.hosts[0].password, "changed-2");
  EXPECT_EQ(on_disk.identities[0].password, "id-pw");
  EXPECT_EQ(on_disk.identities[0].passphrase, "id-pp");
}

TEST(VaultMemory, OnlyChangedSecretsAreProtectedAnew) {
  VaultFixture f;
  ASSERT_TRUE(vault::save(f.vault_path(), two_hosts()));
  const json first = protected_form(f, "hosts", 0, "password");
  const json second = protected_form(f, "hosts", 1, "password");
  const json passphrase = protected_form(f, "identities", 0, "passphrase");

  ASSERT_TRUE(f.call("save_host", {{"item", {{"id", "h2"}, {"label", "bbbb"}, {"password", "pw-new"}}}}).ok);
  EXPECT_EQ(protected_form(f, "hosts", 0, "password"), first);
  EXPECT_NE(protected_form(f, "hosts", 1, "password"), second);
  EXPECT_EQ(protected_form(f, "identities", 0, "passphrase"), passphrase);

  // A value is never written twice, nor taken over by another record: h2 now
  // holds h1's password, h1 goes, and h3 comes with it too; each gets a form
  // of its own.
  ASSERT_TRUE(f.call("save_host", {{"item", {{"id", "h2"}, {"password", "pw-one"}}}}).ok);
  ASSERT_TRUE(f.call("save_host", {{"item", {{"id", "h3"}, {"password", "pw-one"}}}}).ok);
  ASSERT_TRUE(f.call("delete_host", {{"id", "h1"}}).ok);
  const json file = json::parse(read_text(f.vault_path()));
  const json h2 = file["hosts"][0]["password"];
  const json h3 = file["hosts"][1]["password"];
  EXPECT_NE(h2, first);
  EXPECT_NE(h3, first);
  EXPECT_NE(h2, h3);
  const Vault on_disk = read_afresh(f);
  EXPECT_EQ(on_disk.hosts[0].password, "pw-one");
  EXPECT_EQ(on_disk.hosts[1].password, "pw-one");
}

TEST(VaultMemory, AKeyFileReplacedUnderAnUnchangedVaultIsNoticed) {
  // The vault's bytes are the same; its secrets no longer reveal.
  VaultFixture f;
  ASSERT_TRUE(vault::save(f.vault_path(), two_hosts()));
  ASSERT_TRUE(f.call("get_vault").ok);
  const auto original = f.home.root() / "original.key";
  std::filesystem::rename(f.key_path(), original);
  write_text(f.key_path(), std::string(32, 'z'));
  const std::pair<const char*, json> calls[] = {{"get_vault", json::object()},
                                                 {"save_host", {{"item", {{"id", "h9"}}}}}};
  for (const auto& [command, args] : calls) {
    const Reply refused = f.call(command, args);
    EXPECT_FALSE(refused.ok) << command;
    EXPECT_NE(refused.text.find("it was protected with the key file:"), std::string::npos) << refused.text;
  }
  std::filesystem::rename(original, f.key_path());
  EXPECT_EQ(f.value("get_vault")["hosts"][1]["password"], "pw-two");
}

TEST(VaultMemory, ReadersOnOtherThreadsSeeWholeVaultsWhileSavesGoOn) {
  // Connecting reads the vault on the pool while the vault's queue saves.
  VaultFixture f;
  ASSERT_TRUE(vault::save(f.vault_path(), two_hosts()));
  std::atomic<bool> saving = true;
  std::vector<std::thread> readers;
  std::atomic<int> faults = 0;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (saving) {
        const Result<Vault> read = vault::load(f.vault_path());
        const Result<std::string> body = vault::load_body(f.vault_path());
        if (!read || read->hosts.size() < 2 || read->hosts[0].password != "pw-one" || !body) ++faults;
      }
    });
  }
  for (int round = 0; round < 20; ++round) {
    const std::string label = "label " + std::to_string(round);
    ASSERT_TRUE(f.call("save_host", {{"item", {{"id", "h2"}, {"label", label}, {"password", label}}}}).ok);
  }
  saving = false;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(faults, 0);
  EXPECT_EQ(read_afresh(f).hosts[1].password, "label 19");
}

}  // namespace
}  // namespace vlm::test
