// The import of export files through the real command: records made and
// updated, matching, key files, forwards, the answer.
#include <gtest/gtest.h>

#include "import_fixture.hpp"

namespace vlm::test {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Key files as they lie beside an export, made once by ssh-keygen:
//   id_ed25519 (+ .pub), work.key with work.pub (and a decoy work.key.pub),
//   legacy.pem (RSA, PEM) with only legacy.pem.pub, nopub (ECDSA) without a
//   public key, sub/deep_key (+ .pub), binary.key (not UTF-8) and binpub
//   whose .pub is not UTF-8.
const fs::path& key_files() {
  static TempDir dir;
  static const bool made = [] {
    const fs::path& d = dir.path();
    make_key(d / "id_ed25519", "ed25519");
    make_key(d / "work.key", "ed25519");
    fs::copy_file(d / "work.key.pub", d / "work.pub");
    write_text(d / "work.key.pub", "decoy\n");
    make_key(d / "legacy.pem", "rsa", "-b 2048 -m PEM");
    make_key(d / "nopub", "ecdsa", "-b 256");
    fs::remove(d / "nopub.pub");
    make_key(d / "sub" / "deep_key", "ed25519");
    write_text(d / "binary.key", std::string("\xff\xfe-----BEGIN\x80\n", 13));
    write_text(d / "binpub", "-----BEGIN OPENSSH PRIVATE KEY-----\n");
    write_text(d / "binpub.pub", std::string("ssh-ed25519 \xe9t\xe9\n"));
    return true;
  }();
  static_cast<void>(made);
  return dir.path();
}

std::string with_dir(std::string text, const fs::path& dir) {
  for (size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir.string());
  return text;
}

struct ExportCase {
  std::string name;
  std::string vault_before;  // vault.json's text before, or "" for none
  std::string export_text;
  std::string answer;        // the whole answer
  std::string vault_after;   // what get_vault must hold (records in part; see expect_subset)
};

const ExportCase kCases[] = {
    {"an empty object imports nothing", "", "{}",
     R"({"hostsAdded":0,"hostsUpdated":0,"identitiesAdded":0,"groupsAdded":0,"forwardsAdded":0,"knownHostsAdded":0,"skipped":[]})",
     R"({"hosts":[],"groups":[],"identities":[],"snippets":[],"forwards":[]})"},

    {"a host with only an address takes every default", "", R"({"hosts":[{"address":"h.example","extra":{"a":[1]}}]})",
     R"({"hostsAdded":1,"hostsUpdated":0,"identitiesAdded":0,"groupsAdded":0,"forwardsAdded":0,"knownHostsAdded":0,"skipped":[]})",
     R"({"hosts":[{"id":"hosts:h.example","label":"h.example","hostname":"h.example","port":22,"username":"",
                   "group":null,"tags":[],"color":null,"authKind":"password","password":null,"identityId":null,
                   "startupCommand":null,"keepalive":true}]})"},

    {"the name is the label, else the alias, else the address", "",
     R"({"hosts":[{"alias":"a1","label":"L","address":"x1","username":"u","password":"p","tags":["t1","t2"]},
                  {"alias":"a2","address":"x2","port":2222},{"address":"x3"}]})",
     R"({"hostsAdded":3,"hostsUpdated":0,"identitiesAdded":0,"groupsAdded":0,"forwardsAdded":0,"knownHostsAdded":0,"skipped":[]})",
     R"({"hosts":[{"label":"L","hostname":"x1","username":"u","password":"p","tags":["t1","t2"]},
                  {"label":"a2","port":2222},{"label":"x3"}]})"},

    {"port 0 matches a stored host on 22, which is updated in place",
     R"({"hosts":[{"id":"h0","hostname":"other"},
                  {"id":"h1","label":"old","hostname":"srv","port":22,"username":"me","group":"g-old","tags":["t"],
                   "color":"red","authKind":"identity","password":"secret","identityId":"i-old",
                   "startupCommand":"ls","keepalive":false}]})",
     R"({"hosts":[{"alias":"srv1","address":"srv","port":0,"username":"me"}]})",
     R"({"hostsAdded":0,"hostsUpdated":1,"identitiesAdded":0,"groupsAdded":0,"forwardsAdded":0,"knownHostsAdded":0,"skipped":[]})",
     R"({"hosts":[{"id":"h0"},
                  {"id":"h1","label":"srv1","hostname":"srv","port":22,"username":"me","group":null,"tags":[],
                   "color":"red","authKind":"password","password":"secret","identityId":null,
                   "startupCommand":"ls","keepalive":false}]})"},

    {"another port, user name or letter case is another host",
     R"({"hosts":[{"id":"h1","hostname":"srv","username":"me"}]})",
     R"({"hosts":[{"address":"srv","port":2222,"username":"me"},{"address":"srv","username":"Me"},
                  {"address":"SRV","username":"me"}]})",
     R"({"hostsAdded":3,"hostsUpdated":0,"identitiesAdded":0,"groupsAdded":0,"forwardsAdded":0,"knownHostsAdded":0,"skipped":[]})",
     R"({"hosts":[{"id":"h1"},{"port":2222},{"username":"Me"},{"hostname":"SRV"}]})"},

    {"a second entry for the same host updates the one the first added", "",
     R"({"hosts":[{"alias":"a","address":"x","username":"u","password":"p1","tags":["1"],"group":"G"},
                  {"alias":"b","address":"x","port":22,"username":"u","tags":["2"]}]})",
     R"({"hostsAdded":1,"hostsUpdated":1,"identitiesAdded":0,"groupsAdded":1,"forwardsAdded":0,"knownHostsAdded":0,"skipped":[]})",
     R"({"hosts":[{"id":"hosts:b","label":"b","password":"p1","tags":["2"],"group":null}],
         "groups":[{"id":"groups:G","label":"G","parent":null}]})"},

    {"groups are found by label, the first one winning, or made once",
     R"({"groups":[{"id":"g1","label":"Prod"},{"id":"g2","label":"Prod"}]})",
     R"({"hosts":[{"address":"a","group":"Prod"},{"address":"b","group":"Dev"},{"address":"c","group":"Dev"},
                  {"address":"d","group":"prod"}]})",
     R"({"hostsAdded":4,"hostsUpdated":0,"identitiesAdded":0,"groupsAdded":2,"forwardsAdded":0,"knownHostsAdded":0,"skipped":[]})",
     R"({"hosts":[{"group":"g1"},{"group":"groups:Dev"},{"group":"groups:Dev"},{"group":"groups:prod"}],
         "groups":[{"id":"g1"},{"id":"g2"},{"label":"Dev","parent":null},{"label":"prod"}]})"},

    {"key files become identities with their .pub companions", "",
     R"({"keys":[{"label":"mine","file":"id_ed25519"},{"file":"work.key"},
                 {"label":"old","file":"legacy.pem","passphrase":"pw"},{"label":"nopub","file":"nopub"},
                 {"label":"deep","file":"sub/deep_key"},{"label":"binpub","file":"binpub"},
                 {"label":"absolute","file":"{dir}/id_ed25519"}]})",
     R"({"hostsAdded":0,"hostsUpdated":0,"identitiesAdded":7,"groupsAdded":0,"forwardsAdded":0,"knownHostsAdded":0,"skipped":[]})",
     R"({"identities":[
         {"id":"identities:mine","label":"mine","username":null,"password":null,"privateKey":"@file:id_ed25519",
          "publicKey":"@file:id_ed25519.pub","passphrase":null},
         {"label":"work.key","privateKey":"@file:work.key","publicKey":"@file:work.pub"},
         {"label":"old","privateKey":"@file:legacy.pem","publicKey":"@file:legacy.pem.pub","passphrase":"pw"},
         {"label":"nopub","privateKey":"@file:nopub","publicKey":null},
         {"label":"deep","privateKey":"@file:sub/deep_key","publicKey":"@file:sub/deep_key.pub"},
         {"label":"binpub","privateKey":"@file:binpub","publicKey":null},
         {"label":"absolute","privateKey":"@file:id_ed25519"}]})"},

    {"a stored identity of that name is updated, not counted",
     R"({"identities":[{"id":"i1","label":"mine","username":"u","password":"p","privateKey":"old",
                        "publicKey":"old pub","passphrase":"keep"},
                       {"id":"i2","label":"nopub","publicKey":"stale"}]})",
     R"({"keys":[{"label":"mine","file":"id_ed25519"},{"label":"nopub","file":"nopub","passphrase":"new"}]})",
     R"({"hostsAdded":0,"hostsUpdated":0,"identitiesAdded":0,"groupsAdded":0,"forwardsAdded":0,"knownHostsAdded":0,"skipped":[]})",
     R"({"identities":[{"id":"i1","label":"mine","username":"u","password":"p","privateKey":"@file:id_ed25519",
                        "publicKey":"@file:id_ed25519.pub","passphrase":"keep"},
                       {"id":"i2","privateKey":"@file:nopub","publicKey":null,"passphrase":"new"}]})"},

    {"two key entries of one name make one identity, the second's keys winning", "",
     R"({"keys":[{"label":"k","file":"id_ed25519"},{"label":"k","file":"nopub"}]})",
     R"({"hostsAdded":0,"hostsUpdated":0,"identitiesAdded":1,"groupsAdded":0,"forwardsAdded":0,"knownHostsAdded":0,"skipped":[]})",
     R"({"identities":[{"label":"k","privateKey":"@file:nopub","publicKey":null}]})"},

    {"hosts sign in with the identity of their key file, else by auth", "",
     R"({"keys":[{"label":"mine","file":"id_ed25519"},{"label":"gone","file":"missing.key"},{"label":"none","file":""}],
         "hosts":[{"alias":"a","address":"a","identity_file":"id_ed25519","auth":"password"},
                  {"alias":"b","address":"b","identity_file":"missing.key","auth":"publicKey"},
                  {"alias":"c","address":"c","auth":"PublicKey"},{"alias":"d","address":"d","auth":null},
                  {"alias":"e","address":"e","identity_file":"./id_ed25519"}]})",
     R"({"hostsAdded":5,"hostsUpdated":0,"identitiesAdded":1,"groupsAdded":0,"forwardsAdded":0,"knownHostsAdded":0,
         "skipped":["key gone: missing {dir}/missing.key"]})",
     R"({"hosts":[{"label":"a","authKind":"identity","identityId":"identities:mine"},
                  {"label":"b","authKind":"identity","identityId":null},
                  {"label":"c","authKind":"password","identityId":null},
                  {"label":"d","authKind":"password"},{"label":"e","authKind":"password","identityId":null}],
         "identities":[{"label":"mine"}]})"},

    {"a later key entry with the same file takes the hosts over", "",
     R"({"keys":[{"label":"one","file":"id_ed25519"},{"label":"two","file":"id_ed25519"}],
         "hosts":[{"address":"a","identity_file":"id_ed25519"}]})",
     R"({"hostsAdded":1,"hostsUpdated":0,"identitiesAdded":2,"groupsAdded":0,"forwardsAdded":0,"knownHostsAdded":0,"skipped":[]})",
     R"({"hosts":[{"identityId":"identities:two"}],"identities":[{"label":"one"},{"label":"two"}]})"},

    {"key files that cannot be read are reported by their label", "",
     R"({"keys":[{"file":"nope"},{"label":"bin","file":"binary.key"},{"label":"dir","file":"sub"},
                 {"label":"ok","file":"id_ed25519"}]})",
     R"({"hostsAdded":0,"hostsUpdated":0,"identitiesAdded":1,"groupsAdded":0,"forwardsAdded":0,"knownHostsAdded":0,
         "skipped":["key : missing {dir}/nope","key bin: missing {dir}/binary.key","key dir: missing {dir}/sub"]})",
     R"({"identities":[{"label":"ok"}]})"},

    {"a host without address is passed over whole, its group and forwards too", "",
     R"({"hosts":[{"alias":"x","group":"G","forwards":[{"type":"local","local_port":1}]},{"address":""},
                  {"alias":"y","address":"y"}]})",
     R"({"hostsAdded":1,"hostsUpdated":0,"identitiesAdded":0,"groupsAdded":0,"forwardsAdded":0,"knownHostsAdded":0,
         "skipped":["host x: no address","host : no address"]})",
     R"({"hosts":[{"label":"y"}],"groups":[],"forwards":[]})"},

    {"forward types are lower-cased with full Unicode rules", "",
     R"({"hosts":[{"alias":"web","address":"w","forwards":[
         {"label":"l","type":"LOCAL","local_port":8080,"target_host":"db","target_port":5432},
         {"label":"d","type":"Dynamic","bound_address":"0.0.0.0","local_port":1080,"target_host":"x","target_port":9},
         {"type":"Remote","local_port":9000},{"type":"ΣΑΣ"},{"type":"DYNAMİC"},{"type":""},
         {"label":"same port and kind","type":"local","local_port":8080},
         {"label":"same port, other kind","type":"dynamic","local_port":8080},
         {"label":"defaults","type":"local"}]}]})",
     R"({"hostsAdded":1,"hostsUpdated":0,"identitiesAdded":0,"groupsAdded":0,"forwardsAdded":4,"knownHostsAdded":0,
         "skipped":["web: remote forward not supported","web: σας forward not supported",
                    "web: dynami\u0307c forward not supported","web:  forward not supported"]})",
     R"({"forwards":[
         {"id":"forwards:l","label":"l","hostId":"hosts:web","kind":"local","bindAddr":"127.0.0.1","bindPort":8080,
          "targetHost":"db","targetPort":5432,"autoStart":false},
         {"label":"d","hostId":"hosts:web","kind":"dynamic","bindAddr":"0.0.0.0","bindPort":1080,"targetHost":"x",
          "targetPort":9},
         {"label":"same port, other kind","kind":"dynamic","bindPort":8080,"targetHost":null,"targetPort":null},
         {"label":"defaults","kind":"local","bindAddr":"127.0.0.1","bindPort":0}]})"},

    {"a forward that repeats a stored rule of the host is passed over",
     R"({"hosts":[{"id":"h1","label":"w","hostname":"w"}],
         "forwards":[{"id":"f1","hostId":"h1","kind":"local","bindPort":8080},
                     {"id":"f2","hostId":"elsewhere","kind":"dynamic","bindPort":1080}]})",
     R"({"hosts":[{"alias":"w","address":"w","forwards":[{"type":"local","local_port":8080},
                                                          {"type":"dynamic","local_port":1080}]}]})",
     R"({"hostsAdded":0,"hostsUpdated":1,"identitiesAdded":0,"groupsAdded":0,"forwardsAdded":1,"knownHostsAdded":0,"skipped":[]})",
     R"({"forwards":[{"id":"f1"},{"id":"f2"},{"hostId":"h1","kind":"dynamic","bindPort":1080}]})"},
};

TEST(ImportExport, Cases) {
  for (const ExportCase& c : kCases) {
    SCOPED_TRACE(c.name);
    ImportFixture f;
    fs::copy(key_files(), f.dir(), fs::copy_options::recursive);
    if (!c.vault_before.empty()) {
      fs::create_directories(f.vault_path().parent_path());
      write_text(f.vault_path(), c.vault_before);
    }
    const Reply answer = f.import_text(with_dir(c.export_text, f.dir()));
    ASSERT_TRUE(answer.ok) << answer.text;
    // The whole answer, compact, keys in field order.
    EXPECT_EQ(answer.text, nlohmann::ordered_json::parse(with_dir(c.answer, f.dir())).dump());
    expect_subset(json::parse(c.vault_after), f.readable_vault(), f.dir(), "vault");
    // Both files are written, also when nothing changed.
    EXPECT_TRUE(fs::exists(f.vault_path()));
    EXPECT_EQ(read_text(f.known_hosts_path()), "[]");
  }
}

// Importing the same files again adds nothing: each host entry counts as an
// update, each identity is updated uncounted, and no record is made twice.
TEST(ImportExport, TheSameExportTwice) {
  ImportFixture f;
  fs::copy(key_files(), f.dir(), fs::copy_options::recursive);
  make_key(f.dir() / "host_key", "ed25519");
  write_text(f.dir() / "known_hosts", "h " + read_text(f.dir() / "host_key.pub") + "[h]:2222 ssh-ed25519 AAAA\n");
  const std::string export_text = R"({
    "keys": [{"label": "mine", "file": "id_ed25519"}, {"label": "gone", "file": "nope"}],
    "hosts": [
      {"alias": "a", "address": "a", "group": "G", "identity_file": "id_ed25519",
       "forwards": [{"type": "local", "local_port": 1}, {"type": "DYNAMIC", "local_port": 2}, {"type": "x"}]},
      {"alias": "b", "address": "b", "port": 2200, "tags": ["t"]},
      {"alias": "none"}]})";
  const Reply first = f.import_text(export_text);
  ASSERT_TRUE(first.ok) << first.text;
  EXPECT_EQ(first.text,
            R"({"hostsAdded":2,"hostsUpdated":0,"identitiesAdded":1,"groupsAdded":1,"forwardsAdded":2,)"
            R"("knownHostsAdded":2,"skipped":["key gone: missing )" + f.dir().string() +
                R"(/nope","a: x forward not supported","host none: no address"]})");
  const json vault = f.value("get_vault");
  const json known = f.value("list_known_hosts");

  const Reply second = f.import_text(export_text);
  ASSERT_TRUE(second.ok) << second.text;
  EXPECT_EQ(second.text,
            R"({"hostsAdded":0,"hostsUpdated":2,"identitiesAdded":0,"groupsAdded":0,"forwardsAdded":0,)"
            R"("knownHostsAdded":0,"skipped":["key gone: missing )" + f.dir().string() +
                R"(/nope","a: x forward not supported","host none: no address"]})");
  EXPECT_EQ(f.value("get_vault"), vault);
  EXPECT_EQ(f.value("list_known_hosts"), known);
}

// A path without a directory part: the key files are looked up in ".".
TEST(ImportExport, AnExportPathWithoutDirectory) {
  ImportFixture f;
  fs::copy(key_files(), f.dir(), fs::copy_options::recursive);
  write_text(f.dir() / "export.json", R"({"keys":[{"label":"k","file":"id_ed25519"},{"label":"m","file":"nope"}]})");
  const fs::path before = fs::current_path();
  fs::current_path(f.dir());
  const Reply answer = f.import("export.json");
  fs::current_path(before);
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(json::parse(answer.text)["skipped"], json::array({"key m: missing ./nope"}));
  EXPECT_EQ(f.value("get_vault")["identities"][0]["publicKey"], read_text(f.dir() / "id_ed25519.pub"));
}

}  // namespace
}  // namespace vlm::test
