/*
 * Keeps the cross-thread registry of running forwards. `start` checks the rule, binds a listener,
 * posts it to the connection's loop, then records the entry. `stop` removes an entry under the
 * mutex and, after releasing the lock, asks the loop to close the listener through the entry's
 * handle. `stop_all_for_conn` and `list` take what they need under the lock and work outside it.
 */
#include "forward/forwards.hpp"

#include "common/c_string.hpp"
#include "common/uuid.hpp"
#include "forward/bind.hpp"
#include "forward/conn_forwards.hpp"
#include "ssh/events.hpp"

namespace vlm::forward {

void ListenerHandle::cancel() const {
  ssh::SshConn* conn = conn_.get();
  // The lookup and the close both run on the loop thread, where ConnForwards is used. When no
  // forward was ever made on that connection, there is nothing to stop.
  conn_->loop->post([conn, id = forward_id_] {
    if (conn->forwards) conn->forwards->stop_listening(id);
  });
}

Result<ActiveForward> start(Emitter& events, ssh::SshState& ssh, Forwards& fwds, const std::string& conn_id,
                            const vault::ForwardRule& rule) {
  if (Status plain = refuse_nul("bindAddr", rule.bindAddr); !plain) return std::move(plain).error();
  if (!is_socks(rule.kind)) {
    // An absent target host is checked as an empty string.
    if (Status plain = refuse_nul("targetHost", rule.targetHost.value_or("")); !plain) return std::move(plain).error();
  }
  std::shared_ptr<ssh::SshConn> conn = ssh.find_conn(conn_id);
  if (!conn) return Error("not connected");
  auto bound = bind_listener(rule.bindAddr, rule.bindPort);
  if (!bound) return std::move(bound).error();

  // The entry reports the port that bind_listener returned, not the rule's bindPort.
  ActiveForward info{new_uuid_v4(), rule.id, conn_id, rule.kind, rule.bindAddr, bound->port};
  ForwardTarget target{info.id, is_socks(rule.kind), rule.targetHost.value_or(""), rule.targetPort.value_or(0)};
  // The job owns the listener until the loop takes it; a loop that has
  // stopped drops the job, and the listener closes with it.
  auto listener = std::make_shared<platform::UniqueFd>(std::move(bound->fd));
  ssh::SshConn* raw = conn.get();
  const bool posted = conn->loop->post([raw, &events, target, listener] {
    ConnForwards::of(*raw, events).listen(target, std::move(*listener));
  });
  // A failed post means the loop has stopped. The job is then dropped, and the listener closes
  // with it.
  if (!posted) return Error("not connected");

  {
    std::lock_guard lock(fwds.mutex);
    fwds.entries.emplace(info.id, FwdEntry{info, ListenerHandle(std::move(conn), info.id)});
  }
  // A disconnect that ran meanwhile stopped the connection's forwards before
  // this one was listed: it must not outlive the connection.
  if (ssh.find_conn(conn_id).get() != raw) {
    stop(fwds, info.id);
    return Error("not connected");
  }
  ssh::app_log(events,
               std::string(kind_label(rule.kind)) + " forward on " + rule.bindAddr + ":" + std::to_string(info.bindPort),
               "info");
  return info;
}

bool stop(Forwards& fwds, const std::string& forward_id) {
  std::optional<FwdEntry> removed;
  {
    std::lock_guard lock(fwds.mutex);
    const auto found = fwds.entries.find(forward_id);
    if (found == fwds.entries.end()) return false;
    // The entry is moved out so cancel runs after the lock is released, and the mutex is never
    // held while posting to a loop.
    removed = std::move(found->second);
    fwds.entries.erase(found);
  }
  removed->task.cancel();
  return true;
}

void stop_all_for_conn(Forwards& fwds, const std::string& conn_id) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(fwds.mutex);
    for (const auto& [id, entry] : fwds.entries) {
      if (entry.info.connId == conn_id) ids.push_back(id);
    }
  }
  // The ids are collected first because `stop` takes the mutex itself. An id stopped meanwhile by
  // another thread makes `stop` return false without harm.
  for (const auto& id : ids) stop(fwds, id);
}

std::vector<ActiveForward> list(Forwards& fwds) {
  std::lock_guard lock(fwds.mutex);
  std::vector<ActiveForward> all;
  all.reserve(fwds.entries.size());
  for (const auto& [id, entry] : fwds.entries) all.push_back(entry.info);
  return all;
}

}  // namespace vlm::forward
