// Known hosts: the file, the three commands and the shared update.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "vault/known_hosts.hpp"
#include "vault/own_file.hpp"
#include "vault_fixture.hpp"

namespace vlm::test {
namespace {
using nlohmann::json;
using vault::KnownHost;

json entry(const std::string& host, unsigned port, const std::string& type, const std::string& key) {
  return {{"host", host}, {"port", port}, {"keyType", type}, {"key", type + " " + key}, {"fingerprint", "SHA256:" + key}};
}

Reply add(VaultFixture& f, const json& item) { return f.call("knownhost_add", {{"item", item}}); }
Reply forget(VaultFixture& f, const std::string& host, unsigned port, const std::string& type) {
  return f.call("forget_known_host", {{"host", host}, {"port", port}, {"keyType", type}});
}

void write_list(VaultFixture& f, const std::string& text) {
  std::filesystem::create_directories(f.known_hosts_path().parent_path());
  write_text(f.known_hosts_path(), text);
}

ino_t inode_of(const std::filesystem::path& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

TEST(KnownHosts, ListsWhatTheFileHolds) {
  VaultFixture f;
  EXPECT_EQ(f.value("list_known_hosts"), json::array());
  EXPECT_FALSE(std::filesystem::exists(f.known_hosts_path()));
  write_list(f, "[]");
  EXPECT_EQ(f.value("list_known_hosts"), json::array());
  write_list(f, "[" + entry("b", 22, "t", "B").dump() + "," + entry("a", 22, "t", "A").dump() + "]");
  EXPECT_EQ(f.value("list_known_hosts"), json::array({entry("b", 22, "t", "B"), entry("a", 22, "t", "A")}));
}

TEST(KnownHosts, AddCreatesTheFileIndented) {
  VaultFixture f;
  ASSERT_TRUE(add(f, entry("example.org", 22, "ssh-ed25519", "AAAA")).ok);
  EXPECT_EQ(read_text(f.known_hosts_path()),
            "[\n  {\n    \"host\": \"example.org\",\n    \"port\": 22,\n    \"keyType\": \"ssh-ed25519\",\n"
            "    \"key\": \"ssh-ed25519 AAAA\",\n    \"fingerprint\": \"SHA256:AAAA\"\n  }\n]");
  EXPECT_EQ(file_mode(f.known_hosts_path()), 0600);
}

TEST(KnownHosts, AddMatchesOnHostPortAndKeyType) {
  VaultFixture f;
  ASSERT_TRUE(add(f, entry("h", 22, "ssh-ed25519", "K1")).ok);
  const std::string one = read_text(f.known_hosts_path());
  // Same host, port and type with another key: nothing changes.
  ASSERT_TRUE(add(f, entry("h", 22, "ssh-ed25519", "K2")).ok);
  ASSERT_TRUE(add(f, entry("h", 22, "ssh-ed25519", "K1")).ok);
  EXPECT_EQ(read_text(f.known_hosts_path()), one);
  // Any other host, port or type is another entry, added last; nothing is normalised.
  const json others[] = {entry("h", 22, "ssh-rsa", "K1"), entry("H", 22, "ssh-ed25519", "K1"),
                         entry("h", 2222, "ssh-ed25519", "K1"), entry("[h]:2222", 2222, "ssh-ed25519", "K1")};
  for (const json& other : others) ASSERT_TRUE(add(f, other).ok);
  json expected = json::array({entry("h", 22, "ssh-ed25519", "K1")});
  for (const json& other : others) expected.push_back(other);
  EXPECT_EQ(f.value("list_known_hosts"), expected);
}

TEST(KnownHosts, ForgetRemovesEveryMatchAndAlwaysWrites) {
  VaultFixture f;
  write_list(f, "[" + entry("h", 22, "t", "1").dump() + "," + entry("h", 22, "", "2").dump() + "," +
                    entry("h", 22, "t", "3").dump() + "," + entry("h", 23, "t", "4").dump() + "]");
  // Nothing matches: the entries stay, the file is rewritten indented.
  ASSERT_TRUE(forget(f, "h", 22, "other").ok);
  EXPECT_EQ(f.value("list_known_hosts").size(), 4u);
  EXPECT_EQ(read_text(f.known_hosts_path()).substr(0, 4), "[\n  ");
  // Both entries of h:22 type t go; adding that triple again adds nothing first.
  ASSERT_TRUE(add(f, entry("h", 22, "t", "5")).ok);
  EXPECT_EQ(f.value("list_known_hosts").size(), 4u);
  ASSERT_TRUE(forget(f, "h", 22, "t").ok);
  EXPECT_EQ(f.value("list_known_hosts"), json::array({entry("h", 22, "", "2"), entry("h", 23, "t", "4")}));
  // An empty key type removes only entries whose type is empty.
  ASSERT_TRUE(forget(f, "h", 22, "").ok);
  EXPECT_EQ(f.value("list_known_hosts"), json::array({entry("h", 23, "t", "4")}));
}

TEST(KnownHosts, ForgetWithoutAFileWritesAnEmptyList) {
  VaultFixture f;
  ASSERT_TRUE(forget(f, "h", 22, "t").ok);
  EXPECT_EQ(read_text(f.known_hosts_path()), "[]");
}

TEST(KnownHosts, BadItemsAreRefusedBeforeAnythingRuns) {
  VaultFixture f;
  json no_fingerprint = entry("h", 22, "t", "k");
  no_fingerprint.erase("fingerprint");
  json big_port = entry("h", 22, "t", "k");
  big_port["port"] = 70000;
  EXPECT_EQ(add(f, no_fingerprint).text, "invalid args `item` for command `knownhost_add`: missing field `fingerprint`");
  EXPECT_EQ(add(f, big_port).text,
            "invalid args `item` for command `knownhost_add`: invalid value: integer `70000`, expected u16");
  EXPECT_EQ(forget(f, "h", 70000, "t").text,
            "invalid args `port` for command `forget_known_host`: invalid value: integer `70000`, expected u16");
  EXPECT_FALSE(std::filesystem::exists(f.known_hosts_path()));
}

TEST(KnownHosts, FailedWritesAreAnswered) {
  VaultFixture f;
  std::filesystem::create_directories(f.known_hosts_path().parent_path().parent_path());
  write_text(f.known_hosts_path().parent_path(), "in the way");
  // The entry is not stored, and the caller is told so.
  const std::string refused = "cannot create the directory " + f.known_hosts_path().parent_path().string() +
                              ": File exists (os error 17)";
  EXPECT_EQ(add(f, entry("h", 22, "t", "k")).text, refused);
  EXPECT_EQ(forget(f, "h", 22, "t").text, refused);
}

TEST(KnownHosts, WritesReplaceTheFileWhole) {
  VaultFixture f;
  ASSERT_TRUE(add(f, entry("a", 22, "t", "1")).ok);
  const ino_t first = inode_of(f.known_hosts_path());
  ASSERT_TRUE(add(f, entry("b", 22, "t", "2")).ok);
  // A new file took the old one's place (a reader never sees half a file),
  // and no temporary file is left behind.
  EXPECT_NE(inode_of(f.known_hosts_path()), first);
  EXPECT_EQ(names_in(f.known_hosts_path().parent_path()), (std::vector<std::string>{"known_hosts.json"}));
}

TEST(KnownHosts, DamagedFileIsRefusedAndKept) {
  const std::string cases[] = {
      "[{\"host\":",
      R"([{"host":"h","port":22,"keyType":"t","key":"k"}])",
      R"([{"host":"h","port":"22","keyType":"t","key":"k","fingerprint":""}])",
      "[{\"host\":\"\xc3\x28\",\"port\":22,\"keyType\":\"t\",\"key\":\"k\",\"fingerprint\":\"\"}]",
      R"({"not":"a list"})",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    VaultFixture f;
    write_list(f, text);
    const std::string lead = "cannot use the known-hosts file " + f.known_hosts_path().string() + " (kept unchanged): ";
    for (const Reply& reply : {f.call("list_known_hosts"), add(f, entry("h", 22, "t", "k")), forget(f, "h", 22, "t")}) {
      EXPECT_FALSE(reply.ok);
      EXPECT_TRUE(reply.text.starts_with(lead)) << reply.text;
    }
    EXPECT_EQ(read_text(f.known_hosts_path()), text);
  }
}

TEST(KnownHosts, UpdateRunsTheChangeOnlyOnAUsableFileAndSavesOnlyWhenAsked) {
  VaultFixture f;
  bool ran = false;
  ASSERT_TRUE(vault::update_known_hosts(f.known_hosts_path(), [&](std::vector<KnownHost>& list) {
    ran = true;
    EXPECT_TRUE(list.empty());
    list.push_back(KnownHost{"h", 22, "t", "t k", ""});
    return false;
  }));
  EXPECT_TRUE(ran);
  EXPECT_FALSE(std::filesystem::exists(f.known_hosts_path()));

  write_list(f, "not json");
  ran = false;
  const Status status = vault::update_known_hosts(f.known_hosts_path(), [&](std::vector<KnownHost>&) {
    ran = true;
    return true;
  });
  EXPECT_FALSE(status);
  EXPECT_FALSE(ran);
  EXPECT_EQ(read_text(f.known_hosts_path()), "not json");
}

TEST(KnownHosts, ConcurrentUpdatesLoseNothing) {
  VaultFixture f;
  constexpr int kThreads = 8, kEach = 12;
  std::atomic<int> inside{0}, most_inside{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const Status status = vault::update_known_hosts(f.known_hosts_path(), [&](std::vector<KnownHost>& list) {
          most_inside = std::max(most_inside.load(), ++inside);
          list.push_back(KnownHost{"host" + std::to_string(t) + "-" + std::to_string(i), 22, "t", "t k", ""});
          --inside;
          return true;
        });
        EXPECT_TRUE(status);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(vault::load_known_hosts(f.known_hosts_path())->size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(most_inside.load(), 1);
}


// Adds and forgets queued behind one another (as a sync pull sends them):
// their effects in arrival order, one write of the file for those queued
// together, each answered only once the file holds it; a listing answers
// what the changes before it left, and the changes after it are written
// apart; a request whose arguments fail answers alone.
TEST(KnownHosts, ChangesQueuedTogetherKeepTheirOrderShareOneWriteAndAnswerOnceWritten) {
  VaultFixture f;
  write_list(f, "[" + entry("kept", 22, "t", "K").dump() + "," + entry("h3", 22, "t", "OLD").dump() + "]");
  struct Answer {
    std::string request;
    Reply reply;
    json file;  // the list the file held when the answer was given
    ino_t inode = 0;
  };
  std::mutex mutex;
  std::vector<Answer> answers;
  std::promise<void> all_answered;
  int requests = 0;
  const auto send = [&](const std::string& request, const std::string& name, json args) {
    ++requests;
    f.dispatcher.dispatch(name, std::move(args), [&, request](Reply reply) {
      std::lock_guard lock(mutex);
      answers.push_back({request, std::move(reply), json::parse(read_text(f.known_hosts_path())),
                         inode_of(f.known_hosts_path())});
      if (static_cast<int>(answers.size()) == requests) all_answered.set_value();
    });
  };
  constexpr int kAdds = 200;
  {
    // The file's lock held: the first change waits for it while the rest queue behind.
    Result<FileLock> held = vault::lock_own_file(f.known_hosts_path(), "known-hosts");
    ASSERT_TRUE(held);
    for (int i = 0; i < kAdds; ++i) {
      send("add h" + std::to_string(i), "knownhost_add", {{"item", entry("h" + std::to_string(i), 22, "t", "A")}});
    }
    send("bad", "knownhost_add", {{"item", {{"host", "bad"}}}});
    send("forget h3", "forget_known_host", {{"host", "h3"}, {"port", 22}, {"keyType", "t"}});
    send("add h3 again", "knownhost_add", {{"item", entry("h3", 22, "t", "NEW")}});
    send("list", "list_known_hosts", json::object());
    send("forget kept", "forget_known_host", {{"host", "kept"}, {"port", 22}, {"keyType", "t"}});
    send("add last", "knownhost_add", {{"item", entry("last", 22, "t", "L")}});
  }
  all_answered.get_future().get();

  // What one change at a time leaves: "kept", h3 (OLD) and h0..h199 but h3,
  // then h3 (NEW) last; after the listing, without "kept", with "last".
  json first = json::array({entry("kept", 22, "t", "K"), entry("h3", 22, "t", "OLD")});
  for (int i = 0; i < kAdds; ++i) {
    if (i != 3) first.push_back(entry("h" + std::to_string(i), 22, "t", "A"));
  }
  first.erase(1);
  first.push_back(entry("h3", 22, "t", "NEW"));
  json second = first;
  second.erase(0);
  second.push_back(entry("last", 22, "t", "L"));

  std::map<std::string, std::set<ino_t>> writes;
  for (const Answer& answer : answers) {
    SCOPED_TRACE(answer.request);
    if (answer.request == "bad") {
      EXPECT_EQ(answer.reply.text, "invalid args `item` for command `knownhost_add`: missing field `port`");
      continue;
    }
    ASSERT_TRUE(answer.reply.ok) << answer.reply.text;
    if (answer.request == "list") {
      EXPECT_EQ(json::parse(answer.reply.text), first);
      continue;
    }
    const bool after_list = answer.request == "forget kept" || answer.request == "add last";
    EXPECT_EQ(answer.file, after_list ? second : first);
    writes[after_list ? "second" : "first"].insert(answer.inode);
  }
  EXPECT_EQ(writes["first"].size(), 1u);
  EXPECT_EQ(writes["second"].size(), 1u);
  EXPECT_EQ(f.value("list_known_hosts"), second);
}

}  // namespace
}  // namespace vlm::test
