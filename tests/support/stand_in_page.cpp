/*
 * Drains the window's event queue as the page would, recording every event, appending each output
 * event's base64-decoded data to its channel, and acknowledging those bytes at once or holding
 * them by channel until acknowledging is turned on. The queue's wake callback sets a flag under
 * the mutex, which take_until sleeps on between drains.
 */
#include "support/stand_in_page.hpp"

#include <nlohmann/json.hpp>
#include <thread>

#include "common/base64.hpp"

namespace vlm::test {

StandInPage::StandInPage() {
  // The callback runs on producer threads, hence the mutex around the flag.
  events.set_wake([this] {
    std::lock_guard lock(mutex_);
    wake_ = true;
    woken_.notify_all();
  });
}

void StandInPage::set_acknowledging(bool on) {
  acknowledging_ = on;
  if (!on) return;
  for (auto& [channel, bytes] : unacknowledged_) {
    events.acknowledge({channel.first, channel.second}, bytes);
  }
  unacknowledged_.clear();
}

std::vector<window::PendingEvent> StandInPage::take(size_t max_bytes) {
  {
    std::lock_guard lock(mutex_);
    // Cleared before the queue is read: an event emitted during the take sets it again, so
    // take_until's next wait returns at once instead of missing it.
    wake_ = false;
  }
  std::vector<window::PendingEvent> batch = events.take(max_bytes);
  for (const window::PendingEvent& event : batch) {
    taken_.push_back(event);
    if (event.output_bytes == 0) continue;
    const auto payload = nlohmann::json::parse(event.payload_json);
    output_[event.channel_id] += base64_decode(payload.at("data").get<std::string>()).value();
    if (acknowledging_) {
      events.acknowledge({event.name, event.channel_id}, event.output_bytes);
    } else {
      unacknowledged_[{event.name, event.channel_id}] += event.output_bytes;
    }
  }
  return batch;
}

bool StandInPage::take_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Drains in 256 KiB batches until the queue is empty, and only then checks done.
    while (!take(256 * 1024).empty()) {
    }
    if (done()) return true;
    std::unique_lock lock(mutex_);
    if (!woken_.wait_until(lock, deadline, [&] { return wake_; })) return false;
  }
}

bool StandInPage::wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  for (const auto deadline = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < deadline;) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check at the deadline, so a condition met during the final sleep still counts.
  return ready();
}

bool StandInPage::closed(const std::string& id) const {
  for (const window::PendingEvent& event : taken_) {
    // Every recorded event is searched, so a close is found however long ago it was taken.
    if (event.name.ends_with(":closed") && nlohmann::json::parse(event.payload_json).value("id", "") == id) return true;
  }
  return false;
}

}  // namespace vlm::test
