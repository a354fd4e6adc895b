/*
 * Records every emitted event under one mutex and wakes waiters through one condition variable.
 * Events whose name ends in ":data" also append their base64-decoded data to a per-id output
 * buffer. Tests either wait for an event, which await removes from the record, or wait for output
 * text, which await_output takes. Reading accessors copy out what they find.
 */
#include "support/recording_emitter.hpp"

#include <utility>

#include "common/base64.hpp"

namespace vlm::test {
namespace {

bool ends_with(std::string_view text, std::string_view end) {
  // Example: "ssh:data" ends with ":data", and so does "pty:data".
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

bool names(const RecordedEvent& event, const std::string& id) {
  // True only for an object payload whose "id" field equals id as a JSON string.
  return event.payload.is_object() && event.payload.contains("id") && event.payload["id"] == id;
}

}  // namespace

void RecordingEmitter::emit(std::string_view event, std::string payload_json) {
  // nlohmann::json::parse throws on text that is not JSON, before anything is recorded.
  RecordedEvent recorded{std::string(event), nlohmann::json::parse(payload_json), payload_json};
  // on_event runs before the lock is taken, so the callback may call back into this emitter
  // without deadlocking.
  if (on_event) on_event(recorded);
  std::lock_guard lock(mutex_);
  if (ends_with(recorded.name, ":data")) {
    // Output is keyed by the payload's "id"; the result of base64_decode is dereferenced without a
    // check.
    output_[recorded.payload["id"]] += *base64_decode(recorded.payload["data"].get<std::string>());
  }
  events_.push_back(std::move(recorded));
  // notify_all, because waiters wait on different conditions (an event, a close, output text).
  arrived_.notify_all();
}

std::optional<RecordedEvent> RecordingEmitter::await(const std::string& name,
                                                     const std::function<bool(const RecordedEvent&)>& match,
                                                     std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<RecordedEvent> found;
  // The whole deque is rescanned at each wake-up, earliest first, and the first match is moved out
  // and erased.
  arrived_.wait_for(lock, timeout, [&] {
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if (it->name == name && (!match || match(*it))) {
        found = std::move(*it);
        events_.erase(it);
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<RecordedEvent> RecordingEmitter::all(const std::string& name) {
  std::lock_guard lock(mutex_);
  std::vector<RecordedEvent> found;
  for (const auto& event : events_) {
    if (event.name == name) found.push_back(event);
  }
  return found;
}

std::vector<RecordedEvent> RecordingEmitter::events_of(const std::string& id) {
  std::lock_guard lock(mutex_);
  std::vector<RecordedEvent> found;
  for (const auto& event : events_) {
    if (names(event, id)) found.push_back(event);
  }
  return found;
}

int RecordingEmitter::closed_count_locked(const std::string& id) const {
  int count = 0;
  // Each bool adds 0 or 1.
  for (const auto& event : events_) count += ends_with(event.name, ":closed") && names(event, id);
  return count;
}

int RecordingEmitter::closed_count(const std::string& id) {
  std::lock_guard lock(mutex_);
  return closed_count_locked(id);
}

bool RecordingEmitter::wait_for_closed(const std::string& id, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return arrived_.wait_for(lock, timeout, [&] { return closed_count_locked(id) > 0; });
}

bool RecordingEmitter::empty() {
  std::lock_guard lock(mutex_);
  return events_.empty();
}

void RecordingEmitter::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
  output_.clear();
}

std::string RecordingEmitter::output_of(const std::string& id) {
  std::lock_guard lock(mutex_);
  // operator[] inserts an empty entry for an id never seen, so the result is then "".
  return output_[id];
}

std::string RecordingEmitter::take_output(const std::string& id) {
  std::lock_guard lock(mutex_);
  return std::exchange(output_[id], {});
}

std::optional<std::string> RecordingEmitter::await_output(const std::string& id, const std::string& text,
                                                          std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Only output since the last take is searched; std::exchange hands it back and leaves the entry
  // empty.
  if (!arrived_.wait_for(lock, timeout, [&] { return output_[id].find(text) != std::string::npos; })) {
    return std::nullopt;
  }
  return std::exchange(output_[id], {});
}

}  // namespace vlm::test
