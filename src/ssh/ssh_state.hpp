// The remote-session registry (the `ssh` field of AppState) and what it holds.
//
// `SshState` maps connection ids to live connections and channel ids to
// shells. Each map sits behind its own mutex, held for one insertion, removal,
// lookup or copying scan, never across a network wait, and never two at once.
// Shared handles are copied out before any slow work.
//
// A connection stays registered from a successful `connect` until
// `disconnect`, also after the server has ended it (commands then fail with
// the library's errors). A `disconnect` that comes while its connect is
// still setting up (during the server-key question or the login, say) ends
// that connect at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/error.hpp"
#include "platform/event_latch.hpp"
#include "ssh/conn_loop.hpp"
#include "vault/records.hpp"

namespace vlm {
class Emitter;
}
namespace vlm::forward {
class ConnForwards;
}
namespace vlm::sftp {
class Session;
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
  // SFTP: each request of a session's initialisation, and every request
  // after it (sftp/client.hpp).
  std::chrono::milliseconds sftp_init{10'000};
  std::chrono::milliseconds sftp_request{30'000};
};

// How much of a server's SFTP answers is held in memory at once
// (sftp/session.hpp, sftp/operations.hpp). The defaults are the product's,
// far beyond anything a real server holds; tests lower them.
struct SftpCaps {
  // One listing, or all the listings a tree removal holds at once: a
  // directory of a million files (names of 64 bytes on average) lists,
  // while a listing without end stops before the host holds about a
  // gigabyte for it (some 600 bytes an entry from the wire to the answer).
  uint64_t listing_entries = uint64_t{1} << 20;
  uint64_t listing_name_bytes = uint64_t{64} << 20;
  // A tree removal: no usable tree is nearly this deep or long (Linux paths
  // end at 4096 bytes, Windows' at 32,767 characters).
  size_t tree_depth = 4096;
  size_t path_bytes = 64 * 1024;
};

// Reads "connect=200,hostkey=100,keepalive=50,keepalive_max=2,inactivity=500,
// sftp_init=300,sftp_request=300" (milliseconds; any subset, in any order)
// over `timeouts`. For tests: the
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
  // Forward listeners and relays: made on the loop thread by the first
  // forward started here, closed by the loop's stop hook.
  std::shared_ptr<forward::ConnForwards> forwards;
  // The connection's one SFTP session (sftp/session.hpp): made by the first
  // SFTP command under `sftp_mutex`, which is held across its making, then
  // reused until the connection goes.
  std::mutex sftp_mutex;
  std::shared_ptr<sftp::Session> sftp;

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
  // Connects still setting up, by id, each with the latch that wakes its
  // waits (under conns_mutex). `disconnect` takes an id out and raises its
  // latch; its connect then ends and registers nothing.
  std::map<std::string, std::shared_ptr<platform::EventLatch>> connecting;

  std::mutex shells_mutex;
  std::map<std::string, ShellChan> shells;

  std::shared_ptr<PendingHostKeys> pending_hostkeys = std::make_shared<PendingHostKeys>();

  // Set at start-up (tests shorten them); read by every connect.
  SshTimeouts timeouts;
  // Read by every SFTP session when it is made (tests lower them).
  SftpCaps sftp_caps;

  // Copies the registered connection out, or null.
  std::shared_ptr<SshConn> find_conn(const std::string& conn_id);
  // Copies the shell's entry out, or nullopt.
  std::optional<ShellChan> find_shell(const std::string& chan_id);
};

}  // namespace vlm::ssh
