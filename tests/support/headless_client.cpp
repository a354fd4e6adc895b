/*
 * Talks to vlm-headless in line-delimited JSON. send writes one request per line under a rising
 * id. pump reads one line and files it as an event or as an answer keyed by id. await and
 * await_event pump until what they want appears, so lines that arrive out of order are kept for
 * later calls.
 */
#include "support/headless_client.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vlm::test {
using nlohmann::json;

std::string headless_program() { return VLM_HEADLESS_PATH; }

HeadlessClient::HeadlessClient(const std::vector<std::string>& env, const std::string& program)
    : process_({program}, env) {}

HeadlessClient::~HeadlessClient() {
  if (process_.ended()) return;
  const auto status = process_.finish(std::chrono::minutes(1));
  if (!status) {
    ADD_FAILURE() << "vlm-headless did not end within a minute of the end of its input";
  } else if (*status != 0) {
    ADD_FAILURE() << "vlm-headless ended with status " << *status << " (a sanitizer's report is above)";
  }
}

int64_t HeadlessClient::send(const std::string& cmd, const json& args) {
  const int64_t id = next_id_++;
  // Ids start at 1 for each client and never repeat within it.
  send_raw(json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
  return id;
}

void HeadlessClient::send_raw(const std::string& line) { process_.write(line + "\n"); }

bool HeadlessClient::pump(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  auto line = process_.read_line(left);
  if (!line) return false;
  // parse throws on a line that is not JSON, which ends the wait with that exception.
  json message = json::parse(*line);
  // Any line without an "event" key must carry "id" and "ok", and at() throws if one is missing.
  if (message.contains("event")) {
    events_.push_back({message["event"].get<std::string>(), message["payload"]});
    return true;
  }
  Answer answer;
  answer.ok = message.at("ok").get<bool>();
  if (answer.ok) {
    answer.value = message.at("value");
  } else {
    answer.error = message.at("error").get<std::string>();
  }
  answers_.emplace_back(message.at("id"), std::move(answer));
  return true;
}

Answer HeadlessClient::await(int64_t id, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (auto it = answers_.begin(); it != answers_.end(); ++it) {
      if (it->first == id) {
        Answer answer = std::move(it->second);
        // Erased on return, so each answer is handed out once.
        answers_.erase(it);
        return answer;
      }
    }
    // All pumps share one deadline, so a stream of unrelated lines cannot stretch the wait past
    // timeout.
    if (!pump(deadline)) throw std::runtime_error("no answer to request " + std::to_string(id));
  }
}

Answer HeadlessClient::call(const std::string& cmd, const json& args, std::chrono::milliseconds timeout) {
  return await(send(cmd, args), timeout);
}

Event HeadlessClient::await_event(const std::string& name, const std::function<bool(const Event&)>& match,
                                  std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // checked resumes the scan at newly arrived events instead of rechecking old ones; a null match
  // accepts any event of that name.
  size_t checked = 0;
  for (;;) {
    for (; checked < events_.size(); ++checked) {
      if (events_[checked].name == name && (!match || match(events_[checked]))) {
        Event event = std::move(events_[checked]);
        events_.erase(events_.begin() + static_cast<std::ptrdiff_t>(checked));
        return event;
      }
    }
    if (!pump(deadline)) throw std::runtime_error("no event " + name);
  }
}

}  // namespace vlm::test
