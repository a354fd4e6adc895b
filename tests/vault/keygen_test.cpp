// Key generation, checked by OpenSSH's own ssh-keygen.
#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <thread>

#include "support/child_process.hpp"
#include "vault_fixture.hpp"

namespace vlm::test {
namespace {
using nlohmann::json;

struct ProgramRun {
  int status = -1;
  std::string out;  // stdout, lines joined by "\n"
};

// Runs a program to its end with `input` on its stdin.
ProgramRun run(const std::vector<std::string>& argv, const std::string& input = "") {
  ChildProcess child(argv);
  child.write(input);
  child.close_stdin();
  ProgramRun result;
  while (auto line = child.read_line(std::chrono::seconds(60))) {
    if (!result.out.empty()) result.out += '\n';
    result.out += *line;
  }
  result.status = child.wait(std::chrono::seconds(60)).value_or(-1);
  return result;
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> found;
  for (std::string word; in >> word;) found.push_back(word);
  return found;
}

// The armour: begin line, Base64 in lines of 70 (the last may be shorter), end line, LF after each.
void expect_armoured(const std::string& text) {
  EXPECT_EQ(text.find('\r'), std::string::npos);
  ASSERT_TRUE(text.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n")) << text;
  ASSERT_TRUE(text.ends_with("\n-----END OPENSSH PRIVATE KEY-----\n")) << text;
  std::istringstream lines(text);
  std::vector<std::string> body;
  for (std::string line; std::getline(lines, line);) body.push_back(line);
  body.erase(body.begin());
  body.pop_back();
  ASSERT_FALSE(body.empty());
  for (size_t i = 0; i < body.size(); ++i) {
    if (i + 1 < body.size()) {
      EXPECT_EQ(body[i].size(), 70u) << i;
    } else {
      EXPECT_LE(body[i].size(), 70u);
      EXPECT_GT(body[i].size(), 0u);
    }
  }
}

struct KindCase {
  std::string kind;
  json comment;  // text, null, or absent (discarded)
  std::string type;
  std::string bits;
  std::string label;  // ssh-keygen's name of the type
};

TEST(KeyGeneration, EveryKindIsAValidOpenSshKeyWithItsComment) {
  const KindCase cases[] = {
      {"ed25519", "me@example.org", "ssh-ed25519", "256", "ED25519"},
      {"ed25519", json(json::value_t::discarded), "ssh-ed25519", "256", "ED25519"},
      {"ecdsa", "comment with blanks inside", "ecdsa-sha2-nistp256", "256", "ECDSA"},
      {"ecdsa", nullptr, "ecdsa-sha2-nistp256", "256", "ECDSA"},
      {"ECDSA", "", "ssh-ed25519", "256", "ED25519"},
      {"dsa", "x", "ssh-ed25519", "256", "ED25519"},
      {"rsa", "rsa key", "ssh-rsa", "4096", "RSA"},  // once: slow under the sanitizers
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.comment.dump());
    VaultFixture f;
    json args = {{"kind", c.kind}};
    if (!c.comment.is_discarded()) args["comment"] = c.comment;
    const Reply reply = f.call("generate_key", args);
    ASSERT_TRUE(reply.ok) << reply.text;
    const auto answer = nlohmann::ordered_json::parse(reply.text);
    ASSERT_EQ(answer.size(), 3u);
    EXPECT_EQ(answer.begin().key(), "privateKey");
    EXPECT_EQ(std::next(answer.begin()).key(), "publicKey");
    EXPECT_EQ(std::next(answer.begin(), 2).key(), "fingerprint");
    const std::string private_key = answer["privateKey"], public_key = answer["publicKey"],
                      fingerprint = answer["fingerprint"];
    const std::string comment = c.comment.is_string() ? c.comment.get<std::string>() : "";

    expect_armoured(private_key);
    const auto fields = words(public_key);
    ASSERT_GE(fields.size(), 2u);
    EXPECT_EQ(fields[0], c.type);
    EXPECT_EQ(fields[1].size() % 4, 0u) << "the public key keeps its padding";
    EXPECT_EQ(public_key, comment.empty() ? fields[0] + " " + fields[1] : fields[0] + " " + fields[1] + " " + comment);
    EXPECT_TRUE(fingerprint.starts_with("SHA256:"));
    EXPECT_EQ(fingerprint.size(), 7u + 43u);
    EXPECT_EQ(fingerprint.find('='), std::string::npos);

    // OpenSSH reads the private key back to the same public key, comment and fingerprint...
    const auto key_file = f.home.root() / "id";
    write_text(key_file, private_key);
    std::filesystem::permissions(key_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const ProgramRun public_of = run({"/usr/bin/ssh-keygen", "-y", "-f", key_file.string()});
    EXPECT_EQ(public_of.status, 0);
    EXPECT_EQ(public_of.out, public_key);
    const ProgramRun listed = run({"/usr/bin/ssh-keygen", "-l", "-E", "sha256", "-f", key_file.string()});
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.out, c.bits + " " + fingerprint + " " + comment + " (" + c.label + ")");

    // ...and signs with it: the private parts belong to the public key.
    const auto public_file = f.home.root() / "id.pub";
    write_text(public_file, public_key + "\n");
    const auto data_file = f.home.root() / "signed.txt";
    write_text(data_file, "signed text");
    const ProgramRun signed_run = run({"/usr/bin/ssh-keygen", "-q", "-Y", "sign", "-f", key_file.string(), "-n", "vlm", data_file.string()});
    ASSERT_EQ(signed_run.status, 0);
    const ProgramRun checked = run({"/usr/bin/ssh-keygen", "-Y", "check-novalidate", "-n", "vlm", "-f", public_file.string(), "-s",
                             data_file.string() + ".sig"},
                            "signed text");
    EXPECT_EQ(checked.status, 0) << checked.out;
  }
}

TEST(KeyGeneration, TwoCallsGiveTwoKeys) {
  VaultFixture f;
  const json first = f.value("generate_key", {{"kind", "ed25519"}, {"comment", "c"}});
  const json second = f.value("generate_key", {{"kind", "ed25519"}, {"comment", "c"}});
  EXPECT_NE(first["privateKey"], second["privateKey"]);
  EXPECT_NE(first["publicKey"], second["publicKey"]);
  EXPECT_NE(first["fingerprint"], second["fingerprint"]);
}

TEST(KeyGeneration, RunsOnThePoolNotOnTheCallingThread) {
  VaultFixture f;
  std::promise<std::thread::id> answered_on;
  f.dispatcher.dispatch("generate_key", {{"kind", "ed25519"}},
                        [&](Reply) { answered_on.set_value(std::this_thread::get_id()); });
  EXPECT_NE(answered_on.get_future().get(), std::this_thread::get_id());
}

TEST(KeyGeneration, KindIsRequiredAndCommentMustBeText) {
  VaultFixture f;
  EXPECT_EQ(f.call("generate_key", json::object()).text,
            "invalid args `kind` for command `generate_key`: command generate_key missing required key kind");
  EXPECT_EQ(f.call("generate_key", {{"kind", "rsa"}, {"comment", 5}}).text,
            "invalid args `comment` for command `generate_key`: invalid type: integer `5`, expected a string");
}

}  // namespace
}  // namespace vlm::test
