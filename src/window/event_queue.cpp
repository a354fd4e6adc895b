/*
 * Implements EventQueue's queuing, batching and per-channel pacing, all under one mutex. Emitters
 * append to control_ or to a Channel's queued events, and a channel with events sits once in
 * turns_. take() drains control_ first, then takes one event per turn and requeues the channel
 * while it has more. emit_output raises unacknowledged and holds the channel at the high
 * watermark; acknowledge lowers it and, at the low watermark, gathers when_room callbacks and
 * notifies room_. Wake functions and resume callbacks are called only after the lock is released.
 */
#include "window/event_queue.hpp"

#include <algorithm>

namespace vlm::window {
namespace {

// A batch's size counts only each event's name and payload text, not the JSON around them.
size_t size_of(const PendingEvent& event) { return event.name.size() + event.payload_json.size(); }

void run_all(const std::vector<std::function<void()>>& resumes) {
  for (const auto& resume : resumes) resume();
}

}  // namespace

void EventQueue::set_wake(std::function<void()> wake) {
  std::function<void()> wake_now;
  {
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
    // Events emitted before any wake was installed get their flush here.
    if (!control_.empty() || !turns_.empty()) wake_now = wake_locked();
  }
  if (wake_now) wake_now();
}

std::function<void()> EventQueue::wake_locked() {
  // At most one wake is outstanding, until take() empties the queue and clears wake_pending_.
  if (wake_pending_ || !wake_) return nullptr;
  wake_pending_ = true;
  return wake_;
}

std::string EventQueue::key_of(const OutputChannel& channel) {
  // The newline separates event name from id, so "ssh:data" with id "1" keys as "ssh:data\n1".
  std::string key(channel.data_event);
  key += '\n';
  key += channel.id;
  return key;
}

EventQueue::Channel* EventQueue::find_locked(const OutputChannel& channel) {
  const auto found = channels_.find(key_of(channel));
  return found == channels_.end() ? nullptr : &found->second;
}

void EventQueue::emit(std::string_view event, std::string payload_json) {
  std::function<void()> wake_now;
  {
    std::lock_guard lock(mutex_);
    control_.push_back({std::string(event), std::move(payload_json)});
    wake_now = wake_locked();
  }
  if (wake_now) wake_now();
}

void EventQueue::push_output_locked(Channel& channel, PendingEvent event) {
  channel.queued.push_back(std::move(event));
  if (!channel.in_turn) {
    channel.in_turn = true;
    turns_.push_back(&channel);
  }
}

void EventQueue::emit_output(const OutputChannel& channel, size_t bytes, std::string payload_json) {
  std::function<void()> wake_now;
  {
    std::lock_guard lock(mutex_);
    std::string key = key_of(channel);
    Channel& state = channels_[key];
    // operator[] may create the channel. Its key is stored on first use so that take() and
    // release_output can erase it by key.
    if (state.key.empty()) state.key = std::move(key);
    state.unacknowledged += bytes;
    // With 500 KiB unacknowledged, a 20 KiB piece brings it to 520 KiB, at least 512 KiB, and
    // holds the channel. The piece itself is still queued.
    if (state.unacknowledged >= kHighWatermark) state.held = true;
    push_output_locked(state, {std::string(channel.data_event), std::move(payload_json), std::string(channel.id), bytes});
    wake_now = wake_locked();
  }
  if (wake_now) wake_now();
}

void EventQueue::emit_closing(const OutputChannel& channel, std::string_view event, std::string payload_json) {
  std::function<void()> wake_now;
  {
    std::lock_guard lock(mutex_);
    std::string key = key_of(channel);
    Channel& state = channels_[key];
    if (state.key.empty()) state.key = std::move(key);
    state.closing = true;
    state.held = false;
    // Closing ends pacing: pending when_room callbacks are discarded without being run, and room_
    // wakes blocked producers, which now see held false.
    state.waiting.clear();
    // The closing event queues behind the channel's output and carries no channel id or byte
    // count.
    push_output_locked(state, {std::string(event), std::move(payload_json)});
    wake_now = wake_locked();
  }
  room_.notify_all();
  if (wake_now) wake_now();
}

void EventQueue::release_output(const OutputChannel& channel) {
  {
    std::lock_guard lock(mutex_);
    Channel* state = find_locked(channel);
    if (state == nullptr) return;
    state->closing = true;
    state->held = false;
    state->waiting.clear();
    // A channel still in turns_ is erased by take() after its last event, because turns_ holds a
    // pointer to its map entry.
    if (!state->in_turn) channels_.erase(state->key);
  }
  room_.notify_all();
}

std::vector<PendingEvent> EventQueue::take(size_t max_bytes) {
  std::vector<PendingEvent> batch;
  std::lock_guard lock(mutex_);
  size_t bytes = 0;
  // The first event always fits, so an event larger than max_bytes still goes out alone.
  const auto fits = [&](const PendingEvent& event) { return batch.empty() || bytes + size_of(event) <= max_bytes; };
  while (!control_.empty() && fits(control_.front())) {
    bytes += size_of(control_.front());
    batch.push_back(std::move(control_.front()));
    control_.pop_front();
  }
  // Output is taken only once control_ is empty. If control events remain because they did not
  // fit, no output joins this batch.
  while (control_.empty() && !turns_.empty() && fits(turns_.front()->queued.front())) {
    Channel* channel = turns_.front();
    turns_.pop_front();
    bytes += size_of(channel->queued.front());
    batch.push_back(std::move(channel->queued.front()));
    channel->queued.pop_front();
    if (!channel->queued.empty()) {
      turns_.push_back(channel);
    } else {
      channel->in_turn = false;
      // A closing channel's state goes once its last queued event, its closing event, has been
      // taken.
      if (channel->closing) channels_.erase(channel->key);
    }
  }
  // Only once everything has been taken may the next emit wake again; otherwise the caller must
  // take again.
  if (control_.empty() && turns_.empty()) wake_pending_ = false;
  return batch;
}

void EventQueue::release_if_low_locked(Channel& channel, Resumes& resumes) {
  // Hysteresis: a held channel stays held between the two watermarks and is let go only at or
  // below 256 KiB.
  if (!channel.held || channel.unacknowledged > kLowWatermark) return;
  channel.held = false;
  std::move(channel.waiting.begin(), channel.waiting.end(), std::back_inserter(resumes));
  channel.waiting.clear();
}

void EventQueue::acknowledge(const OutputChannel& channel, size_t bytes) {
  Resumes resumes;
  {
    std::lock_guard lock(mutex_);
    Channel* state = find_locked(channel);
    if (state == nullptr || state->closing) return;
    // Clamped, so that an acknowledgement larger than what is outstanding counts as all of it and
    // the count never wraps.
    state->unacknowledged -= std::min(bytes, state->unacknowledged);
    release_if_low_locked(*state, resumes);
  }
  room_.notify_all();
  run_all(resumes);
}

void EventQueue::acknowledge_all() {
  Resumes resumes;
  {
    std::lock_guard lock(mutex_);
    for (auto& [key, channel] : channels_) {
      channel.unacknowledged = 0;
      release_if_low_locked(channel, resumes);
    }
  }
  room_.notify_all();
  run_all(resumes);
}

size_t EventQueue::unacknowledged(const OutputChannel& channel) {
  std::lock_guard lock(mutex_);
  const Channel* state = find_locked(channel);
  return state == nullptr ? 0 : state->unacknowledged;
}

bool EventQueue::has_room(const OutputChannel& channel) {
  std::lock_guard lock(mutex_);
  const Channel* state = find_locked(channel);
  return state == nullptr || !state->held;
}

void EventQueue::when_room(const OutputChannel& channel, std::function<void()> resume) {
  {
    std::lock_guard lock(mutex_);
    Channel* state = find_locked(channel);
    // A closing channel drops the callback and never runs it.
    if (state != nullptr && state->closing) return;
    if (state != nullptr && state->held) {
      state->waiting.push_back(std::move(resume));
      return;
    }
  }
  // An unknown channel, or one that is not held, runs resume at once on the calling thread.
  resume();
}

bool EventQueue::wait_for_room(const OutputChannel& channel, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Gives false when the timeout passes while the channel is still held.
  return room_.wait_for(lock, timeout, [&] {
    const Channel* state = find_locked(channel);
    return state == nullptr || !state->held;
  });
}

}  // namespace vlm::window
