// The headless driver as a real process on real pipes.
#include <gtest/gtest.h>

#include "headless/line_protocol.hpp"
#include "support/headless_client.hpp"
#include "support/temp_home.hpp"

namespace vlm {
namespace {
using nlohmann::json;
using namespace std::chrono_literals;

TEST(Headless, AnswersRequestsAsJsonLines) {
  test::TempHome home;
  test::HeadlessClient host;
  const auto written = host.call("vlm_shared_write", {{"token", "tok"}, {"email", "me@example.org"}});
  ASSERT_TRUE(written.ok) << written.error;
  EXPECT_EQ(written.value, nullptr);
  const auto read = host.call("vlm_shared_read");
  EXPECT_EQ(read.value, json({{"email", "me@example.org"}, {"token", "tok"}}));

  const auto unknown = host.call("no_such_command");
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.error, "Command no_such_command not found");

  const auto bad = host.call("vlm_shared_write", {{"token", 1}});
  EXPECT_EQ(bad.error, "invalid args `token` for command `vlm_shared_write`: invalid type: integer `1`, expected a string");
}

TEST(Headless, EchoesAnyIdAndRejectsMalformedLines) {
  test::TempHome home;
  test::HeadlessClient host;
  host.send_raw(R"({"id":"text-id","cmd":"vlm_shared_clear"})");
  EXPECT_EQ(json::parse(*host.read_line(10s)), json::parse(R"({"id":"text-id","ok":true,"value":null})"));
  host.send_raw("this is not json");
  EXPECT_EQ(json::parse(*host.read_line(10s)),
            json::parse(R"({"id":null,"ok":false,"error":"bad request: not a JSON value"})"));
  host.send_raw(R"({"id":4,"args":{}})");
  EXPECT_EQ(json::parse(*host.read_line(10s))["error"], "bad request: \"cmd\" must be a string");
}

TEST(Headless, EndOfInputEndsTheProcessAfterTheLastAnswer) {
  test::TempHome home;
  test::HeadlessClient host;
  for (int i = 0; i < 50; ++i) host.send("vlm_shared_read");
  host.process().close_stdin();
  int answers = 0;
  while (host.read_line(10s)) ++answers;
  EXPECT_EQ(answers, 50);
  EXPECT_EQ(host.process().wait(10s), 0);
}

TEST(LineProtocol, FormsAnswerAndEventLines) {
  EXPECT_EQ(headless::reply_line(7, Reply::json_text(R"({"a":1})")), R"({"id":7,"ok":true,"value":{"a":1}})");
  EXPECT_EQ(headless::reply_line(nullptr, Reply::error("say \"no\"")), R"({"id":null,"ok":false,"error":"say \"no\""})");
  EXPECT_EQ(headless::event_line("ssh:data", R"({"id":"c","data":"aGk="})"),
            R"({"event":"ssh:data","payload":{"id":"c","data":"aGk="}})");
}

}  // namespace
}  // namespace vlm
