// The remote-session registry (the `ssh` field of AppState) and what it holds.
//
// `SshState` maps connection ids to live connections and channel ids to
// shells. Each map sits behind its own mutex, held for one insertion, removal,
// lookup or copying scan, never across a network wait, and never two at once.
// Shared handles are copied out before any slow work.
//
// A connection stays registered from a successful `connect` until
// `disconnect`, also after the server has ended it (commands then fail with
// the library's errors).
#pragma once

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/error.hpp"
#include "ssh/conn_loop.hpp"
#include "vault/records.hpp"

namespace vlm {
class Emitter;
}

namespace vlm::ssh {

// Every time limit of the connections. The defaults are the product's;
// tests shorten them (set_timeouts_from_text).
struct SshTimeouts {
  // Name lookup, TCP connect, handshake and the user's server-key decision.
  std::chrono::milliseconds connect{150'000};
  // The user's answer to a server-key question.
  std::chrono::milliseconds hostkey_answer{120'000};
  // Keepalive period (hosts with keepalive on) and how many may go
  // unanswered in a row before the connection counts as dead.
  std::chrono::milliseconds keepalive_interval{20'000};
  int keepalive_max = 3;
  // A session from which nothing arrives for this long is ended.
  std::chrono::milliseconds inactivity{3'600'000};
};

// Reads "connect=200,hostkey=100,keepalive=50,keepalive_max=2,inactivity=500"
// (milliseconds; any subset, in any order) over `timeouts`. For tests: the
// headless driver reads it from VLM_SSH_TIMEOUTS.
Status set_timeouts_from_text(SshTimeouts& timeouts, std::string_view text);

class ShellTable;
class Liveness;

// One authenticated connection. Shared by the registry and by every command
// that is using it; the last holder to let go stops its loop (which says
// goodbye to a live server). Never hold one inside a loop job or callback.
struct SshConn {
  std::string id;
  vault::Host host;     // a copy of the record connected with
  std::string address;  // "hostname:port"

  // Loop-thread-only state of this connection's components. Declared before
  // `loop` so the loop stops (and its stop hooks run) before they go.
  std::unique_ptr<ShellTable> shells;
  std::unique_ptr<Liveness> liveness;
  // SFTP and forwards keep their per-connection state in their own modules,
  // keyed by connection id, or add a field here.

  std::unique_ptr<ConnLoop> loop;

  SshConn();
  ~SshConn();
};

// One open shell channel: its connection and the channel id under which the
// connection's ShellTable knows it.
struct ShellChan {
  std::string conn_id;
  std::shared_ptr<SshConn> conn;
};

// Answers awaited from the user, by connection id: one question at a time
// per connection.
class PendingHostKeys {
 public:
  // Opens the question of `conn_id`; a question already open there ends
  // with false.
  std::future<bool> open(const std::string& conn_id);
  // Delivers an answer; false when no question was open.
  bool answer(const std::string& conn_id, bool accept);
  // Ends the question (if still open) without an answer.
  void close(const std::string& conn_id);
  bool is_open(const std::string& conn_id);

 private:
  std::mutex mutex_;
  std::map<std::string, std::promise<bool>> open_;
};

struct SshState {
  std::mutex conns_mutex;
  std::map<std::string, std::shared_ptr<SshConn>> conns;

  std::mutex shells_mutex;
  std::map<std::string, ShellChan> shells;

  std::shared_ptr<PendingHostKeys> pending_hostkeys = std::make_shared<PendingHostKeys>();

  // Set at start-up (tests shorten them); read by every connect.
  SshTimeouts timeouts;

  // Copies the registered connection out, or null.
  std::shared_ptr<SshConn> find_conn(const std::string& conn_id);
  // Copies the shell's entry out, or nullopt.
  std::optional<ShellChan> find_shell(const std::string& chan_id);
};

}  // namespace vlm::ssh
