// The vault file: permissions, secrets at rest, and files that cannot be used.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "vault/known_hosts.hpp"
#include "vault/own_file.hpp"
#include "vault/records_json.hpp"
#include "vault/vault_file.hpp"
#include "vault_fixture.hpp"

namespace vlm::test {
namespace {
using nlohmann::json;
using vault::Host;
using vault::Identity;
using vault::Vault;

const std::string kHostPassword = "hunter2-host-secret";
const std::string kIdentityPassword = "identity-password-secret";
const std::string kPrivateKey = "-----BEGIN OPENSSH PRIVATE KEY-----\nsecret-key-body\n-----END OPENSSH PRIVATE KEY-----\n";
const std::string kPassphrase = "passphrase-secret";

Vault vault_with_secrets() {
  Vault vault;
  vault.hosts.push_back(Host{.id = "h1", .hostname = "example.org", .password = kHostPassword});
  vault.hosts.push_back(Host{.id = "h2"});
  vault.identities.push_back(Identity{.id = "i1", .password = kIdentityPassword, .privateKey = kPrivateKey,
                                      .publicKey = "ssh-ed25519 AAAA", .passphrase = kPassphrase});
  return vault;
}

TEST(VaultFile, MissingFileReadsEmptyAndMakesNothing) {
  VaultFixture f;
  Result<Vault> loaded = vault::load(f.vault_path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, Vault{});
  EXPECT_EQ(f.value("get_vault"), json::parse(R"({"hosts":[],"groups":[],"identities":[],"snippets":[],"forwards":[]})"));
  EXPECT_FALSE(std::filesystem::exists(f.vault_path().parent_path()));
}

TEST(VaultFile, SaveMakesPrivateDirectoriesAndFilesAtomically) {
  VaultFixture f;
  const auto nested = f.home.root() / "a" / "b" / "vault.json";
  ASSERT_TRUE(vault::save(nested, vault_with_secrets()));
  EXPECT_EQ(file_mode(f.home.root() / "a"), 0700);
  EXPECT_EQ(file_mode(nested.parent_path()), 0700);
  EXPECT_EQ(file_mode(nested), 0600);
  EXPECT_EQ(file_mode(nested.parent_path() / "vault.key"), 0600);
  // Written through a temporary file that is gone afterwards.
  ASSERT_TRUE(vault::save(nested, vault_with_secrets()));
  EXPECT_EQ(names_in(nested.parent_path()), (std::vector<std::string>{"vault.json", "vault.key"}));
  EXPECT_EQ(*vault::load(nested), vault_with_secrets());
}

TEST(VaultFile, SecretsAreProtectedAtRestAndPlainInAnswers) {
  VaultFixture f;
  ASSERT_TRUE(vault::save(f.vault_path(), vault_with_secrets()));
  const std::string text = read_text(f.vault_path());
  for (const std::string& secret : {kHostPassword, kIdentityPassword, std::string("secret-key-body"), kPassphrase}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  // Each secret is an object naming the cipher and the key; other fields stay plain.
  const auto file = json::parse(text);
  const json& sealed = file["hosts"][0]["password"];
  ASSERT_TRUE(sealed.is_object());
  EXPECT_EQ(sealed["protected"], "xchacha20poly1305");
  EXPECT_TRUE(sealed["key"].get<std::string>().starts_with("file:"));
  EXPECT_TRUE(file["hosts"][1]["password"].is_null());
  EXPECT_EQ(file["identities"][0]["publicKey"], "ssh-ed25519 AAAA");
  EXPECT_TRUE(file["identities"][0]["privateKey"].is_object());

  const json answer = f.value("get_vault");
  EXPECT_EQ(answer["hosts"][0]["password"], kHostPassword);
  EXPECT_EQ(answer["identities"][0]["privateKey"], kPrivateKey);
  EXPECT_EQ(answer["identities"][0]["passphrase"], kPassphrase);
}

TEST(VaultFile, PlainSecretsOfAnOlderFileAreReadThenProtectedAtTheNextSave) {
  VaultFixture f;
  std::filesystem::create_directories(f.vault_path().parent_path());
  write_text(f.vault_path(), R"({"hosts":[{"id":"h1","password":"old-plain-pw"}],"identities":[{"id":"i1","passphrase":"pp-plain"}]})");
  EXPECT_EQ(f.value("get_vault")["hosts"][0]["password"], "old-plain-pw");
  ASSERT_TRUE(f.call("save_snippet", {{"item", {{"id", "s1"}}}}).ok);
  const std::string text = read_text(f.vault_path());
  EXPECT_EQ(text.find("old-plain-pw"), std::string::npos);
  EXPECT_EQ(text.find("pp-plain"), std::string::npos);
  const json answer = f.value("get_vault");
  EXPECT_EQ(answer["hosts"][0]["password"], "old-plain-pw");
  EXPECT_EQ(answer["identities"][0]["passphrase"], "pp-plain");
}

TEST(VaultFile, NoKeyIsMadeWithoutSecrets) {
  VaultFixture f;
  ASSERT_TRUE(f.call("save_host", {{"item", {{"id", "h1"}}}}).ok);
  EXPECT_FALSE(std::filesystem::exists(f.key_path()));
  ASSERT_TRUE(f.call("save_host", {{"item", {{"id", "h1"}, {"password", "x"}}}}).ok);
  EXPECT_TRUE(std::filesystem::exists(f.key_path()));
}

// Every command that reads the vault refuses a file it cannot use, names the
// file, and leaves it byte for byte as it was.
void expect_refused_and_untouched(VaultFixture& f, const std::string& fault) {
  const std::string before = read_text(f.vault_path());
  const auto names_before = names_in(f.vault_path().parent_path());
  const std::string lead = "cannot use the vault file " + f.vault_path().string() + " (kept unchanged): ";
  const std::pair<std::string, json> commands[] = {
      {"get_vault", json::object()},
      {"save_host", {{"item", {{"id", "new"}, {"password", "pw"}}}}},
      {"delete_host", {{"id", "h1"}}},
      {"save_identity", {{"item", {{"id", "i9"}}}}},
      {"delete_forward", {{"id", "f1"}}},
  };
  for (const auto& [name, args] : commands) {
    const Reply reply = f.call(name, args);
    EXPECT_FALSE(reply.ok) << name;
    EXPECT_TRUE(reply.text.starts_with(lead)) << name << ": " << reply.text;
    EXPECT_NE(reply.text.find(fault), std::string::npos) << name << ": " << reply.text;
  }
  EXPECT_EQ(read_text(f.vault_path()), before);
  EXPECT_EQ(names_in(f.vault_path().parent_path()), names_before);
}

TEST(VaultFile, DamagedTextIsRefusedAndKept) {
  const struct {
    std::string text;
    std::string fault;
  } cases[] = {
      {"{\"hosts\": [", "syntax error while parsing"},
      {"", "unexpected end of input"},
      {"{\"hosts\":[{\"label\":\"caf\xe9\"}]}", "ill-formed UTF-8 byte"},
      {R"({"hosts":null})", "line 1 column 13: invalid type: null, expected a sequence"},
      {R"({"hosts":[{"id":"h1","id":"h2"}]})", "duplicate field `id`"},
      {"{} trailing", "expected end of input"},
      {R"({"hosts":[{"password":{"protected":"xchacha20poly1305","key":"file:00000000"}}]})",
       "missing field `data`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    VaultFixture f;
    std::filesystem::create_directories(f.vault_path().parent_path());
    write_text(f.vault_path(), c.text);
    expect_refused_and_untouched(f, c.fault);
  }
}

TEST(VaultFile, UnreadableFileIsRefused) {
  VaultFixture f;
  std::filesystem::create_directories(f.vault_path());  // a directory where the file should be
  const Reply reply = f.call("get_vault");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.text, "cannot use the vault file " + f.vault_path().string() + " (kept unchanged): not a regular file");
  EXPECT_FALSE(f.call("save_host", {{"item", {{"id", "h"}}}}).ok);
  EXPECT_TRUE(std::filesystem::is_directory(f.vault_path()));
}

// Files kept elsewhere through links (a synchronised folder) keep receiving
// the saves: the file the link leads to is replaced and the link stays.
TEST(VaultFile, LinkedFilesAreWrittenThroughTheirLinks) {
  VaultFixture f;
  const auto synced = f.home.root() / "synced";
  std::filesystem::create_directories(synced);
  std::filesystem::create_directories(f.vault_path().parent_path());
  write_text(synced / "vault.json", R"({"hosts":[{"id":"old"}]})");
  std::filesystem::create_symlink(synced / "vault.json", f.vault_path());
  // Not there yet: the first save makes it where the link leads.
  std::filesystem::create_symlink(synced / "known_hosts.json", f.known_hosts_path());
  ASSERT_TRUE(f.call("save_host", {{"item", {{"id", "new"}}}}).ok);
  const json known = {{"host", "h"}, {"port", 22}, {"keyType", "t"}, {"key", "k"}, {"fingerprint", ""}};
  ASSERT_TRUE(f.call("knownhost_add", {{"item", known}}).ok);
  EXPECT_TRUE(std::filesystem::is_symlink(f.vault_path()));
  EXPECT_TRUE(std::filesystem::is_symlink(f.known_hosts_path()));
  EXPECT_EQ(json::parse(read_text(synced / "vault.json"))["hosts"].size(), 2u);
  EXPECT_EQ(json::parse(read_text(synced / "known_hosts.json")), json::array({known}));
  EXPECT_EQ(names_in(synced), (std::vector<std::string>{"known_hosts.json", "vault.json"}));
}

// What tells a write apart: a whole-file write puts a new file in place.
std::string written_state(const std::filesystem::path& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return "missing";
  return "inode " + std::to_string(info.st_ino) + ", " + std::to_string(info.st_size) + " bytes, modified " +
         std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec);
}

// A change whose file would be larger than a read takes is refused and
// writes nothing, so the file stays readable. Before, it answered ok and
// left a file that every later command refused ("... larger than 64 MiB").
TEST(VaultFile, AChangeThatWouldPassTheReadCapIsRefusedAndWritesNothing) {
  VaultFixture f;
  const size_t cap = vault::kOwnFileMib << 20;
  const struct {
    std::string kind;
    std::filesystem::path path;
    // Writes a file some kilobytes under the cap.
    std::function<Status()> fill;
    std::string command;
    json args;  // a change that adds 100 KB
  } cases[] = {
      {"vault", f.vault_path(),
       [&] { return vault::save(f.vault_path(), Vault{.hosts = {Host{.id = "big", .label = std::string(cap - 50000, 'x')}}}); },
       "save_host", {{"item", {{"id", "new"}, {"label", std::string(100000, 'y')}}}}},
      {"known-hosts", f.known_hosts_path(),
       [&] { return vault::save_known_hosts(f.known_hosts_path(), {vault::KnownHost{"big", 22, "t", std::string(cap - 50000, 'k'), ""}}); },
       "knownhost_add", {{"item", {{"host", "new"}, {"port", 22}, {"keyType", "t"}, {"key", std::string(100000, 'k')}, {"fingerprint", ""}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    ASSERT_TRUE(c.fill());
    const std::string before = written_state(c.path);
    EXPECT_EQ(f.call(c.command, c.args).text, "the " + c.kind + " file " + c.path.string() + " would be larger than 64 MiB");
    EXPECT_EQ(written_state(c.path), before);
  }
}

TEST(VaultFile, KeyFileMovedAwayLeavesTheVaultUntouchedUntilItIsBack) {
  VaultFixture f;
  ASSERT_TRUE(vault::save(f.vault_path(), vault_with_secrets()));
  const auto moved = f.home.root() / "vault.key.moved";
  std::filesystem::rename(f.key_path(), moved);

  expect_refused_and_untouched(f, "cannot reveal `password`: read the key file " + f.key_path().string() +
                                      ": No such file or directory (os error 2)");
  // Saving directly does not make a new key over protected values either.
  const Status direct = vault::save(f.vault_path(), Vault{.hosts = {Host{.id = "x", .password = "p"}}});
  EXPECT_FALSE(direct);
  EXPECT_FALSE(std::filesystem::exists(f.key_path()));

  std::filesystem::rename(moved, f.key_path());
  EXPECT_EQ(f.value("get_vault")["hosts"][0]["password"], kHostPassword);
}

TEST(VaultFile, ProtectedValuesThatCannotBeRevealedAreRefused) {
  const auto replace_first = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  const struct {
    std::string name;
    std::function<void(VaultFixture&)> spoil;
    std::string fault;
  } cases[] = {
      {"another key", [](VaultFixture& f) { write_text(f.key_path(), std::string(32, 'k')); },
       "it was protected with the key file:"},
      {"damaged key file", [](VaultFixture& f) { write_text(f.key_path(), "short"); },
       "is damaged: it holds 5 bytes, a key has 32"},
      {"changed data",
       [&](VaultFixture& f) {
         const json file = json::parse(read_text(f.vault_path()));
         const std::string data = file["hosts"][0]["password"]["data"];
         std::string changed = data;
         changed[40] = changed[40] == 'A' ? 'B' : 'A';
         write_text(f.vault_path(), replace_first(read_text(f.vault_path()), data, changed));
       },
       "cannot reveal `password`: the protected data is damaged"},
      {"value moved to another field",
       [&](VaultFixture& f) {
         json file = json::parse(read_text(f.vault_path()));
         file["identities"][0]["passphrase"] = file["hosts"][0]["password"];
         write_text(f.vault_path(), file.dump(2));
       },
       "cannot reveal `passphrase`: the protected data is damaged"},
      {"unknown cipher",
       [&](VaultFixture& f) {
         write_text(f.vault_path(), replace_first(read_text(f.vault_path()), "xchacha20poly1305", "rot13"));
       },
       "it is protected with `rot13`, which this program does not know"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VaultFixture f;
    ASSERT_TRUE(vault::save(f.vault_path(), vault_with_secrets()));
    c.spoil(f);
    expect_refused_and_untouched(f, c.fault);
  }
}

TEST(VaultFile, ReplacedKeyFileIsNoticedAtOnce) {
  VaultFixture f;
  ASSERT_TRUE(vault::save(f.vault_path(), vault_with_secrets()));
  ASSERT_TRUE(vault::load(f.vault_path()));  // the key is now kept in memory
  const auto original = f.home.root() / "original.key";
  std::filesystem::copy_file(f.key_path(), original);
  const auto other = f.home.root() / "other.key";
  write_text(other, std::string(32, 'z'));
  std::filesystem::rename(other, f.key_path());
  EXPECT_FALSE(vault::load(f.vault_path()));
  std::filesystem::rename(original, f.key_path());
  EXPECT_TRUE(vault::load(f.vault_path()));
}

}  // namespace
}  // namespace vlm::test
