// How busy the test server was during a measurement: per process named
// "sshd" or "sftp-server", the CPU seconds used between a ServerLoad's
// construction and `busiest_share`.
//
// A transfer passes through one single-threaded server process (the sshd
// of its connection, for SFTP also its sftp-server). When that process was
// on a CPU for nearly the whole transfer, the server set the transfer's
// speed, and no client could have been faster against it: a ratio beside
// another client is then the server's speed in each run, not the client's.
#pragma once

#include <sys/types.h>

#include <map>

namespace vlm::bench {

class ServerLoad {
 public:
  ServerLoad();
  // The largest share of `seconds` (the measurement's wall time) that one
  // server process spent on a CPU: 0.97 for 97 %. A process that started
  // meanwhile counts whole; one that ended meanwhile is not seen.
  double busiest_share(double seconds) const;

 private:
  std::map<pid_t, double> cpu_at_start_;
};

}  // namespace vlm::bench
