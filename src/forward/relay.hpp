// One client connection of a forward, relayed over its own "direct-tcpip"
// channel on the connection's loop.
//
// Stages: (SOCKS5 forwards) the handshake, read field by field; then the
// channel is opened to the destination with the client's address and port
// as originator; then bytes are copied both ways until both have ended.
// A SOCKS5 client gets the success reply only once the channel is open; a
// refused open closes its connection without a reply.
//
// Flow control, both ways, with a small fixed amount in flight per relay:
//   client -> channel: one read of at most kReadChunk bytes waits in the
//     channel's queue; the socket is not read while it is there (the peer's
//     window, not us, decides how fast the client may send).
//   channel -> client: what the socket cannot take at once (at most one
//     delivery, LoopChannel::kMaxWindowDelivery) waits here, and the channel
//     is paused meanwhile, so the server's window stops growing.
// An end of data on one side shuts the writing side towards the other (the
// channel's EOF after its queue, the socket's send direction after what
// waits here) and the other direction goes on.
//
// The end. Once the channel has closed (the server closed it, as OpenSSH
// does once both ends of data are through, or the session ended) and every
// byte that came before has been sent to the client, the client's end of
// data follows, and the relay ends normally when the client's data has
// ended too. Bytes for the channel that cannot be delivered (it closed, or
// its session ended, also with a write already queued) are logged once as
// "forward {id}: {error}" and do not end the relay: from then on the
// client's input is read and dropped. Read, not left unread: a socket
// closed with input unread resets the connection, and the client could lose
// the last bytes still on their way to it.
// The relay fails at the first socket error, logging "forward {id}:
// {error}"; failures to open the channel carry the context "open
// direct-tcpip channel", a client that leaves during the handshake "client
// closed the connection". The client's socket closes when the relay ends.
// The connection's stop (ssh_disconnect) ends every relay at once and drops
// what they hold. Loop thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "forward/conn_forwards.hpp"
#include "forward/socks5.hpp"

namespace vlm::forward {

class Relay : public std::enable_shared_from_this<Relay> {
 public:
  static constexpr size_t kReadChunk = 32 * 1024;

  Relay(ConnForwards& owner, uint64_t id, ForwardTarget target, platform::UniqueFd client, Endpoint peer);
  // Releases the channel and closes the socket (also when the loop stops).
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Starts the handshake (SOCKS5) or opens the channel (local forwards).
  void start();

 private:
  enum class Stage { Handshake, Opening, Relaying, Ended };

  void socket_ready(short revents);
  void read_handshake();
  void open_channel(std::string host, uint16_t port);
  bool try_open(const std::string& host, uint16_t port);
  void opened();
  void read_client();
  void flush_to_client();
  // Shuts our send direction towards the client (once): its end of data.
  void shut_client();
  void send_to_client(std::string_view bytes);
  void channel_data(std::string_view bytes);
  void channel_eof();
  void channel_closed();
  void write_failed(const Error& error);
  void update_watch();
  void finish_if_done();
  void fail(const Error& error);
  void end();

  ConnForwards& owner_;
  ssh::ConnLoop& loop_;
  const uint64_t id_;
  const ForwardTarget target_;
  platform::UniqueFd client_;
  const Endpoint peer_;
  ssh::ConnLoop::WatchId watch_ = 0;
  short watched_ = 0;
  Stage stage_ = Stage::Handshake;

  Socks5Handshake socks_;

  ssh::LoopChannel* channel_ = nullptr;
  std::optional<uint64_t> packets_seen_;  // by the last open attempt
  std::string to_client_;      // bytes the socket could not take yet
  size_t to_client_sent_ = 0;
  bool client_eof_ = false;      // the client's data ended (EOF queued on the channel)
  bool server_eof_ = false;      // the server's data ended
  bool client_shut_ = false;     // our send direction towards the client is shut
  bool channel_closed_ = false;  // by the server, or the session ended (on_close)
  bool input_dropped_ = false;   // a write to the channel failed: the client's input is dropped
};

}  // namespace vlm::forward
