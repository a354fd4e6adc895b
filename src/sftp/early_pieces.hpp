// The pieces of a download that arrive past a gap (a server may answer
// reads in any order), held until the bytes before them have come and then
// taken in file order.
//
// A piece is kept as it came: its buffer is never copied into another, nor
// another into it, so a server that answers a window of reads last first
// costs one move per piece. Only a small piece (under Handoff::kJoinBelow
// bytes) is appended to the piece just before it while that one holds under
// Handoff::kJoinLimit: a server that cuts its answers into single bytes
// sends the pieces of one read in order, so they make one piece, not one
// each.
//
// Loop thread only, as the download it serves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace vlm::sftp {

class EarlyPieces {
 public:
  // Keeps `data`, the bytes from `offset` on; pieces never overlap.
  void keep(uint64_t offset, std::string data);
  // Takes out the piece that starts at `offset`, if one does.
  std::optional<std::string> take(uint64_t offset);
  void clear();

  size_t bytes() const { return bytes_; }
  size_t pieces() const { return pieces_.size(); }

 private:
  std::map<uint64_t, std::string> pieces_;  // by offset
  size_t bytes_ = 0;
};

}  // namespace vlm::sftp
