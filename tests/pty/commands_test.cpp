// The four terminal commands through the real headless driver.
#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "support/headless_client.hpp"
#include "support/temp_home.hpp"

namespace vlm {
namespace {
using nlohmann::json;
using namespace std::chrono_literals;

// Gathers the decoded output of one terminal from the driver's events.
class TerminalOutput {
 public:
  // Holds the client by reference, so the client must outlive this object; output_ only grows, so
  // text found by one wait_for stays found for the next.
  TerminalOutput(test::HeadlessClient& host, std::string id) : host_(host), id_(std::move(id)) {}

  // Waits until the output holds `text`; false on time-out.
  bool wait_for(const std::string& text, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (output_.find(text) == std::string::npos) {
      // The remaining time is recomputed each pass, so all waits together stay within `timeout`,
      // 20 s by default.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      try {
        const auto event = host_.await_event(
            "pty:data", [&](const test::Event& e) { return e.payload.at("id") == id_; }, left);
        output_ += base64_decode(event.payload.at("data").get<std::string>()).value();
      } catch (const std::runtime_error&) {
        return false;
      }
    }
    return true;
  }
  const std::string& text() const { return output_; }

 private:
  test::HeadlessClient& host_;
  std::string id_;
  std::string output_;
};

// pty_write takes its data as Base64, so raw bytes such as "\r" are encoded here.
json write_args(const std::string& id, const std::string& bytes) { return {{"id", id}, {"data", base64_encode(bytes)}}; }

TEST(PtyCommands, AnswerWhatTheTableSays) {
  test::TempHome home;
  test::HeadlessClient host;
  struct Case {
    std::string cmd;
    json args;
    bool ok;
    std::string expected;  // the value's JSON text, or the error
  };
  // A path under the private root that does not exist: spawning fails with os error 2, and the
  // message names the home as the start directory.
  const std::string missing = (home.root() / "no-shell").string();
  // Unknown ids are no error: writing, resizing or closing "nope" answers null once the arguments
  // parse, while bad Base64 or a value out of u16 range, such as 70000 or -1, fails even for that
  // id.
  const Case cases[] = {
      {"pty_open", {{"cols", 70000}, {"rows", 24}}, false,
       "invalid args `cols` for command `pty_open`: invalid value: integer `70000`, expected u16"},
      {"pty_open", {{"rows", 24}}, false,
       "invalid args `cols` for command `pty_open`: command pty_open missing required key cols"},
      {"pty_open", {{"shell", 1}, {"cols", 80}, {"rows", 24}}, false,
       "invalid args `shell` for command `pty_open`: invalid type: integer `1`, expected a string"},
      {"pty_open", {{"shell", missing}, {"cols", 80}, {"rows", 24}}, false,
       "spawn shell: cannot start \"" + missing + "\" in \"" + home.home().string() +
           "\": No such file or directory (os error 2)"},
      {"pty_write", {{"id", "nope"}, {"data", "aGk="}}, true, "null"},
      {"pty_write", {{"id", "nope"}, {"data", ""}}, true, "null"},
      {"pty_write", {{"id", "nope"}, {"data", "a"}}, false, "Invalid input length: 1"},
      {"pty_write", {{"id", "nope"}, {"data", "aGk"}}, false, "Invalid padding"},
      {"pty_write", {{"id", "nope"}, {"data", "aGl="}}, false, "Invalid last symbol 108, offset 2."},
      {"pty_write", {{"data", "aGk="}}, false,
       "invalid args `id` for command `pty_write`: command pty_write missing required key id"},
      {"pty_resize", {{"id", "nope"}, {"cols", 80}, {"rows", 24}}, true, "null"},
      {"pty_resize", {{"id", "nope"}, {"cols", 80}, {"rows", -1}}, false,
       "invalid args `rows` for command `pty_resize`: invalid value: integer `-1`, expected u16"},
      {"pty_close", {{"id", "nope"}}, true, "null"},
      {"pty_close", json::object(), false,
       "invalid args `id` for command `pty_close`: command pty_close missing required key id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd + " " + c.args.dump());
    const auto answer = host.call(c.cmd, c.args);
    ASSERT_EQ(answer.ok, c.ok) << answer.error;
    EXPECT_EQ(c.ok ? answer.value.dump() : answer.error, c.expected);
  }
  // None of these calls, not even the failed spawn, sends an event.
  EXPECT_TRUE(host.events().empty());
}

TEST(PtyCommands, OpenTypeAndCloseThroughTheDriver) {
  test::TempHome home;
  home.set("SHELL", "/bin/sh");
  test::HeadlessClient host;
  const auto opened = host.call("pty_open", {{"cols", 120}, {"rows", 32}});  // no "shell": the default
  ASSERT_TRUE(opened.ok) << opened.error;
  const std::string id = opened.value.get<std::string>();
  // 36 characters is the text form of a UUID: 32 hex digits and 4 hyphens.
  EXPECT_EQ(id.size(), 36u);

  TerminalOutput output(host, id);
  EXPECT_TRUE(host.call("pty_write", write_args(id, "echo \"[[$0 $((6 * 7))]]\"\r")).ok);
  // The typed line echoes back as "$0 $((6 * 7))", so only the shell's expansion can put
  // "[[/bin/sh 42]]" in the output, which also shows that $SHELL chose the program.
  EXPECT_TRUE(output.wait_for("[[/bin/sh 42]]")) << output.text();

  EXPECT_EQ(host.call("pty_close", {{"id", id}}).value, nullptr);
  // A second close of the same id also answers null.
  EXPECT_EQ(host.call("pty_close", {{"id", id}}).value, nullptr);
  host.await_event("pty:closed", [&](const test::Event& e) { return e.payload == json{{"id", id}}; });
  // The entry is gone: writes and resizes find nothing, and no second
  // "pty:closed" follows.
  EXPECT_EQ(host.call("pty_write", write_args(id, "x")).value, nullptr);
  EXPECT_EQ(host.call("pty_resize", {{"id", id}, {"cols", 80}, {"rows", 24}}).value, nullptr);
  for (const auto& event : host.events()) EXPECT_NE(event.name, "pty:closed");
}

TEST(PtyCommands, ManyWritesAndResizesTakeEffectInTheOrderSent) {
  test::TempHome home;
  test::HeadlessClient host;
  const auto id = host.call("pty_open", {{"shell", "/bin/sh"}, {"cols", 80}, {"rows", 24}}).value.get<std::string>();
  TerminalOutput output(host, id);
  // stty -echo keeps typed lines out of the output, and cat copies every later line into the file
  // "typed" in the home, the shell's start directory.
  EXPECT_TRUE(host.call("pty_write", write_args(id, "stty -echo; echo \"[[$((1 + 1))]]\"; cat > typed\r")).ok);
  ASSERT_TRUE(output.wait_for("[[2]]")) << output.text();

  // Sent back to back without waiting: the driver answers them from the pool.
  std::string expected;
  std::vector<int64_t> sent;
  // 400 writes, with a resize at i = 0, 40, ..., 360; the last sets 460 columns (100 + 360) by 30
  // rows, so "30 460" below is only seen if the resizes took effect in order.
  for (int i = 0; i < 400; ++i) {
    const std::string line = "line " + std::to_string(i) + "\r";
    // The terminal turns each typed "\r" into "\n", which is what cat writes.
    expected += "line " + std::to_string(i) + "\n";
    sent.push_back(host.send("pty_write", write_args(id, line)));
    if (i % 40 == 0) sent.push_back(host.send("pty_resize", {{"id", id}, {"cols", 100 + i}, {"rows", 30}}));
  }
  for (const int64_t request : sent) EXPECT_TRUE(host.await(request).ok);
  // Ctrl-D at the start of a line ends cat's input and the shell reads the echo next; the literal
  // is split because "\x04e" would be read as one hex escape.
  EXPECT_TRUE(host.call("pty_write", write_args(id, "\x04" "echo \"[[$(stty size)]]\"\r")).ok);
  ASSERT_TRUE(output.wait_for("[[30 460]]")) << output.text();
  EXPECT_EQ(test::read_text(home.home() / "typed"), expected);
  host.call("pty_close", {{"id", id}});
}

}  // namespace
}  // namespace vlm
