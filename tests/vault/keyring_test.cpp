// The vault's key in the desktop keyring: a private session bus with an
// unlocked GNOME Keyring (keyring_session.hpp), the host driven through
// vlm-headless processes as the program runs.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "support/headless_client.hpp"
#include "support/no_new_threads.hpp"
#include "support/keyring_session.hpp"
#include "platform/desktop_keyring.hpp"
#include "support/temp_home.hpp"
#include "vault/vault_file.hpp"
#include "vault_fixture.hpp"

namespace vlm::test {
namespace {
using nlohmann::json;
using namespace std::chrono_literals;

const json kHost = {{"id", "h1"}, {"label", "db"}, {"hostname", "db.example.org"}, {"password", "host-secret"}};
const json kIdentity = {{"id", "i1"}, {"label", "me"}, {"privateKey", "-----BEGIN OPENSSH PRIVATE KEY-----\nbody\n"},
                        {"passphrase", "key-passphrase"}};

struct KeyringHome {
  TempHome home;
  std::filesystem::path dir = home.app_config_dir();
  std::filesystem::path vault = dir / "vault.json";
  std::filesystem::path key_file = dir / "vault.key";

  // A headless host; on the keyring's bus when one is given.
  std::unique_ptr<HeadlessClient> host(const KeyringSession* keyring) const {
    return std::make_unique<HeadlessClient>(
        keyring ? std::vector<std::string>{keyring->env()} : std::vector<std::string>{});
  }

  void save_secrets(const KeyringSession* keyring) const {
    auto client = host(keyring);
    for (const auto& [command, item] : {std::pair{"save_host", kHost}, std::pair{"save_identity", kIdentity}}) {
      const Answer saved = client->call(command, {{"item", item}});
      ASSERT_TRUE(saved.ok) << command << ": " << saved.error;
    }
  }

  // The secrets as get_vault answers them, or the error.
  std::string read_secrets(const KeyringSession* keyring) const { return read_secrets(*host(keyring)); }
  static std::string read_secrets(HeadlessClient& client) {
    const Answer vault = client.call("get_vault");
    if (!vault.ok) return "error: " + vault.error;
    return vault.value["hosts"][0]["password"].get<std::string>() + "|" +
           vault.value["identities"][0]["privateKey"].get<std::string>() + "|" +
           vault.value["identities"][0]["passphrase"].get<std::string>();
  }

  // The "key" of every protected value in the vault file.
  std::set<std::string> keys_named() const {
    const json file = json::parse(read_text(vault));
    return {file["hosts"][0]["password"]["key"], file["identities"][0]["privateKey"]["key"],
            file["identities"][0]["passphrase"]["key"]};
  }
};

const std::string kSecrets = "host-secret|" + kIdentity["privateKey"].get<std::string>() + "|key-passphrase";

TEST(Keyring, TheKeyLivesInTheKeyringAndOnlyThere) {
  KeyringHome h;
  KeyringSession keyring(h.home);
  h.save_secrets(&keyring);

  EXPECT_EQ(names_in(h.dir), (std::vector<std::string>{"vault.json"}));
  const std::set<std::string> named = h.keys_named();
  ASSERT_EQ(named.size(), 1u);
  const std::string name = *named.begin();
  EXPECT_TRUE(name.starts_with("keyring:")) << name;
  const auto items = keyring.vault_key_items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_NE(items[0].find("attribute.vault-dir = " + h.dir.string()), std::string::npos) << items[0];
  EXPECT_NE(items[0].find("attribute.key-id = " + name.substr(8)), std::string::npos) << items[0];
  EXPECT_NE(items[0].find("label = Velmoran SSH Client vault key (" + h.dir.string() + ")"), std::string::npos)
      << items[0];

  // A new process reads the values back.
  EXPECT_EQ(h.read_secrets(&keyring), kSecrets);

  // Without the keyring the values cannot be revealed and nothing is written.
  keyring.stop_keyring();
  const std::string before = read_text(h.vault);
  auto client = h.host(&keyring);
  for (const auto& [command, args] : {std::pair<std::string, json>{"get_vault", json::object()},
                                      std::pair<std::string, json>{"save_host", {{"item", kHost}}}}) {
    const Answer refused = client->call(command, args);
    ASSERT_FALSE(refused.ok) << command;
    EXPECT_NE(refused.error.find("cannot reveal `password`: it was protected with the key " + name +
                                 ", which lives in the desktop keyring, and no desktop keyring answered: "
                                 "no Secret Service on the session bus"),
              std::string::npos)
        << refused.error;
  }
  EXPECT_EQ(read_text(h.vault), before);
  EXPECT_EQ(names_in(h.dir), (std::vector<std::string>{"vault.json"}));

  // A fresh home under the stopped keyring keeps its key in the file.
  KeyringHome fresh;
  fresh.save_secrets(&keyring);
  EXPECT_EQ(names_in(fresh.dir), (std::vector<std::string>{"vault.json", "vault.key"}));
  EXPECT_TRUE(fresh.keys_named().begin()->starts_with("file:"));
  EXPECT_EQ(fresh.read_secrets(&keyring), kSecrets);
}

TEST(Keyring, AKeyFileMovesIntoTheKeyringWithoutReencryptingAValue) {
  KeyringHome h;
  h.save_secrets(nullptr);  // no session bus: the key file
  ASSERT_EQ(names_in(h.dir), (std::vector<std::string>{"vault.json", "vault.key"}));
  const std::string file_name = *h.keys_named().begin();
  ASSERT_TRUE(file_name.starts_with("file:"));
  const std::string before = read_text(h.vault);

  KeyringSession keyring(h.home);
  EXPECT_EQ(h.read_secrets(&keyring), kSecrets);
  EXPECT_EQ(names_in(h.dir), (std::vector<std::string>{"vault.json"}));
  EXPECT_EQ(read_text(h.vault), before);
  const auto items = keyring.vault_key_items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_NE(items[0].find("attribute.key-id = " + file_name.substr(5)), std::string::npos) << items[0];

  // The next save names the key where it lives now: the same key.
  json second = kHost;
  second["id"] = "h2";
  ASSERT_TRUE(h.host(&keyring)->call("save_host", {{"item", second}}).ok);
  EXPECT_EQ(h.keys_named(), std::set<std::string>{"keyring:" + file_name.substr(5)});
  EXPECT_EQ(h.read_secrets(&keyring), kSecrets);
  EXPECT_EQ(keyring.vault_key_items().size(), 1u);
}

// The key leaves the keyring while a process runs (deleted in the keyring's
// manager, or the keyring stops): that process answers every command as a
// new one does, seals nothing with the lost key and writes nothing. Locked
// while it runs, the key is still there: the process goes on without a
// prompt. Put back, the key serves the running process again.
TEST(Keyring, AKeyThatLeavesTheKeyringWhileTheProgramRunsIsUsedNoMore) {
  enum class Change { Deleted, KeyringStopped, Locked };
  for (const Change change : {Change::Deleted, Change::KeyringStopped, Change::Locked}) {
    SCOPED_TRACE(change == Change::Deleted ? "deleted" : change == Change::KeyringStopped ? "stopped" : "locked");
    KeyringHome h;
    KeyringSession keyring(h.home);
    h.save_secrets(&keyring);
    const std::string name = *h.keys_named().begin();
    const auto items = keyring.vault_key_items();
    ASSERT_EQ(items.size(), 1u);
    const size_t secret_at = items[0].find("secret = ");
    ASSERT_NE(secret_at, std::string::npos) << items[0];
    const std::string key_secret = items[0].substr(secret_at + 9, items[0].find('\n', secret_at) - secret_at - 9);
    auto running = h.host(&keyring);
    ASSERT_EQ(KeyringHome::read_secrets(*running), kSecrets);
    const std::string before = read_text(h.vault);

    switch (change) {
      case Change::Deleted:
        keyring.clear_vault_keys();
        break;
      case Change::KeyringStopped:
        keyring.stop_keyring();
        break;
      case Change::Locked:
        keyring.lock();
        EXPECT_EQ(KeyringHome::read_secrets(*running), kSecrets);
        json changed = kHost;
        changed["password"] = "while-locked";
        EXPECT_TRUE(running->call("save_host", {{"item", changed}}).ok);
        continue;
    }
    json changed = kHost;
    changed["password"] = "new-secret";
    for (const auto& [command, args] : {std::pair<std::string, json>{"get_vault", json::object()},
                                        std::pair<std::string, json>{"save_host", {{"item", changed}}},
                                        std::pair<std::string, json>{"delete_identity", {{"id", "i1"}}}}) {
      SCOPED_TRACE(command);
      const Answer fresh = h.host(&keyring)->call(command, args);
      const Answer answer = running->call(command, args);
      ASSERT_FALSE(fresh.ok);
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.error, fresh.error);
      EXPECT_NE(answer.error.find("cannot reveal `password`: it was protected with the key " + name), std::string::npos)
          << answer.error;
    }
    EXPECT_EQ(read_text(h.vault), before);
    EXPECT_EQ(names_in(h.dir), (std::vector<std::string>{"vault.json"}));
    if (change == Change::KeyringStopped) continue;
    EXPECT_TRUE(keyring.vault_key_items().empty());

    // The user puts the key back (from a backup of the keyring, say).
    h.home.set("DBUS_SESSION_BUS_ADDRESS", keyring.bus_address());
    ASSERT_TRUE(platform::store_vault_key(h.dir.string(), name.substr(8), "restored", key_secret));
    EXPECT_EQ(KeyringHome::read_secrets(*running), kSecrets);
  }
}

// The system gives no thread for the keyring's time limit (in this
// process): the call fails with the reason, naming the keyring, and writes
// nothing; once threads come back the same process saves.
TEST(Keyring, NoThreadForTheKeyringsTimeLimitFailsTheCallAndWritesNothing) {
  KeyringHome h;
  KeyringSession keyring(h.home);
  h.home.set("DBUS_SESSION_BUS_ADDRESS", keyring.bus_address());
  vault::Vault with_secret;
  with_secret.hosts.push_back(vault::Host{.id = "h1", .password = "host-secret"});
  // GLib's D-Bus thread starts with the process's first call.
  ASSERT_TRUE(vault::save(h.dir / "warm-up" / "vault.json", with_secret).ok());

  Status saved;
  {
    NoNewThreads no_threads;
    saved = vault::save(h.vault, with_secret);
  }
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(err(saved.error()),
            "desktop keyring: cannot start a thread: Resource temporarily unavailable (os error 11)");
  EXPECT_EQ(names_in(h.dir), (std::vector<std::string>{"warm-up"}));
  EXPECT_TRUE(vault::save(h.vault, with_secret).ok());
  EXPECT_EQ(vault::load(h.vault)->hosts[0].password, "host-secret");
}

// The move, killed at random moments: at every moment the key is in the
// file, in the keyring or in both, and every value reveals.
TEST(Keyring, KillsDuringTheMoveNeverLoseAValue) {
  KeyringHome h;
  h.save_secrets(nullptr);
  const std::string vault_text = read_text(h.vault);
  const std::string key_bytes = read_text(h.key_file);
  KeyringSession keyring(h.home);

  const auto restore = [&] {
    keyring.clear_vault_keys();
    write_text(h.vault, vault_text);
    write_text(h.key_file, key_bytes);
    std::filesystem::permissions(h.key_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  };
  // How long a whole run takes here: the kills fall within it.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(h.read_secrets(&keyring), kSecrets);
  const auto whole_run = std::chrono::steady_clock::now() - started;

  std::mt19937 random(20240611);
  std::uniform_int_distribution<int64_t> moment(0, std::chrono::duration_cast<std::chrono::microseconds>(whole_run).count());
  int both = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    restore();
    {
      auto client = h.host(&keyring);
      client->send("get_vault");
      std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
      ::kill(client->process().pid(), SIGKILL);
      client->process().wait(10s);
    }
    const bool in_file = std::filesystem::exists(h.key_file);
    const size_t in_keyring = keyring.vault_key_items().size();
    EXPECT_TRUE(in_file || in_keyring == 1) << "in file " << in_file << ", items " << in_keyring;
    both += in_file && in_keyring == 1;
    EXPECT_EQ(read_text(h.vault), vault_text);
    EXPECT_EQ(h.read_secrets(&keyring), kSecrets);
  }
  std::printf("kills that left the key in both places: %d of 20\n", both);
}

// Locked while it runs, or since it started (as after a desktop login that
// did not unlock it: its items then show no schema and hashed attributes
// until unlocked, and the key was not found at all, "... which the desktop
// keyring does not hold", without a prompt).
TEST(Keyring, ALockedKeyringThatRefusesFailsTheCommandAndWritesNothing) {
  KeyringHome h;
  KeyringSession keyring(h.home);
  h.save_secrets(&keyring);
  const std::string before = read_text(h.vault);

  for (const bool since_start : {false, true}) {
    SCOPED_TRACE(since_start ? "locked since the keyring started" : "locked while it runs");
    if (since_start) {
      keyring.restart_locked();
    } else {
      keyring.lock();
    }
    // No display: the keyring's prompt cannot show, which counts as refused.
    auto client = h.host(&keyring);
    for (const auto& [command, args] : {std::pair<std::string, json>{"get_vault", json::object()},
                                        std::pair<std::string, json>{"save_host", {{"item", kHost}}},
                                        std::pair<std::string, json>{"delete_host", {{"id", "h1"}}}}) {
      const Answer refused = client->call(command, args);
      ASSERT_FALSE(refused.ok) << command;
      EXPECT_TRUE(refused.error.starts_with("cannot use the vault file " + h.vault.string() + " (kept unchanged): "))
          << refused.error;
      EXPECT_TRUE(refused.error.ends_with(
          "cannot reveal `password`: desktop keyring: it is locked, and the prompt to unlock it was dismissed"))
          << refused.error;
    }
    EXPECT_EQ(read_text(h.vault), before);
    EXPECT_EQ(names_in(h.dir), (std::vector<std::string>{"vault.json"}));
  }

  // A first save into a locked keyring is refused the same way.
  KeyringHome fresh;
  const Answer first = fresh.host(&keyring)->call("save_host", {{"item", kHost}});
  EXPECT_FALSE(first.ok);
  EXPECT_NE(first.error.find("desktop keyring: "), std::string::npos) << first.error;
  EXPECT_FALSE(std::filesystem::exists(fresh.dir / "vault.json"));
  EXPECT_FALSE(std::filesystem::exists(fresh.dir / "vault.key"));
}

}  // namespace
}  // namespace vlm::test
