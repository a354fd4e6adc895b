/*
 * Drives the shared-session commands (vlm_shared_write, vlm_shared_read, vlm_shared_clear) through
 * a Dispatcher built without a table of its own, inside a temporary home whose environment the
 * tests change. Each test calls a command, waits for its one Reply, then checks the reply text,
 * the bytes of session.json and the permission bits of the file and its directories. The cases
 * cover how the directory is chosen, how directories and links that already exist keep their
 * modes, what read answers for any content, that clear can be repeated, and how failures are
 * worded.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>

#include "core/dispatcher.hpp"
#include "support/no_events.hpp"
#include "support/temp_home.hpp"

namespace vlm {
namespace {
using nlohmann::json;
namespace fs = std::filesystem;
using test::NoEvents;

// The shared-session commands through the real command table.
struct SessionCommands {
  test::TempHome home;
  AppState state{home.app_config_dir()};
  NoEvents events;
  Dispatcher dispatcher{state, events};

  // Turns the callback into a blocking call: the responder fulfils the local promise and get()
  // waits until it has, so each call returns only after its answer is in.
  Reply call(const std::string& name, json args = json::object()) {
    std::promise<Reply> answer;
    dispatcher.dispatch(name, std::move(args), [&](Reply reply) { answer.set_value(std::move(reply)); });
    return answer.get_future().get();
  }
};

TEST(SharedSession, WritesEmailBeforeTokenCompactWithTightModes) {
  SessionCommands s;
  const fs::path appdata = s.home.root() / "roaming";
  s.home.set("APPDATA", appdata.string());
  // The token holds a quote and a backslash, so the expected text shows them escaped; keys come
  // out email first, with no spaces.
  const Reply written = s.call("vlm_shared_write", {{"token", "t\"ok\\en"}, {"email", "a@b.c"}});
  ASSERT_TRUE(written.ok) << written.text;
  EXPECT_EQ(written.text, "null");
  const fs::path file = appdata / "vlm-id" / "session.json";
  EXPECT_EQ(test::read_text(file), R"({"email":"a@b.c","token":"t\"ok\\en"})");
  EXPECT_EQ(test::file_mode(file), 0600);
  EXPECT_EQ(test::file_mode(appdata / "vlm-id"), 0700);
  EXPECT_EQ(s.call("vlm_shared_read").text, R"({"email":"a@b.c","token":"t\"ok\\en"})");
}

TEST(SharedSession, DirectoryFollowsAppdataThenXdgThenHome) {
  SessionCommands s;
  // No APPDATA: the XDG configuration home.
  ASSERT_TRUE(s.call("vlm_shared_write", {{"token", "t"}, {"email", "e"}}).ok);
  EXPECT_TRUE(fs::exists(s.home.config_home() / "vlm-id" / "session.json"));
  // No XDG_CONFIG_HOME either: ~/.config.
  s.home.set("XDG_CONFIG_HOME", std::nullopt);
  ASSERT_TRUE(s.call("vlm_shared_write", {{"token", "t"}, {"email", "e"}}).ok);
  EXPECT_TRUE(fs::exists(s.home.home() / ".config" / "vlm-id" / "session.json"));
}

// A directory that is there already is someone's: it is used, also through
// a link, and its mode stays. (A link at "vlm-id" to a shared 1777
// directory made that directory 0700 and took its sticky bit.)
TEST(SharedSession, DirectoriesThatAreThereKeepTheirModes) {
  SessionCommands s;
  const fs::path appdata = s.home.root() / "roaming";
  const fs::path shared = s.home.root() / "shared";
  // chmod after creating, since create_directories applies the umask; a failing ASSERT here leaves
  // only the lambda, not the test.
  const auto make_dir = [](const fs::path& dir, mode_t mode) {
    fs::create_directories(dir);
    ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
  };
  const struct {
    std::string name;
    std::function<void()> make;
    fs::path kept;  // keeps `mode`
    int mode;
    fs::path file;  // where the session lands
  } cases[] = {
      {"vlm-id a link to a shared directory",
       [&] {
         make_dir(appdata, 0700);
         make_dir(shared, 01777);
         fs::create_symlink(shared, appdata / "vlm-id");
       },
       shared, 01777, shared / "session.json"},
      {"vlm-id a directory of the user's", [&] { make_dir(appdata / "vlm-id", 0755); }, appdata / "vlm-id", 0755,
       appdata / "vlm-id" / "session.json"},
      {"APPDATA a link to a shared directory",
       [&] {
         make_dir(shared, 01777);
         fs::create_symlink(shared, appdata);
       },
       shared, 01777, shared / "vlm-id" / "session.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes a link itself rather than its target, and shared is removed on its own,
    // so each case starts with neither path.
    fs::remove_all(appdata);
    fs::remove_all(shared);
    c.make();
    s.home.set("APPDATA", appdata.string());
    ASSERT_TRUE(s.call("vlm_shared_write", {{"token", "t"}, {"email", "e"}}).ok);
    EXPECT_EQ(test::file_mode(c.kept), c.mode);
    EXPECT_EQ(test::read_text(c.file), R"({"email":"e","token":"t"})");
    EXPECT_EQ(test::file_mode(c.file), 0600);
    // Made by us: 0700.
    if (c.file.parent_path() != c.kept) {
      EXPECT_EQ(test::file_mode(c.file.parent_path()), 0700);
    }
    EXPECT_EQ(s.call("vlm_shared_read").text, R"({"email":"e","token":"t"})");
  }
}

TEST(SharedSession, ReadAnswersAnyJsonOrNull) {
  SessionCommands s;
  const fs::path dir = s.home.config_home() / "vlm-id";
  EXPECT_EQ(s.call("vlm_shared_read").text, "null");  // no file
  fs::create_directories(dir);
  // Read reparses and dumps compactly, so the second case loses its whitespace; anything that does
  // not parse, including bytes that are not UTF-8 and an empty file, answers "null" rather than an
  // error.
  const std::pair<std::string, std::string> cases[] = {
      {R"([1,"two",{"x":null}])", R"([1,"two",{"x":null}])"},
      {"  {\"token\":\"only\"}\n", R"({"token":"only"})"},
      {"not json", "null"},
      {"{\"email\":\"\xff\"}", "null"},  // not UTF-8
      {"", "null"},
  };
  for (const auto& [content, expected] : cases) {
    test::write_text(dir / "session.json", content);
    EXPECT_EQ(s.call("vlm_shared_read").text, expected) << content;
  }
}

TEST(SharedSession, ClearRemovesFileKeepsDirectoryAndNeverFails) {
  SessionCommands s;
  ASSERT_TRUE(s.call("vlm_shared_write", {{"token", "t"}, {"email", "e"}}).ok);
  EXPECT_EQ(s.call("vlm_shared_clear").text, "null");
  EXPECT_EQ(s.call("vlm_shared_read").text, "null");
  EXPECT_TRUE(fs::is_directory(s.home.config_home() / "vlm-id"));
  // With no file left, a second clear still answers ok and "null".
  const Reply again = s.call("vlm_shared_clear");
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.text, "null");
}

TEST(SharedSession, WriteFailureAnswersTheSystemTextAlone) {
  SessionCommands s;
  // A plain file where vlm-id should be makes creating the directory fail; the reply carries only
  // the system message and its error number.
  test::write_text(s.home.config_home() / "vlm-id", "a plain file");
  const Reply refused = s.call("vlm_shared_write", {{"token", "t"}, {"email", "e"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "File exists (os error 17)");
  // Argument checking comes first: a missing token is refused before any path is touched.
  const Reply missing = s.call("vlm_shared_write", {{"email", "e"}});
  EXPECT_EQ(missing.text,
            "invalid args `token` for command `vlm_shared_write`: command vlm_shared_write missing required key token");
}

}  // namespace
}  // namespace vlm
