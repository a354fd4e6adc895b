// The SOCKS5 handshake field by field, and which accept failures are
// retried.
#include <gtest/gtest.h>

#include <cerrno>

#include "forward/listener.hpp"
#include "forward/socks5.hpp"

namespace vlm::forward {
namespace {

// One record per run, so each table case checks every field at once.
struct Outcome {
  std::string replies;  // every reply sent, in order
  std::string failure;  // err() of the failure, or ""
  std::string host;
  int port = -1;        // -1: not done
  // For example, the IPv4 case leaves its trailing "GET /" here as 5.
  size_t unread = 0;    // input bytes the handshake did not take
};

// Feeds `input` the way the relay reads it: exactly wanted() bytes a time.
Outcome run(std::string_view input) {
  Socks5Handshake handshake;
  Outcome outcome;
  // Stops when the handshake wants nothing more, or when the input is shorter than the next field
  // it asks for.
  while (handshake.wanted() > 0 && handshake.wanted() <= input.size()) {
    const size_t wanted = handshake.wanted();
    auto step = handshake.feed(input.substr(0, wanted));
    input.remove_prefix(wanted);
    outcome.replies += step.reply;
    // After a failure, nothing more is fed, so `unread` counts the bytes behind the failing field.
    if (step.failure) {
      outcome.failure = err(*step.failure);
      break;
    }
    if (step.done) {
      outcome.host = handshake.host();
      outcome.port = handshake.port();
      break;
    }
  }
  outcome.unread = input.size();
  return outcome;
}

// Takes ints so that values such as 0xFF can be written directly.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int value : values) out.push_back(static_cast<char>(value));
  return out;
}

TEST(Socks5Handshake, RequestsAndFailures) {
  const std::string greeting = bytes({5, 1, 0});
  const std::string ok = bytes({5, 0});
  struct Case {
    const char* name;
    std::string input;
    Outcome expected;
  };
  // Expected order is replies, failure, host, port, unread. In BIND, the failure comes at the
  // 4-byte request header, leaving the 6 address and port bytes unread. For "host name not UTF-8",
  // it comes after the 2-byte name, leaving the 2 port bytes.
  const std::vector<Case> cases = {
      {"IPv4, then the client's first bytes", greeting + bytes({5, 1, 0, 1, 127, 0, 0, 1, 0x1F, 0x90}) + "GET /",
       {ok, "", "127.0.0.1", 8080, 5}},
      {"several methods, no authentication among them", bytes({5, 3, 2, 1, 0, 5, 1, 0, 1, 10, 0, 0, 9, 0, 22}),
       {ok, "", "10.0.0.9", 22, 0}},
      {"host name as received", greeting + bytes({5, 1, 0, 3, 11}) + "example.org" + bytes({1, 187}),
       {ok, "", "example.org", 443, 0}},
      {"empty host name", greeting + bytes({5, 1, 0, 3, 0, 0, 80}), {ok, "", "", 80, 0}},
      {"UTF-8 host name", greeting + bytes({5, 1, 0, 3, 7}) + "b\xC3\xBC" "cher" + bytes({0, 80}),
       {ok, "", "b\xC3\xBC" "cher", 80, 0}},
      {"IPv6 in RFC 5952 text",
       greeting + bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 80}),
       {ok, "", "2001:db8::1:0:0:1", 80, 0}},
      {"reserved byte ignored", greeting + bytes({5, 1, 0x7F, 1, 1, 2, 3, 4, 0, 1}), {ok, "", "1.2.3.4", 1, 0}},
      {"SOCKS4", bytes({4, 1, 0, 80, 127, 0, 0, 1, 0}), {"", "not SOCKS5 (ver 4)", "", -1, 8}},
      {"only username/password offered", bytes({5, 1, 2}), {bytes({5, 0xFF}), "SOCKS5: client requires auth", "", -1, 0}},
      {"no methods at all", bytes({5, 0}), {bytes({5, 0xFF}), "SOCKS5: client requires auth", "", -1, 0}},
      {"BIND", greeting + bytes({5, 2, 0, 1, 127, 0, 0, 1, 0, 80}), {ok, "SOCKS5: unsupported command 2", "", -1, 6}},
      {"UDP ASSOCIATE", greeting + bytes({5, 3, 0, 1}), {ok, "SOCKS5: unsupported command 3", "", -1, 0}},
      {"request of version 4", greeting + bytes({4, 1, 0, 1}), {ok, "SOCKS5: unsupported command 1", "", -1, 0}},
      {"address type 5", greeting + bytes({5, 1, 0, 5, 0, 0}), {ok, "SOCKS5: bad atyp 5", "", -1, 2}},
      {"host name not UTF-8", greeting + bytes({5, 1, 0, 3, 2, 0xFF, 0xFE, 0, 80}), {ok, "SOCKS5: bad domain", "", -1, 2}},
      // The channel open would read it up to the NUL: 127.0.0.1.
      {"host name with a NUL", greeting + bytes({5, 1, 0, 3, 11}) + std::string("127.0.0.1\0x", 11) + bytes({0, 80}),
       {ok, "SOCKS5: bad domain", "", -1, 2}},
  };
  for (const auto& c : cases) {
    // Names the case in any failure message from the loop.
    SCOPED_TRACE(c.name);
    const Outcome got = run(c.input);
    EXPECT_EQ(got.replies, c.expected.replies);
    EXPECT_EQ(got.failure, c.expected.failure);
    EXPECT_EQ(got.host, c.expected.host);
    EXPECT_EQ(got.port, c.expected.port);
    EXPECT_EQ(got.unread, c.expected.unread);
  }
}

TEST(Socks5Handshake, AsksForOneFieldAtATime) {
  Socks5Handshake handshake;
  std::vector<size_t> asked;
  const std::string input = bytes({5, 2, 0, 2, 5, 1, 0, 3, 3}) + "abc" + bytes({0, 7});
  std::string_view rest = input;
  while (handshake.wanted() > 0) {
    asked.push_back(handshake.wanted());
    const auto step = handshake.feed(rest.substr(0, handshake.wanted()));
    // Uses the recorded size, because wanted() has already moved on to the next field.
    rest.remove_prefix(asked.back());
    ASSERT_FALSE(step.failure);
  }
  // Version 1, method count 1, the 2 methods, request header 4, name length 1, the 3 name bytes,
  // then port 2.
  EXPECT_EQ(asked, (std::vector<size_t>{1, 1, 2, 4, 1, 3, 2}));
  EXPECT_EQ(handshake.host(), "abc");
  EXPECT_EQ(handshake.port(), 7);
}

TEST(AcceptFailures, TransientOnesAndRunningOutAreRetriedOthersEndTheListener) {
  // Transient network errors and running out of descriptors or memory are retried; errors that
  // point at the listener itself end it.
  for (const int retried : {ECONNABORTED, EINTR, EAGAIN, ENETDOWN, EPROTO, ENOPROTOOPT, EHOSTDOWN, ENONET,
                            EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH, EMFILE, ENFILE, ENOBUFS, ENOMEM}) {
    EXPECT_EQ(classify_accept_failure(retried), AcceptFailure::Retry) << retried;
  }
  for (const int fatal : {EBADF, EINVAL, ENOTSOCK, EFAULT, EPERM}) {
    EXPECT_EQ(classify_accept_failure(fatal), AcceptFailure::Fatal) << fatal;
  }
}

}  // namespace
}  // namespace vlm::forward
