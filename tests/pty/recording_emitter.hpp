// Records the events of local terminals in-process, with waits for what the
// tests expect of them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/emitter.hpp"

namespace vlm::test {

class RecordingEmitter final : public Emitter {
 public:
  struct Event {
    std::string name;
    std::string raw;  // the payload as sent
    Json payload;
  };

  void emit(std::string_view event, std::string payload_json) override;

  // A consumer that falls behind: while room is off, producers hold back.
  void set_room(bool room);
  bool has_room() override;
  bool wait_for_room(std::chrono::milliseconds timeout) override;

  std::vector<Event> events_of(const std::string& id);
  // The decoded output of `id` so far, joined.
  std::string output_of(const std::string& id);
  int closed_count(const std::string& id);
  bool empty();

  // Wait until the output of `id` contains `text`; false on time-out.
  bool wait_for_output(const std::string& id, const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Wait until "pty:closed" of `id` has come; false on time-out.
  bool wait_for_closed(const std::string& id, std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  std::vector<Event> events_of_locked(const std::string& id) const;
  std::string output_of_locked(const std::string& id) const;
  int closed_count_locked(const std::string& id) const;

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Event> events_;
  bool room_ = true;
};

}  // namespace vlm::test
