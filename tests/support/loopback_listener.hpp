// A TCP listener on 127.0.0.1 at a free port, for tests of what a connect
// meets there: until someone accepts, the system completes up to `backlog`
// connections and nothing is said on them (a server that never answers);
// closing the listener resets the connections still waiting.
#pragma once

#include <cstdint>
#include <utility>

namespace vlm::test {

// The listening descriptor and its port.
std::pair<int, uint16_t> loopback_listener(int backlog = 4);

}  // namespace vlm::test
