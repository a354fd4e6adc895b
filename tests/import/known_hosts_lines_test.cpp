// The OpenSSH "known_hosts" file beside the export: its lines, their hosts,
// ports and keys, fingerprints checked against ssh-keygen's.
#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "import/import.hpp"
#include "import_fixture.hpp"

namespace vlm::test {
namespace {
namespace fs = std::filesystem;
using vault::KnownHost;

// Host keys made once by ssh-keygen: "type base64" and ssh-keygen's fingerprint.
struct HostKey {
  std::string type, base64, fingerprint;
  // Rebuilds the first two words of the .pub file, without its comment; this is the text expand()
  // puts for "{ed}" and the like, and the key text a parsed line should store.
  std::string line() const { return type + " " + base64; }
};

// The directory is a static too, so it exists before the lambda writes into it; both are made on
// the first call only, so ssh-keygen runs three times per program and every later expand() reuses
// the map.
const std::map<std::string, HostKey>& host_keys() {
  static TempDir dir;
  static const std::map<std::string, HostKey> keys = [] {
    std::map<std::string, HostKey> made;
    // The third column goes to ssh-keygen as extra options: none for Ed25519, a 384-bit curve for
    // ECDSA, which is why its expected key type is "ecdsa-sha2-nistp384", and 2048 bits for RSA.
    for (const auto& [name, type, bits] : {std::tuple{"ed", "ed25519", ""}, std::tuple{"ecdsa", "ecdsa", "-b 384"},
                                           std::tuple{"rsa", "rsa", "-b 2048"}}) {
      const fs::path path = dir.path() / name;
      make_key(path, type, bits);
      // A .pub file reads "type base64 comment"; taking two words drops the test@import comment
      // that make_key set.
      std::istringstream words(read_text(path.string() + ".pub"));
      HostKey key;
      words >> key.type >> key.base64;
      // The fingerprint comes from ssh-keygen, not from the code under test, so the expected "@ed"
      // values check the import's own hashing.
      key.fingerprint = ssh_keygen_fingerprint(path.string() + ".pub");
      made.emplace(name, key);
    }
    return made;
  }();
  return keys;
}

// The Ed25519 key's blob cut short: valid Base64, a key type that matches,
// too few key bytes.
std::string truncated_ed25519() {
  // The decode is dereferenced unchecked because ssh-keygen wrote this Base64; dropping the last 3
  // bytes leaves the type name at the blob's start intact, so only the length is wrong.
  const std::string blob = *base64_decode(host_keys().at("ed").base64);
  return base64_encode(blob.substr(0, blob.size() - 3));
}

// In case texts "{ed}" stands for "ssh-ed25519 <base64>" of the Ed25519 key
// (likewise "{ecdsa}", "{rsa}"), "{ed64}" for its Base64 alone, "{short}" for
// truncated_ed25519(). In expected entries a fingerprint "@ed" stands for
// ssh-keygen's fingerprint of that key.
std::string expand(std::string text) {
  // Each search restarts at the start of the text, which ends only because no replacement holds
  // its own pattern: Base64 and fingerprints carry no braces or '@'.
  const auto replace = [&](const std::string& from, const std::string& to) {
    for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
  };
  // "{ed64}" survives this loop because "{ed}" needs the brace right after "ed"; it is replaced
  // separately below.
  for (const auto& [name, key] : host_keys()) {
    replace("{" + name + "}", key.line());
    replace("@" + name, key.fingerprint);
  }
  replace("{ed64}", host_keys().at("ed").base64);
  replace("{short}", truncated_ed25519());
  return text;
}

// Only key and fingerprint are expanded, so "{ed}" as key becomes "ssh-ed25519 <base64>" while
// host and type stay literal; an empty fingerprint stays empty and means none is expected.
KnownHost known(std::string host, uint16_t port, std::string type, std::string key, std::string fingerprint) {
  return {std::move(host), port, std::move(type), expand(std::move(key)), expand(std::move(fingerprint))};
}

struct LinesCase {
  std::string name;
  std::string text;
  std::vector<KnownHost> expected;  // after the entries already stored
};

std::vector<LinesCase> cases() {
  const std::string ed = "ssh-ed25519";
  // Worked rules from these cases: "+2200" gives 2200 and "0022" gives 22, while 70000 or "-1"
  // fall back to 22; "[h]:22" repeats "h" and is skipped but "H" is kept; "kept {ed}" is skipped
  // against the stored entry despite its other key type, so duplicates compare host, port and key
  // only; in the marker line every field shifts one place, so no fingerprint.
  return {
      {"a plain line per key type, comment ignored",
       "example.org {ed} a comment\nexample.org {ecdsa}\nexample.org {rsa} x y z\n",
       {known("example.org", 22, ed, "{ed}", "@ed"),
        known("example.org", 22, "ecdsa-sha2-nistp384", "{ecdsa}", "@ecdsa"),
        known("example.org", 22, "ssh-rsa", "{rsa}", "@rsa")}},
      {"bracketed hosts with ports",
       "[example.org]:2222 {ed}\n[h1]:+2200 {ed}\n[h2]:0022 {ed}\n[h3]:0 {ed}\n[h4]:65535 {ed}\n",
       {known("example.org", 2222, ed, "{ed}", "@ed"), known("h1", 2200, ed, "{ed}", "@ed"),
        known("h2", 22, ed, "{ed}", "@ed"), known("h3", 0, ed, "{ed}", "@ed"), known("h4", 65535, ed, "{ed}", "@ed")}},
      {"a port that is no number gives 22",
       "[h1]:ssh {ed}\n[h2]:70000 {ed}\n[h3]: {ed}\n[h4]:-1 {ed}\n[h5]:++1 {ed}\n[h6]:+ {ed}\n",
       {known("h1", 22, ed, "{ed}", "@ed"), known("h2", 22, ed, "{ed}", "@ed"), known("h3", 22, ed, "{ed}", "@ed"),
        known("h4", 22, ed, "{ed}", "@ed"), known("h5", 22, ed, "{ed}", "@ed"), known("h6", 22, ed, "{ed}", "@ed")}},
      {"the last ]: splits, leading [ go, a first field without both stays whole",
       "[[a]:1]:2 {ed}\n[h {ed}\n[h] {ed}\nh]:22 {ed}\n",
       {known("a]:1", 2, ed, "{ed}", "@ed"), known("[h", 22, ed, "{ed}", "@ed"), known("[h]", 22, ed, "{ed}", "@ed"),
        known("h]:22", 22, ed, "{ed}", "@ed")}},
      {"hashed names, host lists and markers are stored as written",
       "|1|F1E1KeoE/eEWhi10WpGv4OdiO6Y=|3988QV0VE8wmZL7suNrYQLITLCg= {ed}\na.example,192.0.2.1 {ed}\n"
       "@cert-authority *.example {ed}\n",
       {known("|1|F1E1KeoE/eEWhi10WpGv4OdiO6Y=|3988QV0VE8wmZL7suNrYQLITLCg=", 22, ed, "{ed}", "@ed"),
        known("a.example,192.0.2.1", 22, ed, "{ed}", "@ed"),
        known("@cert-authority", 22, "*.example", "*.example ssh-ed25519", "")}},
      {"blank, comment and short lines give nothing",
       "\n   \n# comment {ed}\n   # indented {ed}\nh ssh-ed25519\nh\n#\n", {}},
      {"CRLF, tabs, runs of blanks and Unicode spaces",
       "a\tssh-ed25519  \t{ed64}\r\n  b {ed} \r\nc\u00a0ssh-ed25519\u3000{ed64}\r\n\u2003d {ed}",
       {known("a", 22, ed, "{ed}", "@ed"), known("b", 22, ed, "{ed}", "@ed"), known("c", 22, ed, "{ed}", "@ed"),
        known("d", 22, ed, "{ed}", "@ed")}},
      {"a key that does not parse is added without fingerprint",
       "h1 ssh-ed25519 not*base64\nh2 ssh-ed25519 AAAA\nh3 ssh-rsa {ed64}\nh4 ssh-ed25519 {short}\n"
       "h5 ssh-foo {ed64}\nh6 ssh-ed25519 {ed64}=\n",
       {known("h1", 22, ed, "ssh-ed25519 not*base64", ""), known("h2", 22, ed, "ssh-ed25519 AAAA", ""),
        known("h3", 22, "ssh-rsa", "ssh-rsa {ed64}", ""), known("h4", 22, ed, "ssh-ed25519 {short}", ""),
        known("h5", 22, "ssh-foo", "ssh-foo {ed64}", ""), known("h6", 22, ed, "ssh-ed25519 {ed64}=", "")}},
      {"a line repeating host, port and key is passed over",
       "h {ed} one\nh {ed} two\n[h]:22 {ed}\n[h]:23 {ed}\nH {ed}\nh {ecdsa}\nkept {ed}\nkept {rsa}\n",
       {known("h", 22, ed, "{ed}", "@ed"), known("h", 23, ed, "{ed}", "@ed"), known("H", 22, ed, "{ed}", "@ed"),
        known("h", 22, "ecdsa-sha2-nistp384", "{ecdsa}", "@ecdsa"), known("kept", 22, "ssh-rsa", "{rsa}", "@rsa")}},
      {"a file that is not UTF-8 is not read", "caf\xe9 {ed}\nh {ed}\n", {}},
  };
}

// Each case runs in a fresh directory with an empty export and calls import::import directly with
// an empty vault and a list holding one stored entry, to which the import appends.
TEST(ImportKnownHosts, Lines) {
  for (const LinesCase& c : cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_text(dir.path() / "export.json", "{}");
    write_text(dir.path() / "known_hosts", expand(c.text));
    // One entry stored before: same host and key as "kept {ed}", another key type.
    const KnownHost stored = known("kept", 22, "stored-type", "{ed}", "SHA256:stored");
    std::vector<KnownHost> list{stored};
    vault::Vault vault;
    const Result<import::ImportResult> result = import::import(dir.path() / "export.json", vault, list);
    ASSERT_TRUE(result.ok()) << err(result.error());
    EXPECT_EQ(result->knownHostsAdded, c.expected.size());
    EXPECT_TRUE(result->skipped.empty());
    ASSERT_EQ(list.size(), c.expected.size() + 1);
    // The stored entry stays first and unchanged, so new entries are only appended, in line order.
    EXPECT_EQ(list[0], stored);
    for (size_t i = 0; i < c.expected.size(); ++i) {
      const KnownHost& got = list[i + 1];
      const KnownHost& want = c.expected[i];
      EXPECT_EQ(got, want) << i << ": got " << got.host << " " << got.port << " " << got.keyType << " " << got.key
                           << " " << got.fingerprint;
    }
  }
}

// The new entries reach known_hosts.json after the stored ones, and
// list_known_hosts shows them.
TEST(ImportKnownHosts, AddedToTheFileAfterTheStoredEntries) {
  // write_both_files stores one known host, "kept", before the import, which is why three entries
  // follow.
  ImportFixture f;
  f.write_both_files();
  write_text(f.dir() / "known_hosts", expand("[h]:2222 {ed}\nh2 ssh-ed25519 AAAA\n"));
  const Reply answer = f.import_text("{}");
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(nlohmann::json::parse(answer.text)["knownHostsAdded"], 2);
  const nlohmann::json list = f.value("list_known_hosts");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["host"], "kept");
  EXPECT_EQ(list[1], nlohmann::json({{"host", "h"}, {"port", 2222}, {"keyType", "ssh-ed25519"},
                                     {"key", expand("{ed}")}, {"fingerprint", expand("@ed")}}));
  // "AAAA" decodes to three zero bytes, too short for a key blob, so h2 is stored with an empty
  // fingerprint.
  EXPECT_EQ(list[2]["fingerprint"], "");
}

}  // namespace
}  // namespace vlm::test
