#include "ssh/shell.hpp"

#include <memory>

#include "common/emitter.hpp"
#include "common/uuid.hpp"
#include "ssh/events.hpp"

namespace vlm::ssh {
// ---- ShellTable (loop thread) ----

ShellTable::ShellTable(ConnLoop& loop, Emitter& events) : loop_(loop), events_(events) {
  link_->loop = &loop;
  // Nothing more comes once the session has ended: what a shell holds goes
  // out at once (see attach), then its close.
  loop_.on_session_end([this](const SessionEnd&) {
    for (const auto& [chan_id, shell] : shells_) shell.channel->pause_reading(false);
  });
  loop_.on_stop([this] {
    // The emitter may still call back once the loop has stopped.
    {
      std::lock_guard lock(link_->mutex);
      link_->loop = nullptr;
    }
    // Shells that end with the loop send no "ssh:closed".
    for (const auto& [chan_id, shell] : shells_) {
      if (!shell.reader_done) events_.release_output(shell_output(chan_id));
    }
  });
}

ShellTable::~ShellTable() {
  std::lock_guard lock(link_->mutex);
  link_->loop = nullptr;
}

void ShellTable::open(const std::string& chan_id, uint32_t cols, uint32_t rows, std::function<void(Status)> done) {
  ssh_session session = loop_.session();
  ssh_channel channel = loop_.session_alive() ? ssh_channel_new(session) : nullptr;
  if (channel == nullptr) {
    done(Error(loop_.last_error()).context("channel open"));
    return;
  }
  // Attached at once: output may follow the shell's reply in the same read.
  attach(chan_id, channel);
  enum class Stage { Open, Pty, Shell };
  auto stage = std::make_shared<Stage>(Stage::Open);
  // A refused request is the server's answer, not a failure; a dead
  // session or channel is.
  auto refused = [session, channel] { return ssh_is_connected(session) != 0 && ssh_channel_is_open(channel) != 0; };
  auto finish = [this, chan_id, done](std::optional<const char*> failed) {
    if (!failed) {
      shells_[chan_id].opening = false;
      done(Status());
      return;
    }
    Error error = Error(loop_.last_error()).context(*failed);
    forget(chan_id);
    done(std::move(error));
  };
  loop_.retry_until_done([=, this]() -> bool {
    LoopChannel* attached = shells_[chan_id].channel;
    if (attached->raw() == nullptr) {  // the session was dropped meanwhile
      finish(*stage == Stage::Open ? "channel open" : *stage == Stage::Pty ? "request_pty" : "request_shell");
      return true;
    }
    for (;;) {
      switch (*stage) {
        case Stage::Open: {
          const int rc = ssh_channel_open_session(channel);
          if (rc == SSH_AGAIN) return false;
          if (rc != SSH_OK) {
            finish("channel open");
            return true;
          }
          *stage = Stage::Pty;
          break;
        }
        case Stage::Pty: {
          const int rc = ssh_channel_request_pty_size(channel, "xterm-256color", static_cast<int>(cols), static_cast<int>(rows));
          if (rc == SSH_AGAIN) return false;
          if (rc != SSH_OK && !refused()) {
            finish("request_pty");
            return true;
          }
          *stage = Stage::Shell;
          break;
        }
        case Stage::Shell: {
          const int rc = ssh_channel_request_shell(channel);
          if (rc == SSH_AGAIN) return false;
          if (rc != SSH_OK && !refused()) {
            finish("request_shell");
            return true;
          }
          finish(std::nullopt);
          return true;
        }
      }
    }
  });
}

void ShellTable::attach(const std::string& chan_id, ssh_channel channel) {
  ChannelHandlers handlers;
  handlers.on_data = [this, chan_id](std::string_view data, bool) {
    const auto found = shells_.find(chan_id);
    if (found == shells_.end() || found->second.reader_done) return;
    emit_data(events_, chan_id, data);
    // Once the session has ended, what the channel still holds goes out at
    // once (no more than about two windows), then "ssh:closed".
    if (!found->second.closing && loop_.session_alive() && !events_.has_room(shell_output(chan_id))) {
      hold(chan_id, found->second);
    }
  };
  handlers.on_eof = [this, chan_id] { reader_stopped(chan_id); };
  handlers.on_close = [this, chan_id] {
    reader_stopped(chan_id);
    const auto found = shells_.find(chan_id);
    if (found != shells_.end() && found->second.closing) forget(chan_id);
  };
  shells_[chan_id].channel = loop_.attach_channel(channel, std::move(handlers));
}

void ShellTable::hold(const std::string& chan_id, Shell& shell) {
  shell.channel->pause_reading(true);
  events_.when_room(shell_output(chan_id), [this, link = link_, chan_id] {
    std::lock_guard lock(link->mutex);
    if (link->loop != nullptr) link->loop->post([this, chan_id] { resume(chan_id); });
  });
}

void ShellTable::resume(const std::string& chan_id) {
  const auto found = shells_.find(chan_id);
  if (found == shells_.end() || !found->second.channel->reading_paused()) return;
  found->second.channel->pause_reading(false);
}

void ShellTable::reader_stopped(const std::string& chan_id) {
  const auto found = shells_.find(chan_id);
  // A channel still opening has no id outside yet: its open fails instead.
  if (found == shells_.end() || found->second.reader_done || found->second.opening) return;
  found->second.reader_done = true;
  emit_closed(events_, chan_id);
}

void ShellTable::forget(const std::string& chan_id) {
  const auto found = shells_.find(chan_id);
  if (found == shells_.end()) return;
  if (!found->second.reader_done) events_.release_output(shell_output(chan_id));
  loop_.release_channel(found->second.channel);
  shells_.erase(found);
}

void ShellTable::write(const std::string& chan_id, std::string bytes, std::function<void(Status)> done) {
  const auto found = shells_.find(chan_id);
  // A shell being closed has left the registry already.
  if (found == shells_.end() || found->second.closing) {
    done(Error("channel not found"));
    return;
  }
  found->second.channel->write(std::move(bytes), std::move(done));
}

Status ShellTable::resize(const std::string& chan_id, uint32_t cols, uint32_t rows) {
  const auto found = shells_.find(chan_id);
  if (found == shells_.end() || found->second.closing) return {};
  if (found->second.channel->raw() == nullptr) return Error(loop_.last_error());
  if (ssh_channel_change_pty_size(found->second.channel->raw(), static_cast<int>(cols), static_cast<int>(rows)) !=
      SSH_OK) {
    return Error(loop_.last_error());
  }
  return {};
}

void ShellTable::close(const std::string& chan_id) {
  const auto found = shells_.find(chan_id);
  if (found == shells_.end()) return;
  Shell& shell = found->second;
  shell.closing = true;
  shell.channel->pause_reading(false);
  if (shell.channel->closed()) {
    forget(chan_id);
    return;
  }
  // Our close goes out now, ahead of what is queued (dropped: those writes
  // fail); the server answers with its close, and "ssh:closed" and the
  // release follow.
  shell.channel->close();
}

// ---- command side ----

Result<std::string> open_shell(SshState& state, const std::string& conn_id, uint32_t cols, uint32_t rows) {
  const auto conn = state.find_conn(conn_id);
  if (!conn) return Error("not connected");
  std::string chan_id = new_uuid_v4();
  auto answer = std::make_shared<std::promise<Status>>();
  auto future = answer->get_future();
  ShellTable* table = conn->shells.get();
  // The job holds the only promise: a loop that stops before running it breaks it.
  conn->loop->post([table, chan_id, cols, rows, answer = std::move(answer)] {
    table->open(chan_id, cols, rows, [answer](Status status) { answer->set_value(std::move(status)); });
  });
  if (Status opened = await_loop(std::move(future)); !opened) return std::move(opened).error();
  {
    std::lock_guard lock(state.shells_mutex);
    state.shells.emplace(chan_id, ShellChan{conn_id, conn});
  }
  // A disconnect that ran meanwhile closed the connection's shells before
  // this one was listed: it must not outlive the connection.
  if (state.find_conn(conn_id) != conn) {
    close_chan(state, chan_id);
    return Error("not connected");
  }
  return chan_id;
}

Status write_chan(SshState& state, const std::string& chan_id, std::string bytes) {
  const auto shell = state.find_shell(chan_id);
  if (!shell) return Error("channel not found");
  if (bytes.empty()) return {};
  auto answer = std::make_shared<std::promise<Status>>();
  auto future = answer->get_future();
  ShellTable* table = shell->conn->shells.get();
  shell->conn->loop->post([table, chan_id, answer = std::move(answer), bytes = std::move(bytes)]() mutable {
    table->write(chan_id, std::move(bytes), [answer](Status status) { answer->set_value(std::move(status)); });
  });
  return await_loop(std::move(future));
}

Status resize_chan(SshState& state, const std::string& chan_id, uint32_t cols, uint32_t rows) {
  const auto shell = state.find_shell(chan_id);
  if (!shell) return {};
  ShellTable* table = shell->conn->shells.get();
  return await_loop(shell->conn->loop->call([table, chan_id, cols, rows] { return table->resize(chan_id, cols, rows); }));
}

void close_chan(SshState& state, const std::string& chan_id) {
  std::optional<ShellChan> removed;
  {
    std::lock_guard lock(state.shells_mutex);
    const auto found = state.shells.find(chan_id);
    if (found == state.shells.end()) return;
    removed = std::move(found->second);
    state.shells.erase(found);
  }
  ShellTable* table = removed->conn->shells.get();
  removed->conn->loop->post([table, chan_id] { table->close(chan_id); });
}

}  // namespace vlm::ssh
