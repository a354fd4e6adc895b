// An Emitter for in-process tests: records every event, decodes the output of
// "ssh:data" and "pty:data" per id, lets a test wait for what it expects, and
// consumes what it records at once (every channel always has room).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/emitter.hpp"

namespace vlm::test {

struct RecordedEvent {
  std::string name;
  nlohmann::json payload;
  std::string raw;  // the payload text as emitted
};

class RecordingEmitter final : public Emitter {
 public:
  // Called with every event as it is emitted, on the emitting thread (a
  // test answers questions such as "ssh:hostkey" here).
  std::function<void(const RecordedEvent&)> on_event;

  void emit(std::string_view event, std::string payload_json) override;

  // The first event named `name` that `match` accepts, removed from the
  // record; nullopt after `timeout`.
  std::optional<RecordedEvent> await(const std::string& name,
                                     const std::function<bool(const RecordedEvent&)>& match = nullptr,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // All events named `name` recorded so far (not removed).
  std::vector<RecordedEvent> all(const std::string& name);
  // The events whose payload names `id`, in order (not removed).
  std::vector<RecordedEvent> events_of(const std::string& id);
  // How many "…:closed" events named `id` came.
  int closed_count(const std::string& id);
  // Waits for a "…:closed" event of `id`; false after `timeout`.
  bool wait_for_closed(const std::string& id, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool empty();
  // Forgets every event and all output recorded so far (a long test keeps
  // its memory flat).
  void clear();

  // The decoded output of `id` so far, joined (kept).
  std::string output_of(const std::string& id);
  // The decoded output of `id` so far, joined; taken, so the next call
  // starts after it.
  std::string take_output(const std::string& id);
  // Waits until the output of `id` (since it was last taken) contains
  // `text`, then takes it.
  std::optional<std::string> await_output(const std::string& id, const std::string& text,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  int closed_count_locked(const std::string& id) const;

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<RecordedEvent> events_;
  std::map<std::string, std::string> output_;
};

}  // namespace vlm::test
