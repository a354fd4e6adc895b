/*
 * Holds the shared benchmark helpers. Failed checks end the program, wall time comes from the
 * steady clock, and CPU time comes from /proc. A dispatched command's callback is turned into a
 * blocking call through a promise. The test sshd is registered with a host process: its host key
 * becomes a known host and its client key a saved identity, and the host record built from both is
 * what connect later takes.
 */
#include "support/bench_support.hpp"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>

#include "support/headless_client.hpp"
#include "support/sshd_fixture.hpp"

namespace vlm::bench {

void require(bool ok, const std::string& what) {
  if (ok) return;
  // program_invocation_short_name is the GNU name of the running binary, so each benchmark reports
  // under its own name before exiting with status 1.
  std::fprintf(stderr, "%s: %s failed\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The process name sits in parentheses and may itself hold spaces or ')', so the last ')' marks
  // its end; the fields after ") " start at the state. An empty or missing file has no ')' and
  // gives 0.
  const size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) return 0;
  std::istringstream fields(text.substr(name_end + 2));
  std::string skip;
  // After these eleven fields come utime and stime, the 14th and 15th fields, in clock ticks; for
  // example 250 ticks at 100 ticks per second is 2.5 s.
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0;
  double stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  // The samples are sorted by value, not kept in arrival order; for example [4, 1, 3, 2] sorts to
  // [1, 2, 3, 4], and index 4 / 2 = 2 gives 3.
  return samples[samples.size() / 2];
}

Reply answer_of(Dispatcher& dispatcher, std::string_view name, Json args) {
  std::promise<Reply> answer;
  // The callback fills the promise and get() blocks until it has run, so `answer`, captured by
  // reference, outlives every use the callback makes of it.
  dispatcher.dispatch(name, std::move(args), [&](Reply reply) { answer.set_value(std::move(reply)); });
  return answer.get_future().get();
}

std::string wide_object(size_t keys) {
  std::string text = "{";
  for (size_t i = 0; i < keys; ++i) {
    char member[64];
    // The zero padding to seven digits keeps the keys one width; for example i = 12 gives
    // `,"k0000012":12`, well within the 64-byte buffer.
    std::snprintf(member, sizeof member, "%s\"k%07zu\":%zu", i == 0 ? "" : ",", i, i);
    text += member;
  }
  return text + "}";
}

nlohmann::json trust_sshd(test::HeadlessClient& client, const test::Sshd& sshd, uint16_t port) {
  const nlohmann::json known = {{"host", sshd.host()}, {"port", port}, {"keyType", "ssh-ed25519"},
                                {"key", sshd.host_key()}, {"fingerprint", sshd.host_key_fingerprint()}};
  require(client.call("knownhost_add", {{"item", known}}).ok, "knownhost_add");
  const nlohmann::json identity = {{"id", "bench-key"}, {"label", "bench"}, {"privateKey", sshd.client_private_key()}};
  require(client.call("save_identity", {{"item", identity}}).ok, "save_identity");
  // The record's identityId names the "bench-key" identity saved just above, so connecting with it
  // authenticates with the sshd's client key.
  return {{"id", "bench"},         {"label", "bench"},        {"hostname", sshd.host()},
          {"port", port},          {"username", sshd.user()}, {"authKind", "identity"},
          {"identityId", "bench-key"}};
}

std::string connect(test::HeadlessClient& client, const nlohmann::json& host) {
  const auto answer = client.call("ssh_connect", {{"host", host}}, std::chrono::seconds(60));
  require(answer.ok, "ssh_connect: " + answer.error);
  return answer.value;
}

}  // namespace vlm::bench
