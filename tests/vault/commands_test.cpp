// The record commands over the vault file, through the real dispatcher.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <mutex>
#include <set>

#include "vault/vault_file.hpp"
#include "vault_fixture.hpp"

namespace vlm::test {
namespace {
using nlohmann::json;

// The ids of one list as get_vault answers it.
std::vector<std::string> ids(VaultFixture& f, const std::string& list) {
  std::vector<std::string> found;
  const json vault = f.value("get_vault");
  for (const json& record : vault[list]) found.push_back(record["id"]);
  return found;
}

using Ids = std::vector<std::string>;

TEST(VaultCommands, EachListIsSavedReplacedInPlaceAndDeleted) {
  const struct {
    std::string list, save, remove;
  } lists[] = {
      {"hosts", "save_host", "delete_host"},
      {"groups", "save_group", "delete_group"},
      {"identities", "save_identity", "delete_identity"},
      {"snippets", "save_snippet", "delete_snippet"},
      {"forwards", "save_forward", "delete_forward"},
  };
  for (const auto& l : lists) {
    SCOPED_TRACE(l.list);
    VaultFixture f;
    for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(f.call(l.save, {{"item", {{"id", id}, {"label", id}}}}).ok);
    EXPECT_EQ(ids(f, l.list), (Ids{"a", "b", "c"}));
    // An existing id is replaced where it stands, whole: left-out keys take their defaults.
    ASSERT_TRUE(f.call(l.save, {{"item", {{"id", "b"}}}}).ok);
    const json vault = f.value("get_vault");
    EXPECT_EQ(ids(f, l.list), (Ids{"a", "b", "c"}));
    EXPECT_EQ(vault[l.list][1]["label"], "");
    EXPECT_EQ(vault[l.list][0]["label"], "a");
    ASSERT_TRUE(f.call(l.remove, {{"id", "a"}}).ok);
    EXPECT_EQ(ids(f, l.list), (Ids{"b", "c"}));
    // The other lists are untouched.
    for (const auto& other : lists) {
      if (other.list != l.list) {
        EXPECT_TRUE(vault[other.list].empty());
      }
    }
  }
}

TEST(VaultCommands, RepeatedIdsSaveTheFirstAndDeleteAll) {
  VaultFixture f;
  std::filesystem::create_directories(f.vault_path().parent_path());
  write_text(f.vault_path(), R"({"hosts":[{"id":"x","label":"1"},{"id":"y"},{"id":"x","label":"2"}]})");
  ASSERT_TRUE(f.call("save_host", {{"item", {{"id", "x"}, {"label", "new"}}}}).ok);
  json hosts = f.value("get_vault")["hosts"];
  ASSERT_EQ(hosts.size(), 3u);
  EXPECT_EQ(hosts[0]["label"], "new");
  EXPECT_EQ(hosts[2]["label"], "2");
  ASSERT_TRUE(f.call("delete_host", {{"id", "x"}}).ok);
  EXPECT_EQ(ids(f, "hosts"), (Ids{"y"}));
  // "" is an id like any other.
  ASSERT_TRUE(f.call("save_host", {{"item", json::object()}}).ok);
  ASSERT_TRUE(f.call("save_host", {{"item", {{"label", "again"}}}}).ok);
  EXPECT_EQ(ids(f, "hosts"), (Ids{"y", ""}));
}

TEST(VaultCommands, DeleteOfAnUnknownIdRewritesTheFileIndented) {
  VaultFixture f;
  std::filesystem::create_directories(f.vault_path().parent_path());
  write_text(f.vault_path(), R"({"groups":[{"id":"g","label":"G","note":"hand-written"}]})");
  ASSERT_TRUE(f.call("delete_group", {{"id", "nope"}}).ok);
  EXPECT_EQ(read_text(f.vault_path()),
            "{\n  \"hosts\": [],\n  \"groups\": [\n    {\n      \"id\": \"g\",\n      \"label\": \"G\",\n"
            "      \"parent\": null\n    }\n  ],\n  \"identities\": [],\n  \"snippets\": [],\n  \"forwards\": []\n}");
}

TEST(VaultCommands, NoCascades) {
  VaultFixture f;
  ASSERT_TRUE(f.call("save_group", {{"item", {{"id", "g"}}}}).ok);
  ASSERT_TRUE(f.call("save_identity", {{"item", {{"id", "i"}}}}).ok);
  ASSERT_TRUE(f.call("save_host", {{"item", {{"id", "h"}, {"group", "g"}, {"identityId", "i"}}}}).ok);
  ASSERT_TRUE(f.call("save_forward", {{"item", {{"id", "f"}, {"hostId", "h"}}}}).ok);
  ASSERT_TRUE(f.call("delete_host", {{"id", "h"}}).ok);
  ASSERT_TRUE(f.call("save_host", {{"item", {{"id", "h2"}, {"group", "g"}, {"identityId", "i"}}}}).ok);
  ASSERT_TRUE(f.call("delete_group", {{"id", "g"}}).ok);
  ASSERT_TRUE(f.call("delete_identity", {{"id", "i"}}).ok);
  const json vault = f.value("get_vault");
  EXPECT_EQ(vault["forwards"][0]["hostId"], "h");
  EXPECT_EQ(vault["hosts"][0]["group"], "g");
  EXPECT_EQ(vault["hosts"][0]["identityId"], "i");
}

TEST(VaultCommands, BadArgumentsChangeNothing) {
  VaultFixture f;
  ASSERT_TRUE(f.call("save_host", {{"item", {{"id", "h"}}}}).ok);
  const std::string before = read_text(f.vault_path());
  const struct {
    std::string name;
    json args;
    std::string error;
  } cases[] = {
      {"delete_host", json::object(),
       "invalid args `id` for command `delete_host`: command delete_host missing required key id"},
      {"delete_host", {{"id", 5}}, "invalid args `id` for command `delete_host`: invalid type: integer `5`, expected a string"},
      {"save_host", {{"item", "h"}}, "invalid args `item` for command `save_host`: invalid type: string \"h\", expected struct Host"},
      {"save_host", {{"item", 1}}, "invalid args `item` for command `save_host`: invalid type: integer `1`, expected struct Host"},
      {"save_host", {{"item", nullptr}}, "invalid args `item` for command `save_host`: invalid type: null, expected struct Host"},
      {"save_host", {{"item", {{"port", 70000}}}}, "invalid args `item` for command `save_host`: invalid value: integer `70000`, expected u16"},
      {"save_group", {{"item", {1, 2, 3, 4}}}, "invalid args `item` for command `save_group`: invalid type: integer `1`, expected a string"},
      {"save_forward", {{"item", {{"bindPort", nullptr}}}}, "invalid args `item` for command `save_forward`: invalid type: null, expected u16"},
      {"Get_vault", json::object(), "Command Get_vault not found"},
  };
  for (const auto& c : cases) {
    const Reply reply = f.call(c.name, c.args);
    EXPECT_FALSE(reply.ok) << c.name;
    EXPECT_EQ(reply.text, c.error);
  }
  EXPECT_EQ(read_text(f.vault_path()), before);
}

TEST(VaultCommands, FailedWriteAnswersTheSystemTextAndNamesTheDirectory) {
  VaultFixture f;
  // The configuration directory cannot be made: a file stands in its way.
  std::filesystem::create_directories(f.vault_path().parent_path().parent_path());
  write_text(f.vault_path().parent_path(), "not a directory");
  // The answer names the directory (the system's text alone did not say which).
  const std::string refused =
      "cannot create the directory " + f.vault_path().parent_path().string() + ": File exists (os error 17)";
  EXPECT_EQ(f.call("save_host", {{"item", {{"id", "h"}}}}).text, refused);
  EXPECT_EQ(f.call("delete_snippet", {{"id", "s"}}).text, refused);
  EXPECT_EQ(read_text(f.vault_path().parent_path()), "not a directory");
}

// Saves and deletions queued behind one another: one write of the file for
// all of them, their effects in arrival order, each answered only once the
// file holds it; a request whose arguments fail answers alone.
TEST(VaultCommands, ChangesQueuedTogetherShareOneWriteAndAnswerOnceWritten) {
  VaultFixture f;
  ASSERT_TRUE(f.call("save_host", {{"item", {{"id", "first"}}}}).ok);
  struct Answer {
    std::string id;
    Reply reply;
    bool in_file = false;
    ino_t file = 0;
  };
  std::mutex mutex;
  std::vector<Answer> answers;
  std::promise<void> all_answered;
  constexpr int kSaves = 200;
  const int requests = kSaves + 3;
  auto answer_for = [&](std::string id, bool deleted) {
    return [&, id, deleted](Reply reply) {
      // What the file holds when the answer is given.
      const std::string text = read_text(f.vault_path());
      struct stat st{};
      ::stat(f.vault_path().c_str(), &st);
      std::lock_guard lock(mutex);
      const bool holds = text.find("\"" + id + "\"") != std::string::npos;
      answers.push_back({id, std::move(reply), holds != deleted, st.st_ino});
      if (static_cast<int>(answers.size()) == requests) all_answered.set_value();
    };
  };
  {
    // The file's lock held: the first save waits for it while the rest queue behind.
    Result<FileLock> held = vault::lock(f.vault_path());
    ASSERT_TRUE(held);
    for (int i = 0; i < kSaves; ++i) {
      const std::string id = "h" + std::to_string(i);
      f.dispatcher.dispatch("save_host", {{"item", {{"id", id}, {"label", id}}}}, answer_for(id, false));
      if (i == 10) f.dispatcher.dispatch("save_host", {{"item", {{"id", "bad"}, {"port", 70000}}}}, answer_for("bad", true));
    }
    f.dispatcher.dispatch("delete_host", {{"id", "first"}}, answer_for("first", true));
    f.dispatcher.dispatch("save_host", {{"item", {{"id", "h5"}, {"label", "last"}}}}, answer_for("h5", false));
  }
  all_answered.get_future().get();
  std::set<ino_t> files;
  for (const Answer& answer : answers) {
    SCOPED_TRACE(answer.id);
    if (answer.id == "bad") {
      EXPECT_EQ(answer.reply.text.rfind("invalid args `item` for command `save_host`: ", 0), 0u) << answer.reply.text;
      continue;
    }
    EXPECT_TRUE(answer.reply.ok) << answer.reply.text;
    EXPECT_TRUE(answer.in_file);
    files.insert(answer.file);
  }
  EXPECT_EQ(files.size(), 1u);  // one write
  const json hosts = f.value("get_vault")["hosts"];
  ASSERT_EQ(hosts.size(), static_cast<size_t>(kSaves));
  EXPECT_EQ(hosts[0]["id"], "h0");
  EXPECT_EQ(hosts[5]["label"], "last");
  EXPECT_EQ(hosts[kSaves - 1]["id"], "h" + std::to_string(kSaves - 1));
}

TEST(VaultCommands, GetVaultAnswersCompactTextWithEveryKey) {
  VaultFixture f;
  ASSERT_TRUE(f.call("save_host", {{"item", {{"id", "h"}, {"tags", {"a"}}, {"password", "p"}}}}).ok);
  const Reply reply = f.call("get_vault");
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.text,
            R"({"hosts":[{"id":"h","label":"","hostname":"","port":22,"username":"","group":null,"tags":["a"],)"
            R"("color":null,"authKind":"password","password":"p","identityId":null,"startupCommand":null,)"
            R"("keepalive":true}],"groups":[],"identities":[],"snippets":[],"forwards":[]})");
}

}  // namespace
}  // namespace vlm::test
