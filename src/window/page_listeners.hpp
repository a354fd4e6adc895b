// What of the host's events reaches the page.
//
// The page subscribes by event name (event.listen / event.unlisten, counted
// per name). An event the page does not listen to when it goes out is
// dropped, except log lines ("app:log"): the newest kHeldLogLines of those
// wait until the page listens to them and then go out first. So what the
// host logs before the page has subscribed (while it starts, or while it is
// loaded again) still reaches the page's log. A new document starts without
// subscriptions (`forget_subscriptions`); the waiting log lines stay for it.
//
// Threads: one (the window's main thread).
#pragma once

#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "window/bridge_protocol.hpp"

namespace vlm::window {

inline constexpr std::string_view kLogEvent = "app:log";

class PageListeners {
 public:
  static constexpr size_t kHeldLogLines = 200;

  void listen(const std::string& event);
  void unlisten(const std::string& event);
  void forget_subscriptions();

  bool listens(const std::string& event) const;
  // True when held log lines would go out with the next batch.
  bool log_lines_ready() const;

  // Of `events` (in emitted order), those the page listens to, behind the
  // held log lines once the page listens to them.
  std::vector<PendingEvent> select(std::vector<PendingEvent> events);

 private:
  std::unordered_map<std::string, int> counts_;
  std::deque<PendingEvent> held_log_;
};

}  // namespace vlm::window
