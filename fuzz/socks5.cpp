// The SOCKS5 handshake: fed the same client bytes whole field by whole
// field, and in pieces of any size (the cut drawn from the input's first
// four bytes), it answers the same: the same replies, failure, destination
// and bytes taken. A failure is one of its texts.
#include <algorithm>

#include "forward/socks5.hpp"
#include "fuzz_support.hpp"

using namespace vlm;

namespace {

struct Outcome {
  std::string replies;
  std::string failure;
  bool done = false;
  std::string host;
  uint16_t port = 0;
  size_t taken = 0;

  bool operator==(const Outcome&) const = default;
};

// Feeds `bytes` in pieces of at most `piece(n)` bytes, never more than the
// handshake wants.
template <class Piece>
Outcome run(std::string_view bytes, Piece piece) {
  forward::Socks5Handshake handshake;
  Outcome outcome;
  while (handshake.wanted() > 0 && !bytes.empty()) {
    const size_t size = std::min<size_t>({piece(), handshake.wanted(), bytes.size()});
    const forward::Socks5Handshake::Step step = handshake.feed(bytes.substr(0, size));
    bytes.remove_prefix(size);
    outcome.taken += size;
    outcome.replies += step.reply;
    if (step.failure) {
      outcome.failure = err(*step.failure);
      fuzz::check(handshake.wanted() == 0, "a failed handshake wants nothing more");
      break;
    }
    if (step.done) {
      outcome.done = true;
      outcome.host = handshake.host();
      outcome.port = handshake.port();
      fuzz::check(handshake.wanted() == 0, "a finished handshake wants nothing more");
      break;
    }
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes = fuzz::as_text(data, size);
  uint32_t state = fuzz::take_u32(bytes) | 1;
  const Outcome whole = run(bytes, [] { return SIZE_MAX; });
  const Outcome pieces = run(bytes, [&state] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return size_t{1} + state % 5;
  });
  fuzz::check(whole == pieces, "the outcome does not depend on how the bytes were cut");
  if (!whole.failure.empty()) {
    fuzz::check(whole.failure == "SOCKS5: client requires auth" || whole.failure == "SOCKS5: bad domain" ||
                    fuzz::starts_with_one_of(whole.failure,
                                             {"not SOCKS5 (ver ", "SOCKS5: unsupported command ", "SOCKS5: bad atyp "}),
                "a failure is one of the handshake's texts: " + whole.failure);
  }
  if (whole.done) fuzz::check(whole.host.size() <= 255, "a host name of at most 255 bytes");
  return 0;
}
