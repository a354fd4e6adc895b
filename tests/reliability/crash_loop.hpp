// Kills a process at random moments while it applies numbered changes to one
// file, and checks after every kill that the file holds the state of the last
// acknowledged change or of one being written (changes queued together may
// be written together, so any later change of the burst), never a part.
//
// Before the rounds, one change and one burst are timed and the burst's
// writes counted. Each round sends a burst of changes without waiting and
// kills the process (SIGKILL) after a random delay: every other round
// anywhere in the burst's measured length, the others within the measured
// length of a write (one of the burst's writes), counted from a temporary
// file's appearance, so that many kills land mid-write. It
// then starts a fresh process on the same
// files and asks it which state the file holds. Also checked after every
// kill: the file is 0600 and its directory 0700, and the directory holds only
// the subject's own files, their locks and temporary files (nothing moved
// aside as damaged). At the end, one more change after the temporary files
// have aged must leave none behind.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vlm::test {

// The process under test. Changes are numbered from 1; change n turns state
// n-1 into state n.
class CrashSubject {
 public:
  virtual ~CrashSubject() = default;
  // Starts a fresh process on the same files (the previous one has ended).
  virtual void start() = 0;
  virtual pid_t pid() const = 0;
  // Sends change n without waiting for its answer.
  virtual void send_change(int n) = 0;
  // Waits for the answers to every change sent.
  virtual void await_changes() = 0;
  // After SIGKILL: reaps the process and counts the changes it answered.
  virtual int answered_after_kill() = 0;
  // Reads the file back through the running process: true when it holds
  // exactly state n.
  virtual bool holds(int n) = 0;
  // The file written, and every name its directory may hold.
  virtual std::filesystem::path file() const = 0;
  virtual std::vector<std::string> own_files() const = 0;
};

struct CrashOptions {
  int kills = 40;
  uint64_t seed = 1;
  int burst = 3;  // changes sent per round
};

struct CrashFigures {
  int kills = 0;
  int mid_write = 0;  // kills after which a new temporary file was present
  int old_state = 0;  // the file held the last acknowledged state
  int new_state = 0;  // the file held a state being written
  int torn = 0;
  int most_temps = 0;  // temporary files present at once, at most
  int temps_left = 0;  // after the final change
  double change_ms = 0;
  double write_ms = 0;  // from the temporary file's creation to its rename
  // One burst sent at once and answered whole, before any kill: its length
  // and its writes (fewer than its changes when changes queued together are
  // written together).
  double burst_ms = 0;
  int burst_writes = 0;
  std::vector<std::string> faults;  // what failed, naming the kill

  std::string text() const;
};

// Runs the rounds; stops at the first torn file (the state to compare with
// is then unknown).
CrashFigures run_crash_loop(CrashSubject& subject, const CrashOptions& options);

// The seed for a run: VLM_CRASH_SEED if set, else a random one. The number of
// kills: VLM_CRASH_KILLS if set, else `fallback`.
uint64_t crash_seed();
int crash_kills(int fallback);

}  // namespace vlm::test
