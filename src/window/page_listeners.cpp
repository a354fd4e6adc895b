/*
 * Counts subscriptions per event name and filters each outgoing batch, holding unheard log lines
 * back.
 */
#include "window/page_listeners.hpp"

namespace vlm::window {

void PageListeners::listen(const std::string& event) { ++counts_[event]; }

// A count reaching zero removes the name, so listens() means at least one listener; an unknown
// name is ignored.
void PageListeners::unlisten(const std::string& event) {
  const auto found = counts_.find(event);
  if (found != counts_.end() && --found->second <= 0) counts_.erase(found);
}

void PageListeners::forget_subscriptions() { counts_.clear(); }

bool PageListeners::listens(const std::string& event) const { return counts_.contains(event); }

bool PageListeners::log_lines_ready() const { return !held_log_.empty() && listens(std::string(kLogEvent)); }

std::vector<PendingEvent> PageListeners::select(std::vector<PendingEvent> events) {
  std::vector<PendingEvent> selected;
  if (log_lines_ready()) {
    // Held lines go first, ahead of this batch, and the hold is emptied.
    selected.assign(std::make_move_iterator(held_log_.begin()), std::make_move_iterator(held_log_.end()));
    held_log_.clear();
  }
  for (PendingEvent& event : events) {
    if (listens(event.name)) {
      selected.push_back(std::move(event));
    } else if (event.name == kLogEvent) {
      held_log_.push_back(std::move(event));
      // Past kHeldLogLines the oldest held line is dropped, keeping the newest 200.
      if (held_log_.size() > kHeldLogLines) held_log_.pop_front();
    }
  }
  return selected;
}

}  // namespace vlm::window
