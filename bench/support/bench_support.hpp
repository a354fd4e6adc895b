// What every benchmark program needs: failing loudly, timing, medians, and a
// host process that trusts the test sshd.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/dispatcher.hpp"

namespace vlm::test {
class HeadlessClient;
class Sshd;
}  // namespace vlm::test

namespace vlm::bench {

using Clock = std::chrono::steady_clock;

// Ends the program with "{program}: {what} failed" when `ok` is false: a
// benchmark that cannot do its work has no figure to print.
void require(bool ok, const std::string& what);

double seconds_since(Clock::time_point start);

// CPU seconds (user + system, all threads) a process has used so far; 0
// when it is gone.
double cpu_seconds(pid_t pid);

// The middle sample (the upper one of an even count).
double median(std::vector<double> samples);

// The JSON text of an object of `keys` members, {"k0000000":0,"k0000001":1,...}:
// what a careless edit or another program may leave in a file we read.
std::string wide_object(size_t keys);

// Dispatches `name` and waits for its answer, however the command runs
// (inline, on the pool or on a queue).
Reply answer_of(Dispatcher& dispatcher, std::string_view name, Json args);

// Makes the host behind `client` trust the sshd's host key under `port` and
// hold the sshd's client key as the identity "bench-key"; answers the host
// record ("bench") that connects with it.
nlohmann::json trust_sshd(test::HeadlessClient& client, const test::Sshd& sshd, uint16_t port);

// Connects `host` (a host record) and answers the connection's id.
std::string connect(test::HeadlessClient& client, const nlohmann::json& host);

}  // namespace vlm::bench
