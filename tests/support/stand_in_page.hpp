// Plays the page at the far end of the window's event queue, without a web
// view: the producers under test emit into `events` (the window's real
// EventQueue), and the test takes what is queued, keeps each channel's
// decoded output, and acknowledges it only while it is told to.
//
// Threads: the producers emit from theirs; everything else is for the test's
// thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "window/event_queue.hpp"

namespace vlm::test {

class StandInPage {
 public:
  StandInPage();

  window::EventQueue events;

  // While on, output is acknowledged as it is taken; turning it on
  // acknowledges what was taken meanwhile.
  void set_acknowledging(bool on);

  // One batch as the window takes it (up to `max_bytes`), recorded.
  std::vector<window::PendingEvent> take(size_t max_bytes);
  // Takes everything queued, waiting for more, until `done` holds; false
  // after `timeout`.
  bool take_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Waits, taking nothing (a page that is busy), until `ready` holds; false
  // after `timeout`.
  static bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Every event taken so far, in order.
  const std::vector<window::PendingEvent>& taken() const { return taken_; }
  // The decoded output of terminal `id` ("ssh:data" or "pty:data") so far.
  const std::string& output(const std::string& id) { return output_[id]; }
  bool closed(const std::string& id) const;

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  bool wake_ = false;
  bool acknowledging_ = false;
  std::vector<window::PendingEvent> taken_;
  std::map<std::string, std::string> output_;
  // Taken and not yet acknowledged, by channel.
  std::map<std::pair<std::string, std::string>, size_t> unacknowledged_;
};

}  // namespace vlm::test
