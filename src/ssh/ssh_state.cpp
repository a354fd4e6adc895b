/*
 * Holds the registry's small pieces: connection teardown order, host-key questions keyed by
 * connection id, copying lookups, and the parser for test time limits. Questions live as promises
 * under one mutex; opening, answering or closing one settles the future its asker waits on, so a
 * replaced or closed question wakes that wait at once.
 */
#include "ssh/ssh_state.hpp"

#include <charconv>

#include "ssh/liveness.hpp"
#include "ssh/shell.hpp"

namespace vlm::ssh {

SshConn::SshConn() = default;
// The loop stops first so that its stop hooks still find the shell table and liveness alive.
SshConn::~SshConn() {
  // The loop stops before the components it drives go.
  if (loop) loop->stop();
}

// Replacing the old promise destroys it without a value, so its future becomes ready and get
// throws a broken-promise error.
std::future<bool> PendingHostKeys::open(const std::string& conn_id) {
  std::promise<bool> question;
  auto answer = question.get_future();
  std::lock_guard lock(mutex_);
  // A question already open under this id is dropped: its wait ends at once.
  open_.insert_or_assign(conn_id, std::move(question));
  return answer;
}

bool PendingHostKeys::answer(const std::string& conn_id, bool accept) {
  std::lock_guard lock(mutex_);
  const auto found = open_.find(conn_id);
  if (found == open_.end()) return false;
  // Erasing right after answering lets a later open under the same id start fresh.
  found->second.set_value(accept);
  open_.erase(found);
  return true;
}

// Erasing an unanswered promise breaks it: the waiter wakes and its get throws.
void PendingHostKeys::close(const std::string& conn_id) {
  std::lock_guard lock(mutex_);
  open_.erase(conn_id);
}

bool PendingHostKeys::is_open(const std::string& conn_id) {
  std::lock_guard lock(mutex_);
  return open_.contains(conn_id);
}

// Returns a copy of the shared handle, so the caller keeps the connection even if it is removed
// from the map.
std::shared_ptr<SshConn> SshState::find_conn(const std::string& conn_id) {
  std::lock_guard lock(conns_mutex);
  const auto found = conns.find(conn_id);
  return found == conns.end() ? nullptr : found->second;
}

std::optional<ShellChan> SshState::find_shell(const std::string& chan_id) {
  std::lock_guard lock(shells_mutex);
  const auto found = shells.find(chan_id);
  if (found == shells.end()) return std::nullopt;
  return found->second;
}

// Items apply in order, so a repeated name keeps the last value, and one bad item stops the parse
// with the earlier ones already set. Example: "connect=200,keepalive_max=2" sets connect to 200
// ms, then keepalive_max to 2. A trailing comma ends the loop cleanly; an empty item between two
// commas fails for lack of '='.
Status set_timeouts_from_text(SshTimeouts& timeouts, std::string_view text) {
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const auto equals = item.find('=');
    if (equals == std::string_view::npos) return Error("expected name=milliseconds, found `" + std::string(item) + "`");
    const std::string_view name = item.substr(0, equals);
    const std::string_view number = item.substr(equals + 1);
    long long value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // The whole text must be digits: "12x", "-5", "+5" and an empty number are all rejected.
    if (error != std::errc() || end != number.data() + number.size() || value < 0) {
      return Error("not a number: `" + std::string(number) + "`");
    }
    const std::chrono::milliseconds ms(value);
    if (name == "connect") {
      timeouts.connect = ms;
    } else if (name == "hostkey") {
      timeouts.hostkey_answer = ms;
    } else if (name == "keepalive") {
      timeouts.keepalive_interval = ms;
    } else if (name == "keepalive_max") {
      timeouts.keepalive_max = static_cast<int>(value);
    } else if (name == "inactivity") {
      timeouts.inactivity = ms;
    } else if (name == "sftp_init") {
      timeouts.sftp_init = ms;
    } else if (name == "sftp_request") {
      timeouts.sftp_request = ms;
    } else {
      return Error("unknown time limit `" + std::string(name) + "`");
    }
  }
  return {};
}

}  // namespace vlm::ssh
