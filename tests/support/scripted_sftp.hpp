// A small SFTP version 3 server for the scripted SSH server
// (scripted_server.hpp), for what OpenSSH's cannot be made to do: answer
// reads short or in reverse order, end a file with an empty answer, leave
// chosen requests unanswered, state no limits, list without end, nest without bottom,
// answer with overlong handles or refusals.
//
// It serves the local file system with paths as given (tests pass paths in
// their temp dir): INIT, OPEN, READ, WRITE, CLOSE, OPENDIR/READDIR, STAT,
// REALPATH (the path unchanged), REMOVE; anything else is answered
// "Operation unsupported".
//
// Threads: `handle` runs on the server's session thread; the counters may be
// read from the test thread at any time.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vlm::test {

struct ScriptedSftpOptions {
  // Offer limits@openssh.com (with these packet, read and write lengths).
  bool offer_limits = false;
  uint64_t limit_packet = 262144;
  uint64_t limit_read = 261120;
  uint64_t limit_write = 261120;
  // Answer each READ with at most this many bytes (0: as much as asked).
  uint32_t short_reads = 0;
  // Answer a READ at the end of a file with no data instead of EOF.
  bool empty_data_at_end = false;
  // Request types (SSH_FXP_* numbers) that are never answered.
  std::set<uint8_t> silent_types;
  // Answer REALPATH with a packet that claims to be 2 GiB long.
  bool oversized_realpath = false;
  // Pad the handle of every file or directory opened to this many bytes
  // (0: short handles).
  size_t handle_bytes = 0;
  // Refuse every OPEN with a status message of this many bytes ('m'); 0: off.
  size_t refusal_message_bytes = 0;
  // A hostile listing: every READDIR answers `endless_listing_batch` files
  // with names of `endless_listing_name_bytes` bytes (unique, made of
  // 'n' and digits), and the end never comes. 0: off.
  uint32_t endless_listing_batch = 0;
  size_t endless_listing_name_bytes = 16;
  // A tree without bottom: any directory opened lists "." , ".." and one
  // subdirectory of this name, whatever the path (nothing is on disk).
  std::string endless_tree_name;
  // Answers to READs are held back until this many are held, then sent
  // last first (and what is held once no request has come for a moment):
  // a server that answers reads in reverse order. 0: off.
  uint32_t reversed_read_batch = 0;
};

class ScriptedSftp {
 public:
  explicit ScriptedSftp(ScriptedSftpOptions options = {}) : options_(std::move(options)) {}
  ~ScriptedSftp();
  ScriptedSftp(const ScriptedSftp&) = delete;
  ScriptedSftp& operator=(const ScriptedSftp&) = delete;

  // One request packet (without its length field) in; the answer packets
  // (with length fields) out, possibly none.
  std::string handle(std::string_view packet);
  // The answers held back (reversed_read_batch), last first; the server
  // sends them when no request has come for a moment.
  std::string take_held();

  // The largest WRITE's data length seen, and how many WRITEs came.
  uint32_t largest_write() const { return largest_write_; }
  uint64_t writes() const { return writes_; }
  uint64_t short_reads_answered() const { return short_reads_answered_; }
  // READDIR requests answered, and the length of the longest path opened
  // as a directory.
  uint64_t readdirs() const { return readdirs_; }
  size_t longest_dir_path() const { return longest_dir_path_; }

 private:
  // A READDIR of a listing of the endless modes.
  std::string hostile_listing(uint32_t id, const std::string& handle);
  // A new handle: a letter for its kind and a number, padded as asked.
  std::string new_handle(char kind);
  // A READ's answer, held back when reads are answered in reverse order.
  std::string read_answer(std::string answer);

  ScriptedSftpOptions options_;
  std::map<std::string, int> files_;  // handle -> fd
  std::map<std::string, void*> dirs_;  // handle -> DIR*
  uint32_t next_handle_ = 0;
  std::atomic<uint32_t> largest_write_{0};
  std::atomic<uint64_t> writes_{0};
  std::atomic<uint64_t> short_reads_answered_{0};
  std::atomic<uint64_t> readdirs_{0};
  std::atomic<size_t> longest_dir_path_{0};
  std::map<std::string, int> listed_;  // handle -> batches sent (endless modes)
  uint64_t endless_names_ = 0;
  std::vector<std::string> held_;  // READ answers not sent yet, in arrival order
};

}  // namespace vlm::test
