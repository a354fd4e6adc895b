// One forward's listening socket on the connection's loop: accepts client
// connections one after the other and hands each to a relay at once,
// without waiting for it.
//
// A failed accept that the system documents as transient (ECONNABORTED,
// EINTR, ENETDOWN, EPROTO, ENOPROTOOPT, EHOSTDOWN, ENONET, EHOSTUNREACH,
// EOPNOTSUPP, ENETUNREACH) or a lack of descriptors or memory (EMFILE,
// ENFILE, ENOBUFS, ENOMEM) pauses accepting for kRetryDelay and tries again;
// the first failure of a run is logged ("forward {id}: accept: {cause}",
// level "error"), later ones of the same run are not. Any other failure ends
// the listener quietly: the forward stays listed until it is stopped.
// EAGAIN only means that no connection is waiting.
#pragma once

#include <chrono>
#include <optional>

#include "forward/conn_forwards.hpp"

namespace vlm::forward {

enum class AcceptFailure { Retry, Fatal };
AcceptFailure classify_accept_failure(int errno_value);

class Listener {
 public:
  static constexpr std::chrono::milliseconds kRetryDelay{100};

  Listener(ConnForwards& owner, ForwardTarget target, platform::UniqueFd fd);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

 private:
  void accept_ready();
  void close();

  ConnForwards& owner_;
  ForwardTarget target_;
  platform::UniqueFd fd_;
  ssh::ConnLoop::WatchId watch_ = 0;
  std::optional<ssh::ConnLoop::TimerId> retry_;
  bool failing_ = false;  // the current run of failures has been logged
};

}  // namespace vlm::forward
