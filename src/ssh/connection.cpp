#include "ssh/connection.hpp"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/c_string.hpp"
#include "common/os_error.hpp"
#include "common/uuid.hpp"
#include "ssh/auth.hpp"
#include "ssh/dial.hpp"
#include "ssh/events.hpp"
#include "ssh/liveness.hpp"
#include "ssh/session_pump.hpp"
#include "ssh/shell.hpp"

namespace vlm::ssh {
namespace {

using Clock = std::chrono::steady_clock;

// Signature algorithms for public keys: libssh's defaults plus "ssh-rsa", so
// an RSA key can still sign for a server that offers no SHA-2 variant.
constexpr const char* kPublicKeyTypes =
    "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,"
    "sk-ssh-ed25519@openssh.com,sk-ecdsa-sha2-nistp256@openssh.com,rsa-sha2-512,rsa-sha2-256,ssh-rsa";

// A session being set up, with the socket it was given. Released by the
// ownership rule: libssh closes the socket itself except after
// ssh_disconnect.
class PendingSession {
 public:
  PendingSession(ssh_session session, int fd) : session_(session), fd_(fd) {}
  ~PendingSession() { release(false); }
  ssh_session get() const { return session_; }
  int fd() const { return fd_; }

  // `goodbye`: send SSH_MSG_DISCONNECT with the session's disconnect message.
  void release(bool goodbye) {
    if (session_ == nullptr) return;
    const bool connected = ssh_is_connected(session_) != 0;
    if (goodbye && connected) {
      ssh_disconnect(session_);
      ::close(fd_);
    }
    ssh_free(session_);
    session_ = nullptr;
  }
  // Hands the session over (to the loop).
  ssh_session take() {
    ssh_session session = session_;
    session_ = nullptr;
    return session;
  }

 private:
  ssh_session session_;
  int fd_;
};

Error handshake_error(const std::string& address, const std::string& cause) {
  return Error("handshake with " + address + " failed: " + cause);
}

Error timeout_error(const std::string& address) { return Error("timeout connecting to " + address); }

Error cancelled_error(const std::string& address) { return Error("disconnected while connecting to " + address); }

// The id among the connects setting up, with the latch that a disconnect
// raises, for as long as it runs; `disconnect` takes it out.
class ConnectingEntry {
 public:
  ConnectingEntry(SshState& state, std::string conn_id, std::shared_ptr<platform::EventLatch> cancel)
      : state_(state), conn_id_(std::move(conn_id)), cancel_(std::move(cancel)) {
    std::lock_guard lock(state_.conns_mutex);
    state_.connecting.emplace(conn_id_, cancel_);
  }
  ~ConnectingEntry() {
    std::lock_guard lock(state_.conns_mutex);
    state_.connecting.erase(conn_id_);
  }
  ConnectingEntry(const ConnectingEntry&) = delete;
  ConnectingEntry& operator=(const ConnectingEntry&) = delete;

  const platform::EventLatch& latch() const { return *cancel_; }
  bool cancelled() const { return cancel_->raised(); }
  // Registers `conn` unless the connect was cancelled (one step, so a
  // disconnect cannot slip in between).
  bool register_conn(std::shared_ptr<SshConn> conn) {
    std::lock_guard lock(state_.conns_mutex);
    if (state_.connecting.erase(conn_id_) == 0) return false;
    state_.conns.emplace(conn_id_, std::move(conn));
    return true;
  }

 private:
  SshState& state_;
  std::string conn_id_;
  std::shared_ptr<platform::EventLatch> cancel_;
};

void set_options(ssh_session session, const vault::Host& host, const std::string& username, int fd) {
  bool no = false;
  int yes = 1;
  const unsigned int port = host.port;
  ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(session, SSH_OPTIONS_HOST, host.hostname.c_str());
  ssh_options_set(session, SSH_OPTIONS_PORT, &port);
  if (!username.empty()) ssh_options_set(session, SSH_OPTIONS_USER, username.c_str());
  ssh_options_set(session, SSH_OPTIONS_NODELAY, &yes);
  ssh_options_set(session, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, kPublicKeyTypes);
  socket_t socket = fd;
  ssh_options_set(session, SSH_OPTIONS_FD, &socket);
}

// The connection's components, made on its loop thread before it is
// registered.
void start_components(SshConn& conn, Emitter& events, const SshTimeouts& timeouts) {
  ConnLoop& loop = *conn.loop;
  conn.loop
      ->call([&] {
        conn.shells = std::make_unique<ShellTable>(loop, events);
        conn.liveness = std::make_unique<Liveness>(loop, timeouts, conn.host.keepalive);
        auto report = [&events, id = conn.id](const SessionEnd& end) {
          emit_conn_closed(events, id, conn_closed_reason(end));
        };
        loop.on_session_end(report);
        if (!loop.session_alive()) report(loop.session_end());
      })
      .get();
}

}  // namespace

Result<std::string> connect(const ConnectContext& context, const vault::Host& host, const vault::Vault& vault) {
  // The user name and the secret may come from the saved identity.
  if (Status plain = refuse_nul("hostname", host.hostname); !plain) return std::move(plain).error();
  if (Status plain = refuse_nul_credentials(host, resolve_auth(host, vault)); !plain) return std::move(plain).error();
  const std::string conn_id = new_uuid_v4();
  const std::string address = host.hostname + ":" + std::to_string(host.port);
  const SshTimeouts timeouts = context.state.timeouts;
  const auto deadline = Clock::now() + timeouts.connect;
  std::shared_ptr<platform::EventLatch> cancel_latch = platform::EventLatch::make();
  if (!cancel_latch) return os_error(errno).context("connect to " + address);
  ConnectingEntry connecting(context.state, conn_id, std::move(cancel_latch));

  const DialResult dialed = dial(host.hostname, host.port, deadline, connecting.latch());
  if (dialed.cancelled) return cancelled_error(address);
  if (dialed.timed_out) return timeout_error(address);
  if (dialed.fd < 0) return handshake_error(address, dialed.error);

  ssh_session raw = ssh_new();
  if (raw == nullptr) {
    ::close(dialed.fd);
    return handshake_error(address, "out of memory");
  }
  PendingSession session(raw, dialed.fd);
  set_options(raw, host, resolve_auth(host, vault).username, dialed.fd);
  {
    // Every wait below also ends when the connection is disconnected.
    SessionPump pump(raw, connecting.latch());
    auto cancel = [&] {
      ssh_session_set_disconnect_message(raw, "bye");
      pump.finish();
      session.release(true);
      return cancelled_error(address);
    };
    const auto connected = pump.run([&] { return ssh_connect(raw); }, SSH_AGAIN, deadline);
    if (pump.cancelled()) return cancel();
    if (!connected) return timeout_error(address);
    if (*connected != SSH_OK) return handshake_error(address, ssh_get_error(raw));

    auto key = server_key_of(raw);
    if (!key) return handshake_error(address, err(key.error()));
    if (connecting.cancelled()) return cancel();
    const TrustQuestion question{context.events, *context.state.pending_hostkeys, context.known_hosts,
                                 conn_id,        host.hostname,                   host.port,
                                 timeouts.hostkey_answer, deadline,                connecting.latch()};
    const TrustDecision decision = check_server_key(question, *key);
    if (connecting.cancelled()) return cancel();
    switch (decision) {
      case TrustDecision::Accepted:
        break;
      case TrustDecision::TimedOut:
        return timeout_error(address);
      case TrustDecision::Rejected:
        ssh_session_set_disconnect_message(raw, "host key not accepted");
        pump.finish();
        session.release(true);
        return handshake_error(address, "server key rejected");
    }

    // No limit of the connect's: a server that stops answering is left by
    // the inactivity limit, as a connected one is.
    AuthOutcome auth = authenticate(raw, pump, host, vault, address, timeouts.inactivity);
    if (pump.cancelled()) return cancel();
    if (!auth.status) {
      pump.finish();
      session.release(auth.rejected);
      return std::move(auth.status).error();
    }
  }

  ssh_session_set_disconnect_message(raw, "bye");
  auto conn = std::make_shared<SshConn>();
  conn->id = conn_id;
  conn->host = host;
  conn->address = address;
  const int fd = session.fd();
  conn->loop = std::make_unique<ConnLoop>(session.take(), fd);
  if (Status started = conn->loop->started(); !started) {
    return std::move(started).error().context("connect to " + address);
  }
  start_components(*conn, context.events, timeouts);
  // Cancelled: the last holder of `conn` stops its loop, which says goodbye.
  if (!connecting.register_conn(conn)) return cancelled_error(address);
  app_log(context.events, "Connected to " + address, "info");
  return conn_id;
}

void disconnect(SshState& state, const std::string& conn_id) {
  std::vector<std::string> chan_ids;
  {
    std::lock_guard lock(state.shells_mutex);
    for (const auto& [chan_id, shell] : state.shells) {
      if (shell.conn_id == conn_id) chan_ids.push_back(chan_id);
    }
  }
  for (const auto& chan_id : chan_ids) close_chan(state, chan_id);

  std::shared_ptr<SshConn> conn;
  {
    std::lock_guard lock(state.conns_mutex);
    const auto found = state.conns.find(conn_id);
    if (found == state.conns.end()) {
      // A connect still setting up: its waits end now, and so does its
      // server-key question, if open, below.
      const auto connecting = state.connecting.find(conn_id);
      if (connecting == state.connecting.end()) return;
      connecting->second->raise();
      state.connecting.erase(connecting);
    } else {
      conn = std::move(found->second);
      state.conns.erase(found);
    }
  }
  if (!conn) {
    state.pending_hostkeys->close(conn_id);
    return;
  }
  // Queued jobs (the channel closes) run first; then "bye" goes out.
  conn->loop->stop();
}

void end_connects(SshState& state) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(state.conns_mutex);
    for (const auto& [id, cancel] : state.connecting) {
      cancel->raise();
      ids.push_back(id);
    }
    state.connecting.clear();
  }
  for (const auto& id : ids) state.pending_hostkeys->close(id);
}

}  // namespace vlm::ssh
