#include "forward/listener.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "common/os_error.hpp"

namespace vlm::forward {
namespace {

// Connections taken per wake-up before the loop serves others.
constexpr int kAcceptsPerWake = 64;

}  // namespace

AcceptFailure classify_accept_failure(int errno_value) {
  switch (errno_value) {
    // accept(2): pending network errors of the new connection, and the
    // interrupted or aborted ones.
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    // Out of descriptors or memory: others may free some.
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptFailure::Retry;
    default:
      return AcceptFailure::Fatal;
  }
}

Listener::Listener(ConnForwards& owner, ForwardTarget target, platform::UniqueFd fd)
    : owner_(owner), target_(std::move(target)), fd_(std::move(fd)) {
  watch_ = owner_.loop().watch_fd(fd_.get(), POLLIN, [this](short) { accept_ready(); });
}

Listener::~Listener() { close(); }

void Listener::accept_ready() {
  for (int accepted = 0; accepted < kAcceptsPerWake && fd_; ++accepted) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    const int client = ::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client >= 0) {
      failing_ = false;
      const int on = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      owner_.relay(target_, platform::UniqueFd(client), endpoint_of(address));
      continue;
    }
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) return;  // nobody waiting
    if (classify_accept_failure(error) == AcceptFailure::Fatal) return close();
    if (!failing_) {
      failing_ = true;
      log_failure(owner_.events(), target_.forward_id, os_error(error).context("accept"));
    }
    // The connection (or the lack of descriptors) is still there: wait a
    // moment before the level-triggered watch sees it again.
    ssh::ConnLoop& loop = owner_.loop();
    loop.set_fd_events(watch_, 0);
    retry_ = loop.add_timer(ssh::ConnLoop::Clock::now() + kRetryDelay, [this] {
      retry_.reset();
      owner_.loop().set_fd_events(watch_, POLLIN);
    });
    return;
  }
}

void Listener::close() {
  if (!fd_) return;
  ssh::ConnLoop& loop = owner_.loop();
  loop.unwatch_fd(watch_);
  if (retry_) loop.cancel_timer(*retry_);
  retry_.reset();
  fd_.reset();
}

}  // namespace vlm::forward
