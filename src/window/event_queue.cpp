#include "window/event_queue.hpp"

namespace vlm::window {

void EventQueue::set_wake(std::function<void()> wake) {
  std::function<void()> wake_now;
  {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
    if (!queue_.empty() && !wake_pending_ && wake_) {
      wake_pending_ = true;
      wake_now = wake_;
    }
  }
  if (wake_now) wake_now();
}

void EventQueue::emit(std::string_view event, std::string payload_json) {
  std::function<void()> wake_now;
  {
    std::lock_guard lock(mutex_);
    queued_bytes_ += event.size() + payload_json.size();
    queue_.push_back({std::string(event), std::move(payload_json)});
    if (!wake_pending_ && wake_) {
      wake_pending_ = true;
      wake_now = wake_;
    }
  }
  if (wake_now) wake_now();
}

std::vector<PendingEvent> EventQueue::take(size_t max_bytes) {
  std::vector<PendingEvent> batch;
  std::lock_guard lock(mutex_);
  size_t bytes = 0;
  while (!queue_.empty()) {
    const size_t next = queue_.front().payload_json.size() + queue_.front().name.size();
    if (!batch.empty() && bytes + next > max_bytes) break;
    bytes += next;
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  if (queue_.empty()) wake_pending_ = false;
  queued_bytes_ -= bytes;
  if (queued_bytes_ < kRoomBytes) room_.notify_all();
  return batch;
}

bool EventQueue::has_room() {
  std::lock_guard lock(mutex_);
  return queued_bytes_ < kRoomBytes;
}

bool EventQueue::wait_for_room(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return room_.wait_for(lock, timeout, [&] { return queued_bytes_ < kRoomBytes; });
}

}  // namespace vlm::window
