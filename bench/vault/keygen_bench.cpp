// generate_key per kind through the real dispatcher (answer awaited, as the
// page awaits it), beside OpenSSH's ssh-keygen making the same kind of key
// (Ed25519, ECDSA P-256, RSA 4096) into a file, in the same run. Medians of
// 10 rounds; RSA's figures spread widely (a prime search), so the range is
// printed as well.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "core/dispatcher.hpp"
#include "support/bench_support.hpp"
#include "support/no_events.hpp"
#include "support/sshd_fixture.hpp"
#include "support/temp_home.hpp"

namespace {
using namespace vlm;
using vlm::bench::Clock;
using vlm::bench::median;
using vlm::bench::require;
using vlm::bench::seconds_since;
using vlm::test::NoEvents;

constexpr int kRounds = 10;

struct Kind {
  const char* name;                       // generate_key's kind
  std::vector<std::string> keygen_flags;  // ssh-keygen's for the same key
};

std::string range(const std::vector<double>& samples) {
  const auto [low, high] = std::minmax_element(samples.begin(), samples.end());
  char text[64];
  std::snprintf(text, sizeof text, "%.1f-%.1f", *low, *high);
  return text;
}

}  // namespace

int main() {
  test::TempHome home;
  AppState state(home.app_config_dir());
  NoEvents events;
  Dispatcher dispatcher(state, events);

  const auto generate_ms = [&](const char* kind) {
    std::promise<Reply> answered;
    const auto start = Clock::now();
    dispatcher.dispatch("generate_key", {{"kind", kind}, {"comment", "bench"}},
                        [&](Reply reply) { answered.set_value(std::move(reply)); });
    const Reply reply = answered.get_future().get();
    const double ms = seconds_since(start) * 1e3;
    require(reply.ok, std::string("generate_key ") + kind + ": " + reply.text);
    return ms;
  };
  const std::filesystem::path key_file = home.root() / "id_bench";
  const auto ssh_keygen_ms = [&](const Kind& kind) {
    std::filesystem::remove(key_file);
    std::filesystem::remove(key_file.string() + ".pub");
    std::vector<std::string> argv{"/usr/bin/ssh-keygen", "-q", "-N", "", "-C", "bench", "-f", key_file.string()};
    argv.insert(argv.end(), kind.keygen_flags.begin(), kind.keygen_flags.end());
    const auto start = Clock::now();
    const test::ProgramResult run = test::run_program(argv);
    const double ms = seconds_since(start) * 1e3;
    require(run.status == 0, std::string("ssh-keygen ") + kind.name);
    return ms;
  };

  const Kind kinds[] = {
      {"ed25519", {"-t", "ed25519"}},
      {"ecdsa", {"-t", "ecdsa", "-b", "256"}},
      {"rsa", {"-t", "rsa", "-b", "4096"}},
  };
  std::printf("generate_key through the dispatcher beside ssh-keygen (a new process writing the key file), "
              "medians of %d rounds, ms\n",
              kRounds);
  for (const Kind& kind : kinds) {
    std::vector<double> ours, theirs;
    for (int round = 0; round < kRounds; ++round) {
      ours.push_back(generate_ms(kind.name));
      theirs.push_back(ssh_keygen_ms(kind));
    }
    std::printf("%-8s ours %8.1f ms (range %s)   ssh-keygen %8.1f ms (range %s)\n", kind.name, median(ours),
                range(ours).c_str(), median(theirs), range(theirs).c_str());
  }
  return 0;
}
