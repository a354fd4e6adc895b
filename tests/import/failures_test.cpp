// Imports that fail: the export cannot be read or parsed, a file of ours
// cannot be used, a save fails. Nothing may be half written.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include "import_fixture.hpp"

namespace vlm::test {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

struct FailureCase {
  std::string export_bytes;
  std::string error;  // "{path}" stands for the export's path
};

// Read failures name the path; parse failures the line and column of the first fault.
const FailureCase kFailures[] = {
    {std::string("{\"hosts\":[{\"address\":\"caf\xe9\"}]}"), "read {path}: not UTF-8 text"},
    {R"({"hosts": [})",
     "parse export.json: line 1 column 12: syntax error while parsing value - unexpected '}'; expected '[', '{', or a literal"},
    {"", "parse export.json: line 1 column 0: syntax error while parsing value - unexpected end of input; expected '[', "
         "'{', or a literal"},
    {"{} x", "parse export.json: line 1 column 4: syntax error while parsing value - invalid literal; last read: '{} x'; "
             "expected end of input"},
    {R"({"hosts":[{"address":"a","address":"b"}]})", "parse export.json: line 1 column 34: duplicate field `address`"},
    {"{\n  \"hosts\": [\n    {\n      \"address\": \"a\",\n      \"port\": \"22\"\n    }\n  ]\n}",
     "parse export.json: line 5 column 18: invalid type: string \"22\", expected u16"},
    {R"({"hosts":[{"address":"a","port":70000}]})",
     "parse export.json: line 1 column 38: invalid value: integer `70000`, expected u16"},
    {R"({"hosts":[{"address":"a","port":-1}]})",
     "parse export.json: line 1 column 35: invalid value: integer `-1`, expected u16"},
    {R"({"hosts":[{"address":"a","port":22.0}]})",
     "parse export.json: line 1 column 37: invalid type: floating point `22.0`, expected u16"},
    {R"({"hosts":[{"address":"a","forwards":[{"type":"local","local_port":65536}]}]})",
     "parse export.json: line 1 column 72: invalid value: integer `65536`, expected u16"},
    {R"({"hosts":[{"address":"a","label":null}]})",
     "parse export.json: line 1 column 37: invalid type: null, expected a string"},
    {R"({"keys":[{"file":"k","passphrase":null}]})",
     "parse export.json: line 1 column 38: invalid type: null, expected a string"},
    {R"({"hosts":[{"address":"a","auth":5}]})",
     "parse export.json: line 1 column 34: invalid type: integer `5`, expected a string"},
    {R"({"hosts":[{"address":"a","tags":["x",1]}]})",
     "parse export.json: line 1 column 39: invalid type: integer `1`, expected a string"},
    {R"({"hosts":[{"address":"a","forwards":null}]})",
     "parse export.json: line 1 column 40: invalid type: null, expected a sequence"},
    {R"({"keys":{}})", "parse export.json: line 1 column 9: invalid type: map, expected a sequence"},
    {"[]", "parse export.json: line 1 column 1: invalid type: sequence, expected struct Export"},
    {R"({"hosts":["a"]})", "parse export.json: line 1 column 13: invalid type: string \"a\", expected struct EHost"},
};

TEST(ImportFailures, AnExportThatCannotBeReadOrParsedChangesNothing) {
  for (const FailureCase& c : kFailures) {
    SCOPED_TRACE(c.error);
    ImportFixture f;
    f.write_both_files();
    // What a successful import would take: a key, a host, a known host.
    make_key(f.dir() / "id", "ed25519");
    write_text(f.dir() / "known_hosts", "h " + read_text(f.dir() / "id.pub"));
    const auto before = f.both_files();
    const Reply answer = f.import_text(c.export_bytes);
    EXPECT_FALSE(answer.ok);
    std::string error = c.error;
    if (size_t at = error.find("{path}"); at != std::string::npos) error.replace(at, 6, (f.dir() / "export.json").string());
    EXPECT_EQ(answer.text, error);
    EXPECT_EQ(f.both_files(), before);
  }
}

TEST(ImportFailures, AnExportPathThatIsNoFile) {
  ImportFixture f;
  f.write_both_files();
  const auto before = f.both_files();
  const std::string missing = (f.dir() / "none.json").string();
  EXPECT_EQ(f.import(missing).text, "read " + missing + ": No such file or directory (os error 2)");
  EXPECT_EQ(f.import(f.dir().string()).text, "read " + f.dir().string() + ": not a regular file");
  EXPECT_EQ(f.import("").text, "read : No such file or directory (os error 2)");
  EXPECT_EQ(f.both_files(), before);
}

// The system reads a path up to its first NUL: "victim\0.json" read
// "victim", and a key "id\0.other" the key "id". Neither is read.
TEST(ImportFailures, PathsWithANulReadNoOtherFile) {
  using namespace std::string_literals;
  ImportFixture f;
  f.write_both_files();
  make_key(f.dir() / "id", "ed25519");
  write_text(f.dir() / "victim", R"({"hosts":[{"address":"new"}]})");
  const auto before = f.both_files();
  EXPECT_EQ(f.import((f.dir() / "victim").string() + "\0.json"s).text, "`path` contains a NUL character");
  EXPECT_EQ(f.both_files(), before);

  const Reply answer = f.import_text(R"({"keys":[{"label":"k","file":"id\u0000.other"}]})");
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(json::parse(answer.text)["identitiesAdded"], 0);
  EXPECT_EQ(json::parse(answer.text)["skipped"], json::array({"key k: missing " + (f.dir() / "id").string() + "\0.other"s}));
}

// A damaged file of ours stops the import before either file is written.
TEST(ImportFailures, ADamagedVaultOrKnownHostsFileIsKept) {
  for (const bool damage_vault : {true, false}) {
    SCOPED_TRACE(damage_vault ? "vault.json" : "known_hosts.json");
    ImportFixture f;
    f.write_both_files();
    const fs::path damaged = damage_vault ? f.vault_path() : f.known_hosts_path();
    write_text(damaged, "{\"hosts\": [");
    const auto before = f.both_files();
    const Reply answer = f.import_text(R"({"hosts":[{"address":"new"}]})");
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(answer.text.starts_with(std::string(damage_vault ? "cannot use the vault file " : "cannot use the known-hosts file ") +
                                        damaged.string() + " (kept unchanged): line 1 column"))
        << answer.text;
    EXPECT_EQ(f.both_files(), before);
  }
}

// Saves that fail: a file-size limit lets the smaller file be written and
// makes the larger one fail with EFBIG, as a full disk would.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    const rlimit limit{bytes, saved_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved_); }

 private:
  rlimit saved_{};
};

constexpr rlim_t kLimit = 64 * 1024;

TEST(ImportFailures, AFailedVaultSaveLeavesTheKnownHostsAlone) {
  ImportFixture f;
  f.write_both_files();
  make_key(f.dir() / "id", "ed25519");
  write_text(f.dir() / "known_hosts", "h " + read_text(f.dir() / "id.pub"));
  const auto before = f.both_files();
  // The export is short; the vault it makes is not.
  std::string export_text = R"({"hosts":[)";
  for (int i = 0; export_text.size() < kLimit / 2; ++i) {
    export_text += R"({"address":"host-)" + std::to_string(i) + R"("},)";
  }
  export_text.back() = ']';
  export_text += "}";
  write_text(f.dir() / "export.json", export_text);
  Reply answer;
  {
    FileSizeLimit limit(kLimit);
    answer = f.import((f.dir() / "export.json").string());
  }
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, "File too large (os error 27)");
  EXPECT_EQ(f.both_files(), before);
  EXPECT_EQ(names_in(f.vault_path().parent_path()), (std::vector<std::string>{"known_hosts.json", "vault.json", "vault.key"}));
}

TEST(ImportFailures, AFailedKnownHostsSaveKeepsTheSavedVault) {
  ImportFixture f;
  f.write_both_files();
  make_key(f.dir() / "id", "ed25519");
  const std::string key = read_text(f.dir() / "id.pub");
  std::string lines;
  for (int i = 0; lines.size() < 2 * kLimit; ++i) lines += "host-" + std::to_string(i) + " " + key;
  write_text(f.dir() / "known_hosts", lines);
  const std::string known_before = read_text(f.known_hosts_path());
  write_text(f.dir() / "export.json", R"({"hosts":[{"address":"new"}]})");
  Reply answer;
  {
    FileSizeLimit limit(kLimit);
    answer = f.import((f.dir() / "export.json").string());
  }
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, "File too large (os error 27)");
  EXPECT_EQ(read_text(f.known_hosts_path()), known_before);
  const json hosts = f.value("get_vault")["hosts"];
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[1]["hostname"], "new");
}

}  // namespace
}  // namespace vlm::test
