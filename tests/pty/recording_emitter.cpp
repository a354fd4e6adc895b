/*
 * Keeps every emitted event under one mutex and wakes all waiters through one condition variable
 * on each new event or change of room. The *_locked helpers assume the mutex is held, so public
 * queries lock and delegate, while the waits call them inside their predicates. Output is rebuilt
 * from the recorded pty:data events on each query.
 */
#include "recording_emitter.hpp"

#include "common/base64.hpp"

namespace vlm::test {

void RecordingEmitter::emit(std::string_view event, std::string payload_json) {
  std::lock_guard lock(mutex_);
  Json payload = Json::parse(payload_json);
  // Both the raw text and the parsed payload are kept, so tests can compare the exact bytes sent
  // as well as fields.
  events_.push_back({std::string(event), std::move(payload_json), std::move(payload)});
  // All waits share one condition variable, so every event wakes every waiter to recheck its own
  // predicate.
  arrived_.notify_all();
}

void RecordingEmitter::set_room(bool room) {
  std::lock_guard lock(mutex_);
  room_ = room;
  arrived_.notify_all();
}

bool RecordingEmitter::has_room() {
  std::lock_guard lock(mutex_);
  return room_;
}

bool RecordingEmitter::wait_for_room(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] { return room_; });
}

std::vector<RecordingEmitter::Event> RecordingEmitter::events_of_locked(const std::string& id) const {
  std::vector<Event> found;
  for (const Event& event : events_) {
    // at("id") requires every recorded payload to carry an id.
    if (event.payload.at("id") == id) found.push_back(event);
  }
  return found;
}

std::string RecordingEmitter::output_of_locked(const std::string& id) const {
  std::string output;
  for (const Event& event : events_of_locked(id)) {
    if (event.name == "pty:data") output += base64_decode(event.payload.at("data").get<std::string>()).value();
  }
  return output;
}

int RecordingEmitter::closed_count_locked(const std::string& id) const {
  int count = 0;
  // The comparison adds 1 or 0.
  for (const Event& event : events_of_locked(id)) count += event.name == "pty:closed";
  return count;
}

std::vector<RecordingEmitter::Event> RecordingEmitter::events_of(const std::string& id) {
  std::lock_guard lock(mutex_);
  return events_of_locked(id);
}

std::string RecordingEmitter::output_of(const std::string& id) {
  std::lock_guard lock(mutex_);
  return output_of_locked(id);
}

int RecordingEmitter::closed_count(const std::string& id) {
  std::lock_guard lock(mutex_);
  return closed_count_locked(id);
}

bool RecordingEmitter::empty() {
  std::lock_guard lock(mutex_);
  return events_.empty();
}

bool RecordingEmitter::wait_for_output(const std::string& id, const std::string& text,
                                       std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate rebuilds and decodes the whole output of `id` on each wakeup, under the lock.
  return arrived_.wait_for(lock, timeout, [&] { return output_of_locked(id).find(text) != std::string::npos; });
}

bool RecordingEmitter::wait_for_closed(const std::string& id, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] { return closed_count_locked(id) > 0; });
}

}  // namespace vlm::test
