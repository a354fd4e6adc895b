// The updater's rules on plain values: version texts, the manifest's JSON
// form, the paths beside the executable and the signed text.
#include <gtest/gtest.h>

#include "update/install.hpp"
#include "update/manifest.hpp"
#include "update/signature.hpp"
#include "update/version.hpp"

namespace vlm::update {
namespace {

std::string triple(std::string_view text) {
  const auto version = semver(text);
  if (!version) return "nothing";
  return std::to_string(version->major) + "." + std::to_string(version->minor) + "." + std::to_string(version->patch);
}

TEST(UpdateRules, OfferedVersionsAgainstTheRunningOne) {
  struct Case {
    std::string offered;
    std::string triple;
    bool newer;
  };
  const Case cases[] = {
      {"0.2.4", "0.2.4", true},
      {"v0.2.4", "0.2.4", true},
      {"vv0.2.4", "0.2.4", true},
      {"0.3.0", "0.3.0", true},
      {"1.0.0", "1.0.0", true},
      {"0.2.3", "0.2.3", false},
      {"v0.2.3", "0.2.3", false},
      {"0.2.03", "0.2.3", false},
      {"0.2.2", "0.2.2", false},
      {"0.1.99", "0.1.99", false},
      {"0.10.0", "0.10.0", true},  // numbers, not text order
      {"0.2.3.9", "0.2.3", false},
      {"+0.+2.+4", "0.2.4", true},
      {"0.2", "nothing", true},
      {"0.2.3-beta", "nothing", true},
      {"V0.2.3", "nothing", true},
      {" 0.2.3", "nothing", true},
      {"", "nothing", true},
      {"4294967296.0.0", "nothing", true},
      {"4294967295.0.0", "4294967295.0.0", true},
      {"0.2.", "nothing", true},
      {"0..3", "nothing", true},
      {"0.2.++3", "nothing", true},
      {"0.2.3 ", "nothing", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(triple(c.offered), c.triple) << c.offered;
    EXPECT_EQ(is_newer("0.2.3", c.offered), c.newer) << c.offered;
  }
  // Two texts that are no versions count as newer only when they differ.
  EXPECT_FALSE(is_newer("dev", "dev"));
  EXPECT_TRUE(is_newer("dev", "0.0.1"));
}

// The manifest as read from a server's body: its compact form, or the cause.
std::string read_back(std::string_view text) {
  auto manifest = read_manifest(text);
  return manifest ? manifest_json(*manifest) : "error: " + err(manifest.error());
}

TEST(UpdateRules, ManifestReading) {
  const std::string full = R"({"version":"0.2.4","url":"https://u/x","sig":"c2ln"})";
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {full, full},
      {R"( {"sig":"c2ln","url":"https://u/x","version":"0.2.4"} )" "\n\t", full},
      {R"({"version":"0.2.4","extra":[1,{"a":2}],"url":"https://u/x","sig":"c2ln","more":null})", full},
      {R"(["0.2.4","https://u/x","c2ln"])", full},
      {R"({"version":"0.2.4","url":"https://u/x"})", "error: line 1 column 1: missing field `sig`"},
      {R"({"version":"0.2.4","sig":"c2ln"})", "error: line 1 column 1: missing field `url`"},
      {R"({"version":0.24,"url":"https://u/x","sig":"c2ln"})",
       "error: line 1 column 16: invalid type: floating point `0.24`, expected a string"},
      {R"({"version":"0.2.4","url":null,"sig":"c2ln"})",
       "error: line 1 column 29: invalid type: null, expected a string"},
      {R"({"version":"0.2.4","version":"0.2.5","url":"https://u/x","sig":"c2ln"})",
       "error: line 1 column 28: duplicate field `version`"},
      {full + " x",
       "error: line 1 column 54: syntax error while parsing value - invalid literal; "
       "last read: '\"c2ln\"} x'; expected end of input"},
      {R"(["0.2.4","https://u/x"])",
       "error: line 1 column 1: invalid length 2, expected struct Manifest with 3 elements"},
      {R"("0.2.4")", "error: line 1 column 7: invalid type: string \"0.2.4\", expected struct Manifest"},
      {"",
       "error: line 1 column 0: syntax error while parsing value - unexpected end of input; "
       "expected '[', '{', or a literal"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_back(c.text), c.expected) << c.text;

  // The argument of update_apply reads by the same rules.
  EXPECT_EQ(err(decode_json<Manifest>(Json{{"version", "0.2.4"}, {"url", "u"}}).error()), "missing field `sig`");
  EXPECT_EQ(decode_json<Manifest>(Json::parse(full)).value(), (Manifest{"0.2.4", "https://u/x", "c2ln"}));
  // Texts are written as JSON texts.
  EXPECT_EQ(manifest_json({"1\"", "a\\b", "\n"}), R"({"version":"1\"","url":"a\\b","sig":"\n"})");
}

TEST(UpdateRules, FilesBesideTheExecutable) {
  struct Case {
    std::string exe;
    std::string new_file;
    std::string backup;
  };
  const Case cases[] = {
      {"/opt/vlm/vlm-ssh-client", "/opt/vlm/vlm-ssh-client.new.exe", "/opt/vlm/vlm-ssh-client.old.exe"},
      {"/opt/vlm/client.bin", "/opt/vlm/client.new.exe", "/opt/vlm/client.old.exe"},
      {"/opt/vlm-1.2/client", "/opt/vlm-1.2/client.new.exe", "/opt/vlm-1.2/client.old.exe"},
      {"/opt/vlm/a.tar.gz", "/opt/vlm/a.tar.new.exe", "/opt/vlm/a.tar.old.exe"},
      {"/opt/vlm/.vlm", "/opt/vlm/.vlm.new.exe", "/opt/vlm/.vlm.old.exe"},
      {"/opt/vlm/client.new.exe", "/opt/vlm/client.new.new.exe", "/opt/vlm/client.new.old.exe"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sibling_path(c.exe, "new.exe"), c.new_file);
    EXPECT_EQ(sibling_path(c.exe, "old.exe"), c.backup);
  }
}

TEST(UpdateRules, SignedText) {
  EXPECT_EQ(signed_text("0.2.4", "abc"),
            "com.orvandelkast.desktop update v1\n0.2.4\n"
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n");
}

}  // namespace
}  // namespace vlm::update
