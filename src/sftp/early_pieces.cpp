/*
 * Keeps out-of-order pieces in a map keyed by offset, with a running byte total; keep may append a
 * small piece to the piece it directly continues, and take removes only a piece that starts at
 * exactly the given offset.
 */
#include "sftp/early_pieces.hpp"

#include <iterator>

#include "sftp/handoff.hpp"

namespace vlm::sftp {

void EarlyPieces::keep(uint64_t offset, std::string data) {
  bytes_ += data.size();
  const auto next = pieces_.lower_bound(offset);
  if (data.size() < Handoff::kJoinBelow && next != pieces_.begin()) {
    const auto before = std::prev(next);
    // A join needs the earlier piece to end exactly at `offset`: a 10-byte piece at 100 absorbs
    // one at 110, not one at 111.
    if (before->first + before->second.size() == offset && before->second.size() < Handoff::kJoinLimit) {
      before->second.append(data);
      return;
    }
  }
  pieces_.emplace_hint(next, offset, std::move(data));
}

std::optional<std::string> EarlyPieces::take(uint64_t offset) {
  const auto found = pieces_.find(offset);
  if (found == pieces_.end()) return std::nullopt;
  std::string data = std::move(found->second);
  pieces_.erase(found);
  bytes_ -= data.size();
  return data;
}

void EarlyPieces::clear() {
  pieces_.clear();
  bytes_ = 0;
}

}  // namespace vlm::sftp
