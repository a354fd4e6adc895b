// Drives a real vlm-headless process: sends requests, collects answers and
// events. For tests and benchmarks of every module.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace vlm::test {

// The path of the vlm-headless program that the build made.
std::string headless_program();

struct Answer {
  bool ok = false;
  nlohmann::json value;  // when ok
  std::string error;     // when not ok
};

struct Event {
  std::string name;
  nlohmann::json payload;
};

class HeadlessClient {
 public:
  // Starts vlm-headless (or a copy of it at `program`) with the current
  // environment, `env` entries replacing or adding variables ("NAME=value").
  explicit HeadlessClient(const std::vector<std::string>& env = {}, const std::string& program = headless_program());
  // Closes the driver's input and lets it end by itself, as a front end's
  // end does, so that its leak check runs. A driver that does not end within
  // a minute, or ends with a failure status (a sanitizer's report is then on
  // stderr), fails the current test. One already seen ending is left alone.
  ~HeadlessClient();
  HeadlessClient(const HeadlessClient&) = delete;
  HeadlessClient& operator=(const HeadlessClient&) = delete;

  // Sends a request and returns its id.
  int64_t send(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object());
  void send_raw(const std::string& line);

  // Waits for the answer to `id`; events seen meanwhile are kept. Throws on
  // a time-out or the end of output.
  Answer await(int64_t id, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // send + await.
  Answer call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object(),
              std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // The first kept or arriving event named `name` that `match` accepts,
  // removed from the kept events. Throws on a time-out.
  Event await_event(const std::string& name, const std::function<bool(const Event&)>& match = nullptr,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Events kept so far (not yet taken by await_event).
  std::deque<Event>& events() { return events_; }

  // The next raw line, whatever it is.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout) { return process_.read_line(timeout); }
  ChildProcess& process() { return process_; }

 private:
  // Reads one line and files it; false on time-out or end of output.
  bool pump(std::chrono::steady_clock::time_point deadline);

  ChildProcess process_;
  int64_t next_id_ = 1;
  std::vector<std::pair<nlohmann::json, Answer>> answers_;
  std::deque<Event> events_;
};

}  // namespace vlm::test
