// The listening socket of a forward.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.hpp"
#include "platform/unique_fd.hpp"

namespace vlm::forward {

struct BoundListener {
  platform::UniqueFd fd;  // listening, non-blocking, close-on-exec, SO_REUSEADDR
  uint16_t port = 0;      // the port actually bound
};

// Resolves `address` (an IP literal is taken as it is; a name goes to the
// system's resolver, which may block) and binds the first resolved address
// that accepts `port`, then listens. Failures carry the context
// "bind {address}:{port}" over the resolver's message, "could not resolve
// to any address", or the last bind error; a failure to read the bound
// port is the system's message alone.
Result<BoundListener> bind_listener(const std::string& address, uint16_t port);

}  // namespace vlm::forward
