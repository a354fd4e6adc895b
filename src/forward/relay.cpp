#include "forward/relay.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "common/os_error.hpp"

namespace vlm::forward {
namespace {

// Reads of one client per wake-up while the channel takes them at once:
// enough to keep a fast client going, little enough to be fair to others.
constexpr int kReadsPerWake = 8;
// The server may send this much ahead of what the client took (OpenSSH's
// channel window): libssh's own window is topped up only after it fell
// below half of 1.28 MB, which leaves the server waiting whenever this
// process is not scheduled for a moment.
constexpr uint32_t kReceiveWindow = 2 * 1024 * 1024;

bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

Relay::Relay(ConnForwards& owner, uint64_t id, ForwardTarget target, platform::UniqueFd client, Endpoint peer)
    : owner_(owner),
      loop_(owner.loop()),
      id_(id),
      target_(std::move(target)),
      client_(std::move(client)),
      peer_(std::move(peer)) {}

Relay::~Relay() {
  if (watch_ != 0) loop_.unwatch_fd(watch_);
  if (channel_ != nullptr) loop_.release_channel(channel_);
}

void Relay::start() {
  watch_ = loop_.watch_fd(client_.get(), 0, [this](short revents) { socket_ready(revents); });
  if (target_.socks) {
    update_watch();
  } else {
    open_channel(target_.host, target_.port);
  }
}

void Relay::socket_ready(short revents) {
  if ((revents & (POLLOUT | POLLERR | POLLHUP)) != 0 && to_client_sent_ < to_client_.size()) flush_to_client();
  if (stage_ == Stage::Handshake) {
    read_handshake();
  } else if (stage_ == Stage::Relaying && (watched_ & POLLIN) != 0) {
    read_client();
  }
}

// ---- SOCKS5 handshake ----

void Relay::read_handshake() {
  while (stage_ == Stage::Handshake) {
    char buffer[256];
    const ssize_t got = ::recv(client_.get(), buffer, std::min(socks_.wanted(), sizeof buffer), 0);
    if (got == 0) return fail(Error("client closed the connection"));
    if (got < 0) {
      if (errno == EINTR) continue;
      if (!would_block(errno)) fail(os_error(errno));
      return;
    }
    Socks5Handshake::Step step = socks_.feed(std::string_view(buffer, static_cast<size_t>(got)));
    if (step.failure) {
      // Best effort (the refusal of every method): the client is dropped anyway.
      if (!step.reply.empty()) ::send(client_.get(), step.reply.data(), step.reply.size(), MSG_NOSIGNAL);
      return fail(*step.failure);
    }
    if (!step.reply.empty()) send_to_client(step.reply);
    if (step.done && stage_ == Stage::Handshake) open_channel(socks_.host(), socks_.port());
  }
}

// ---- the channel ----

void Relay::open_channel(std::string host, uint16_t port) {
  stage_ = Stage::Opening;
  update_watch();  // later bytes of the client wait on the socket
  ssh_channel raw = loop_.session_alive() ? ssh_channel_new(loop_.session()) : nullptr;
  if (raw == nullptr) return fail(Error(loop_.last_error()).context("open direct-tcpip channel"));
  ssh::ChannelHandlers handlers;
  handlers.on_data = [this](std::string_view data, bool) { channel_data(data); };
  handlers.on_eof = [this] { channel_eof(); };
  handlers.on_close = [this] { channel_closed(); };
  handlers.on_writable = [this](uint32_t) { update_watch(); };
  // Attached before it opens (data may follow the confirmation in one read)
  // and paused: nothing may reach a SOCKS5 client before its reply.
  channel_ = loop_.attach_channel(raw, std::move(handlers));
  channel_->pause_reading(true);
  channel_->set_receive_window(kReceiveWindow);
  loop_.retry_until_done([weak = weak_from_this(), host = std::move(host), port] {
    const auto self = weak.lock();
    return self == nullptr || self->try_open(host, port);
  });
}

bool Relay::try_open(const std::string& host, uint16_t port) {
  if (stage_ != Stage::Opening) return true;
  if (channel_->raw() == nullptr) {  // the session was dropped meanwhile
    fail(Error(loop_.last_error()).context("open direct-tcpip channel"));
    return true;
  }
  // Until a packet arrives the answer cannot have come: asking again would
  // only poll.
  if (packets_seen_ && loop_.packets_received() == *packets_seen_ && loop_.session_alive()) return false;
  const int rc = ssh_channel_open_forward(channel_->raw(), host.c_str(), port, peer_.ip.c_str(), peer_.port);
  packets_seen_ = loop_.packets_received();
  if (rc == SSH_AGAIN) return false;
  // A channel that the server closed right after confirming it (the
  // destination answered and hung up at once) still opened.
  if (rc == SSH_OK || (channel_->closed() && loop_.session_alive())) {
    opened();
  } else {
    fail(Error(loop_.last_error()).context("open direct-tcpip channel"));
  }
  return true;
}

void Relay::opened() {
  stage_ = Stage::Relaying;
  if (target_.socks) send_to_client(Socks5Handshake::kSuccessReply);
  if (stage_ != Stage::Relaying) return;
  channel_->pause_reading(to_client_sent_ < to_client_.size());
  update_watch();
}

void Relay::channel_data(std::string_view bytes) {
  send_to_client(bytes);
  if (stage_ != Stage::Relaying) return;
  if (to_client_sent_ < to_client_.size()) channel_->pause_reading(true);
  update_watch();
}

void Relay::channel_eof() {
  server_eof_ = true;
  if (to_client_sent_ == to_client_.size()) shut_client();
}

void Relay::channel_closed() {
  channel_closed_ = true;
  if (stage_ == Stage::Opening) return;  // the open's step answers
  update_watch();
  finish_if_done();
}

void Relay::write_failed(const Error& error) {
  if (stage_ != Stage::Relaying || input_dropped_) return;
  // The channel takes no more: the rest of the client's input is read and
  // dropped, while what came from the server still goes to the client. The
  // channel's close, which a failed write means has come or is coming (the
  // server's, or the session's end), then ends the relay as usual.
  input_dropped_ = true;
  log_failure(owner_.events(), target_.forward_id, error);
  update_watch();
}

// ---- the client's socket ----

void Relay::read_client() {
  std::vector<char>& buffer = owner_.read_buffer();
  for (int reads = 0; reads < kReadsPerWake; ++reads) {
    if (stage_ != Stage::Relaying || client_eof_ || channel_->queued_bytes() > 0) break;
    const ssize_t got = ::recv(client_.get(), buffer.data(), buffer.size(), 0);
    if (got > 0) {
      if (input_dropped_) continue;
      // A channel that has closed (or whose session ended) fails the write at
      // once, and that failure is what turns the relay to dropping.
      channel_->write(std::string(buffer.data(), static_cast<size_t>(got)), [weak = weak_from_this()](Status status) {
        if (status) return;
        if (const auto self = weak.lock()) self->write_failed(status.error());
      });
      continue;
    }
    if (got == 0) {
      client_eof_ = true;
      channel_->write_eof();
      finish_if_done();
      break;
    }
    if (errno == EINTR) continue;
    if (!would_block(errno)) return fail(os_error(errno));
    break;
  }
  update_watch();
}

void Relay::send_to_client(std::string_view bytes) {
  if (to_client_sent_ == to_client_.size()) {
    to_client_.clear();
    to_client_sent_ = 0;
    const ssize_t sent = ::send(client_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && !would_block(errno) && errno != EINTR) return fail(os_error(errno));
    if (sent > 0) bytes.remove_prefix(static_cast<size_t>(sent));
  }
  to_client_.append(bytes);
}

void Relay::flush_to_client() {
  while (to_client_sent_ < to_client_.size()) {
    const ssize_t sent =
        ::send(client_.get(), to_client_.data() + to_client_sent_, to_client_.size() - to_client_sent_, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (!would_block(errno)) return fail(os_error(errno));
      break;
    }
    to_client_sent_ += static_cast<size_t>(sent);
  }
  if (to_client_sent_ == to_client_.size() && stage_ == Stage::Relaying) {
    if (server_eof_) shut_client();
    if (!channel_closed_) channel_->pause_reading(false);
  }
  update_watch();
  finish_if_done();
}

void Relay::shut_client() {
  if (client_shut_) return;
  ::shutdown(client_.get(), SHUT_WR);
  client_shut_ = true;
}

void Relay::update_watch() {
  if (stage_ == Stage::Ended) return;
  short wanted = 0;
  // The client's input is read while the channel takes it, and also once it
  // is dropped: a socket closed with input unread resets the connection, and
  // the client would lose what is still on its way to it.
  if (stage_ == Stage::Handshake || (stage_ == Stage::Relaying && !client_eof_ && channel_->queued_bytes() == 0)) {
    wanted |= POLLIN;
  }
  if (to_client_sent_ < to_client_.size()) wanted |= POLLOUT;
  if (wanted != watched_) {
    loop_.set_fd_events(watch_, wanted);
    watched_ = wanted;
  }
}

// ---- the end ----

void Relay::finish_if_done() {
  // Once the channel has closed (the server's close, or the session's end)
  // and the client has every byte that came before, its end of data follows.
  if (stage_ != Stage::Relaying || !channel_closed_ || to_client_sent_ < to_client_.size()) return;
  shut_client();
  // The socket closes when the client's data has ended too: closed with
  // input unread, it would reset the connection, and the client could lose
  // the last bytes still on their way to it. Until then its input is dropped.
  if (client_eof_) end();
}

void Relay::fail(const Error& error) {
  if (stage_ == Stage::Ended) return;
  log_failure(owner_.events(), target_.forward_id, error);
  end();
}

void Relay::end() {
  if (stage_ == Stage::Ended) return;
  stage_ = Stage::Ended;
  if (watch_ != 0) loop_.unwatch_fd(watch_);
  watch_ = 0;
  if (channel_ != nullptr) loop_.release_channel(channel_);
  channel_ = nullptr;
  client_.reset();
  owner_.relay_ended(id_);
}

}  // namespace vlm::forward
