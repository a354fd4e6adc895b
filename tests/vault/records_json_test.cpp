#include <gtest/gtest.h>

#include <variant>

#include "vault/records_json.hpp"

namespace vlm::vault {
namespace {
using nlohmann::json;

template <class T>
std::string compact(const T& record) {
  std::string out;
  serialize(record, out, JsonForm::Compact);
  return out;
}

// A decoded command argument read as T: its compact text, or "error: " and
// the cause.
template <class T>
std::string argument_as(const std::string& text) {
  Result<T> read = decode_json<T>(json::parse(text));
  return read ? compact(*read) : "error: " + err(read.error());
}

// A Host read from a vault file's text that holds it as its only host.
Result<Host> host_from_file(const std::string& host_text) {
  Result<Vault> vault = deserialize_vault(R"({"hosts":[)" + host_text + "]}");
  if (!vault) return std::move(vault).error();
  EXPECT_EQ(vault->hosts.size(), 1u);
  return vault->hosts.at(0);
}

struct HostCase {
  std::string text;
  std::variant<Host, std::string> expected;  // the host, or the cause
};

TEST(RecordsJson, ReadsHostValuesByTheirTypeRules) {
  const HostCase cases[] = {
      {"{}", Host{}},
      {R"({"port":0})", Host{.port = 0}},
      {R"({"port":65535})", Host{.port = 65535}},
      {R"({"port":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"port":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"port":22.0})", "invalid type: floating point `22.0`, expected u16"},
      {R"({"port":2.2e1})", "invalid type: floating point `22.0`, expected u16"},
      {R"({"port":"22"})", "invalid type: string \"22\", expected u16"},
      {R"({"port":null})", "invalid type: null, expected u16"},
      {R"({"group":null})", Host{}},
      {R"({"group":"g1","color":"#fff"})", Host{.group = "g1", .color = "#fff"}},
      {R"({"authKind":null})", "invalid type: null, expected a string"},
      {R"({"authKind":"identity"})", Host{.authKind = "identity"}},
      {R"({"tags":[]})", Host{}},
      {R"({"tags":["a","b"]})", Host{.tags = {"a", "b"}}},
      {R"({"tags":null})", "invalid type: null, expected a sequence"},
      {R"({"tags":["a",null]})", "invalid type: null, expected a string"},
      {R"({"tags":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"keepalive":false})", Host{.keepalive = false}},
      {R"({"keepalive":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"Port":1,"ID":"x"})", Host{}},
      {R"({"extra":{"a":[1,{"b":null}]},"id":"h","more":[[]]})", Host{.id = "h"}},
      {R"({"id":"h","password":"pw","identityId":null})", Host{.id = "h", .password = "pw"}},
      // A secret in protected form belongs to the vault file only.
      {R"({"password":{"protected":"x","key":"k","data":"d"}})", "invalid type: map, expected a string"},
  };
  for (const HostCase& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Host> from_argument = decode_json<Host>(json::parse(c.text));
    Result<Host> from_file = host_from_file(c.text);
    if (const Host* expected = std::get_if<Host>(&c.expected)) {
      ASSERT_TRUE(from_argument) << err(from_argument.error());
      ASSERT_TRUE(from_file) << err(from_file.error());
      EXPECT_EQ(compact(*from_argument), compact(*expected));
      EXPECT_EQ(compact(*from_file), compact(*expected));
    } else {
      const std::string& cause = std::get<std::string>(c.expected);
      ASSERT_FALSE(from_argument);
      ASSERT_FALSE(from_file);
      EXPECT_EQ(err(from_argument.error()), cause);
      // In text the place comes first: "line 1 column N: cause".
      EXPECT_TRUE(err(from_file.error()).starts_with("line 1 column ")) << err(from_file.error());
      EXPECT_TRUE(err(from_file.error()).ends_with(": " + cause)) << err(from_file.error());
    }
  }
}

TEST(RecordsJson, ReadsNumbersBuiltInCodeWhateverTheirStoredSign) {
  Result<Host> host = decode_json<Host>(json{{"port", int64_t{2222}}});
  ASSERT_TRUE(host) << err(host.error());
  EXPECT_EQ(host->port, 2222);
  Result<Host> negative = decode_json<Host>(json{{"port", int64_t{-2}}});
  ASSERT_FALSE(negative);
  EXPECT_EQ(err(negative.error()), "invalid value: integer `-2`, expected u16");
}

struct FormCase {
  std::string (*read)(const std::string&);
  std::string input;
  std::string expected;  // compact text of the record, or "error: " and the cause
};

TEST(RecordsJson, ReadsObjectAndArrayFormsWithDefaultsAndExpectationTexts) {
  const std::string default_host = compact(Host{});
  const FormCase cases[] = {
      {argument_as<Host>, "{}", default_host},
      {argument_as<Host>, "[]", default_host},
      {argument_as<Host>, R"(["h","L","example.org",2222])",
       R"({"id":"h","label":"L","hostname":"example.org","port":2222,"username":"","group":null,"tags":[],"color":null,"authKind":"password","password":null,"identityId":null,"startupCommand":null,"keepalive":true})"},
      {argument_as<Host>, R"(["h",1])", "error: invalid type: integer `1`, expected a string"},
      {argument_as<Host>, R"("x")", "error: invalid type: string \"x\", expected struct Host"},
      {argument_as<Host>, "5", "error: invalid type: integer `5`, expected struct Host"},
      {argument_as<Host>, "null", "error: invalid type: null, expected struct Host"},
      {argument_as<Host>, "true", "error: invalid type: boolean `true`, expected struct Host"},
      {argument_as<Group>, R"(["g1"])", R"({"id":"g1","label":"","parent":null})"},
      {argument_as<Group>, R"(["g1","L",null])", R"({"id":"g1","label":"L","parent":null})"},
      {argument_as<Group>, R"(["g1","L",null,"x"])", "error: invalid length 4, expected fewer elements in array"},
      {argument_as<Group>, "1.5", "error: invalid type: floating point `1.5`, expected struct Group"},
      {argument_as<Identity>, "{}",
       R"({"id":"","label":"","username":null,"password":null,"privateKey":null,"publicKey":null,"passphrase":null})"},
      {argument_as<Identity>, "[[]]", "error: invalid type: sequence, expected a string"},
      {argument_as<Identity>, "{\"x\":1}",
       R"({"id":"","label":"","username":null,"password":null,"privateKey":null,"publicKey":null,"passphrase":null})"},
      {argument_as<Identity>, R"("i")", "error: invalid type: string \"i\", expected struct Identity"},
      {argument_as<Snippet>, R"({"command":"ls -la","id":"s"})", R"({"id":"s","label":"","command":"ls -la"})"},
      {argument_as<Snippet>, "{}", R"({"id":"","label":"","command":""})"},
      {argument_as<Snippet>, "null", "error: invalid type: null, expected struct Snippet"},
      {argument_as<ForwardRule>, "{}",
       R"({"id":"","label":"","hostId":"","kind":"local","bindAddr":"127.0.0.1","bindPort":0,"targetHost":null,"targetPort":null,"autoStart":false})"},
      {argument_as<ForwardRule>, R"({"kind":"dynamic","targetPort":null,"bindPort":1080})",
       R"({"id":"","label":"","hostId":"","kind":"dynamic","bindAddr":"127.0.0.1","bindPort":1080,"targetHost":null,"targetPort":null,"autoStart":false})"},
      {argument_as<ForwardRule>, R"({"targetPort":8080,"targetHost":"db"})",
       R"({"id":"","label":"","hostId":"","kind":"local","bindAddr":"127.0.0.1","bindPort":0,"targetHost":"db","targetPort":8080,"autoStart":false})"},
      {argument_as<ForwardRule>, R"({"bindPort":null})", "error: invalid type: null, expected u16"},
      {argument_as<ForwardRule>, R"({"targetPort":70000})", "error: invalid value: integer `70000`, expected u16"},
      {argument_as<ForwardRule>, "[]",
       R"({"id":"","label":"","hostId":"","kind":"local","bindAddr":"127.0.0.1","bindPort":0,"targetHost":null,"targetPort":null,"autoStart":false})"},
      {argument_as<ForwardRule>, "false", "error: invalid type: boolean `false`, expected struct ForwardRule"},
      {argument_as<KnownHost>, R"({"host":"h","port":22,"keyType":"t","key":"t AAAA","fingerprint":"SHA256:x","x":0})",
       R"({"host":"h","port":22,"keyType":"t","key":"t AAAA","fingerprint":"SHA256:x"})"},
      {argument_as<KnownHost>, R"(["h",22,"t","t AAAA","SHA256:x"])",
       R"({"host":"h","port":22,"keyType":"t","key":"t AAAA","fingerprint":"SHA256:x"})"},
      {argument_as<KnownHost>, R"({"host":"h","port":22,"keyType":"t","key":"t AAAA"})",
       "error: missing field `fingerprint`"},
      {argument_as<KnownHost>, "{}", "error: missing field `host`"},
      {argument_as<KnownHost>, R"({"host":"h","port":70000,"keyType":"t","key":"k","fingerprint":""})",
       "error: invalid value: integer `70000`, expected u16"},
      {argument_as<KnownHost>, R"({"host":"h","port":22,"keyType":"t","key":"k","fingerprint":null})",
       "error: invalid type: null, expected a string"},
      {argument_as<KnownHost>, R"(["h",22,"t","k"])", "error: invalid length 4, expected struct KnownHost with 5 elements"},
      {argument_as<KnownHost>, "[]", "error: invalid length 0, expected struct KnownHost with 5 elements"},
      {argument_as<KnownHost>, R"(["h",22,"t","k","f",1])", "error: invalid length 6, expected fewer elements in array"},
      {argument_as<KnownHost>, R"("h")", "error: invalid type: string \"h\", expected struct KnownHost"},
      // A decoded argument gives its keys sorted: "id" is met before "port".
      {argument_as<Host>, R"({"port":"x","id":5})", "error: invalid type: integer `5`, expected a string"},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(c.read(c.input), c.expected);
  }
}

// A vault file's text read whole: its compact text, or "error: " and the error.
std::string vault_from_text(const std::string& text) {
  Result<Vault> vault = deserialize_vault(text);
  return vault ? vault_body(*vault) : "error: " + err(vault.error());
}

TEST(RecordsJson, ReadsVaultFileTextWithPlacesOfFaults) {
  const std::string empty = vault_body(Vault{});
  const std::string multi_line = "{\n  \"hosts\": [\n    {\n      \"port\": \"22\"\n    }\n  ]\n}";
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"{}", empty},
      {"[]", empty},
      {" \t\r\n{}\r\n\t ", empty},
      {R"({"hosts":null})", "error: line 1 column 13: invalid type: null, expected a sequence"},
      {R"({"hosts":{}})", "error: line 1 column 10: invalid type: map, expected a sequence"},
      {R"("vault")", "error: line 1 column 7: invalid type: string \"vault\", expected struct Vault"},
      {R"({"hosts":[{"id":"a","port":1,"port":2}]})", "error: line 1 column 35: duplicate field `port`"},
      {R"({"x":{"a":1,"b":{"a":2},"a":3}})", "error: line 1 column 27: duplicate field `a`"},
      {R"({"hosts":[],"Hosts":null})", empty},
      // The first fault in the text is the one reported.
      {R"({"hosts":[{"port":"x","id":5}]})", "error: line 1 column 21: invalid type: string \"x\", expected u16"},
      {multi_line, "error: line 4 column 18: invalid type: string \"22\", expected u16"},
      {"{} x", "error: line 1 column 4: syntax error while parsing value - invalid literal; last read: '{} x'; expected end of input"},
      {"", "error: line 1 column 0: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"{\"hosts\":[{\"id\":\"\xff\"}]}",
       "error: line 1 column 18: syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\xff'"},
      {R"({"hosts":[],"groups":[["g",1]]})", "error: line 1 column 29: invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(vault_from_text(c.text), c.expected);
  }
}

TEST(RecordsJson, WritesDefaultHostAndEmptyVaultExactly) {
  EXPECT_EQ(compact(Host{}),
            R"({"id":"","label":"","hostname":"","port":22,"username":"","group":null,"tags":[],"color":null,)"
            R"("authKind":"password","password":null,"identityId":null,"startupCommand":null,"keepalive":true})");
  std::string indented;
  serialize(Vault{}, indented, JsonForm::Indented);
  EXPECT_EQ(indented,
            "{\n  \"hosts\": [],\n  \"groups\": [],\n  \"identities\": [],\n  \"snippets\": [],\n  \"forwards\": []\n}");
  EXPECT_EQ(vault_body(Vault{}), R"({"hosts":[],"groups":[],"identities":[],"snippets":[],"forwards":[]})");
}

TEST(RecordsJson, EscapesTextsAsTheWriterMust) {
  const struct {
    std::string text;
    std::string written;
  } cases[] = {
      {"plain", R"("plain")"},
      {"quote \" backslash \\", R"("quote \" backslash \\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"slash / del \x7f", "\"slash / del \x7f\""},
      {"é € 😀", "\"é € 😀\""},
      {"bad \xff\xc3", "\"bad \xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xed\xa0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate is not UTF-8
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.text);
    EXPECT_EQ(out, c.written) << c.text;
    // Whatever is written is valid JSON that reads back as text.
    EXPECT_TRUE(json::accept(out)) << out;
  }
}

Vault sample_vault() {
  Vault vault;
  vault.hosts.push_back(Host{.id = "h1", .label = "Büro \"main\"\\", .hostname = "10.0.0.1", .port = 2222,
                             .username = "root", .group = "g1", .tags = {"prod", "eu\tx"}, .color = "#ff0000",
                             .password = "pa\nss", .keepalive = false});
  vault.hosts.push_back(Host{.id = "h2", .authKind = "identity", .identityId = "i1", .startupCommand = "htop\r"});
  vault.groups.push_back(Group{.id = "g1", .label = "Group", .parent = std::nullopt});
  vault.groups.push_back(Group{.id = "g2", .parent = "g1"});
  vault.identities.push_back(Identity{.id = "i1", .username = "me", .password = "p", .privateKey = "-----BEGIN\nx\n",
                                      .publicKey = "ssh-ed25519 AAAA c", .passphrase = "\x01"});
  vault.snippets.push_back(Snippet{.id = "s1", .label = "ls", .command = "ls -la | grep \"x\""});
  vault.forwards.push_back(ForwardRule{.id = "f1", .hostId = "h1", .bindPort = 8080, .targetHost = "db",
                                       .targetPort = 5432, .autoStart = true});
  vault.forwards.push_back(ForwardRule{.id = "f2", .kind = "dynamic", .bindAddr = "::1", .bindPort = 65535});
  return vault;
}

TEST(RecordsJson, BothFormsMatchTheReferenceWriterAndReadBack) {
  const Vault vault = sample_vault();
  std::string compact_text, indented_text;
  serialize(vault, compact_text, JsonForm::Compact);
  serialize(vault, indented_text, JsonForm::Indented);
  // nlohmann-json, keeping our key order, writes the same bytes.
  const auto reference = nlohmann::ordered_json::parse(compact_text);
  EXPECT_EQ(compact_text, reference.dump());
  EXPECT_EQ(indented_text, reference.dump(2));
  EXPECT_NE(indented_text.back(), '\n');
  // Keys of the vault at two blanks, records at four, their keys at six, tags at eight.
  EXPECT_NE(indented_text.find("\n  \"hosts\": [\n    {\n      \"id\": \"h1\","), std::string::npos);
  EXPECT_NE(indented_text.find("\n      \"tags\": [\n        \"prod\",\n        \"eu\\tx\"\n      ],"), std::string::npos);
  for (const std::string& text : {compact_text, indented_text}) {
    Result<Vault> read = deserialize_vault(text);
    ASSERT_TRUE(read) << err(read.error());
    EXPECT_EQ(*read, vault);
  }
  // Each record type alone reads back from its compact text as an argument.
  EXPECT_EQ(*decode_json<Host>(json::parse(compact(vault.hosts[0]))), vault.hosts[0]);
  EXPECT_EQ(*decode_json<Identity>(json::parse(compact(vault.identities[0]))), vault.identities[0]);
  EXPECT_EQ(*decode_json<ForwardRule>(json::parse(compact(vault.forwards[0]))), vault.forwards[0]);
}

TEST(RecordsJson, UnknownKeysAreNotKept) {
  Result<Vault> read = deserialize_vault(R"({"hosts":[{"id":"h","note":{"deep":[1,2]}}],"version":3})");
  ASSERT_TRUE(read) << err(read.error());
  const std::string written = vault_body(*read);
  EXPECT_EQ(written.find("note"), std::string::npos);
  EXPECT_EQ(written.find("version"), std::string::npos);
  EXPECT_EQ(read->hosts.at(0).id, "h");
}

TEST(RecordsJson, KnownHostListsReadAndWriteInBothForms) {
  const std::vector<KnownHost> list = {{"a", 22, "ssh-ed25519", "ssh-ed25519 AAAA", "SHA256:x"},
                                       {"[b]:2222", 2222, "ssh-rsa", "ssh-rsa BBBB", ""}};
  std::string indented;
  serialize(list, indented, JsonForm::Indented);
  EXPECT_EQ(indented, nlohmann::ordered_json::parse(indented).dump(2));
  EXPECT_EQ(*deserialize_known_hosts(indented), list);
  std::string empty;
  serialize(std::vector<KnownHost>{}, empty, JsonForm::Indented);
  EXPECT_EQ(empty, "[]");

  const struct {
    std::string text;
    std::string error;
  } faults[] = {
      {R"([{"host":"a","port":22,"keyType":"t","key":"k"}])", "line 1 column 2: missing field `fingerprint`"  /* the object that lacks it */},
      {R"([{"host":"a","port":22,"port":23}])", "line 1 column 29: duplicate field `port`"},
      {R"({"host":"a"})", "line 1 column 1: invalid type: map, expected a sequence"},
      {"[] []", "line 1 column 4: syntax error while parsing value - unexpected '['; expected end of input"},
  };
  for (const auto& c : faults) {
    Result<std::vector<KnownHost>> read = deserialize_known_hosts(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(err(read.error()), c.error) << c.text;
  }
}

}  // namespace
}  // namespace vlm::vault
