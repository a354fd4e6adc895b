// The headless driver as a real process on real pipes.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "core/dispatcher.hpp"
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

size_t threads_of(pid_t pid) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(tasks)) ++count;
  return count;
}

// A flood of requests whose answers nobody reads: each answer waits for the
// reader, and so does the thread that gives it. The threads stop at the
// pool's bound, the other requests wait their turn, and once the answers are
// read every request has been answered, once.
TEST(Headless, AFloodOfUnreadAnswersStopsAtThePoolsBound) {
  test::TempHome home;
  test::HeadlessClient host;
  const json args = {{"connId", "none"}, {"path", "."}};
  // One worker of the pool now runs (and ThreadSanitizer's own thread).
  ASSERT_EQ(host.call("sftp_list", args).error, "not connected");
  const size_t others = threads_of(host.process().pid()) - 1;
  // Long ids make long answers: 3 MB of them, past the roomy pipe.
  constexpr int kRequests = 3000;
  const std::string padding(1000, 'x');
  for (int i = 0; i < kRequests; ++i) {
    host.send_raw(json{{"id", padding + std::to_string(i)}, {"cmd", "sftp_list"}, {"args", args}}.dump());
  }
  // The count settles once every request has reached the driver.
  size_t threads = threads_of(host.process().pid());
  for (int still = 0, round = 0; still < 10 && round < 600; ++round) {
    std::this_thread::sleep_for(50ms);
    const size_t now = threads_of(host.process().pid());
    still = now == threads ? still + 1 : 0;
    threads = now;
  }
  EXPECT_LE(threads, others + CommandThreads{}.network);
  std::set<std::string> answered;
  for (int i = 0; i < kRequests; ++i) {
    const std::optional<std::string> line = host.read_line(30s);
    ASSERT_TRUE(line.has_value()) << "answers: " << i;
    const json answer = json::parse(*line);
    ASSERT_EQ(answer["error"], "not connected");
    answered.insert(answer["id"].get<std::string>());
  }
  EXPECT_EQ(answered.size(), static_cast<size_t>(kRequests));
  host.process().close_stdin();
  EXPECT_FALSE(host.read_line(10s).has_value()) << "an answer more";
}

// Started under a desktop's low soft limit, the driver raises it to the hard
// one, so a thousand forward clients do not leave it without descriptors.
TEST(Headless, RaisesItsDescriptorLimitToTheHardOne) {
  test::TempHome home;
  struct rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit lowered = saved;
  lowered.rlim_cur = saved.rlim_max / 2;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::optional<test::HeadlessClient> host;
  host.emplace();  // inherits the lowered limit
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(host->call("vlm_shared_read").ok);
  std::ifstream limits("/proc/" + std::to_string(host->process().pid()) + "/limits");
  std::string line;
  while (std::getline(limits, line) && !line.starts_with("Max open files")) {
  }
  std::istringstream fields(line.substr(std::string("Max open files").size()));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, hard);
  EXPECT_EQ(soft, saved.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(saved.rlim_max));
}

TEST(LineProtocol, ReadsLinesAndDropsTheOnesTooLong) {
  // Lines of 8 bytes at most: the long ones end inside a later piece, or at
  // the end of input.
  const std::string input = "first\n" + std::string(100000, 'x') + "\n\nexactly8\nnine....9\nlast" +
                            std::string(20, 'y');
  headless::LineSplitter splitter(8);
  std::vector<std::string> lines;
  const auto take = [&] {
    while (auto line = splitter.next()) lines.push_back(line->too_long ? "(too long)" : line->text);
  };
  for (std::string_view rest(input); !rest.empty();) {
    const size_t piece = std::min<size_t>(rest.size(), 4096);
    splitter.feed(rest.substr(0, piece));
    rest.remove_prefix(piece);
    take();
  }
  splitter.end();
  take();
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "(too long)", "", "exactly8", "(too long)", "(too long)"}));
}

TEST(LineProtocol, FormsAnswerAndEventLines) {
  EXPECT_EQ(headless::reply_line(7, Reply::json_text(R"({"a":1})")), R"({"id":7,"ok":true,"value":{"a":1}})");
  EXPECT_EQ(headless::reply_line(nullptr, Reply::error("say \"no\"")), R"({"id":null,"ok":false,"error":"say \"no\""})");
  EXPECT_EQ(headless::event_line("ssh:data", R"({"id":"c","data":"aGk="})"),
            R"({"event":"ssh:data","payload":{"id":"c","data":"aGk="}})");
}

}  // namespace
}  // namespace vlm
