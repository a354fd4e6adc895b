// The pieces a download holds past a gap: kept as they came, taken in order.
#include "sftp/early_pieces.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vlm::sftp {
namespace {

// A server that answers a window of reads last first: every piece comes out
// as the very buffer it came in (nothing copied), in file order. Pieces
// used to be joined to the run after them, which copied that run again for
// each new piece: some 120 times the data of a window.
TEST(EarlyPieces, PiecesAnsweredLastFirstAreTakenInOrderUncopied) {
  constexpr uint64_t kPiece = 8192;
  EarlyPieces early;
  std::vector<const char*> buffers(256);
  for (uint64_t i = 255; i >= 1; --i) {
    std::string piece(kPiece, static_cast<char>('a' + i % 26));
    buffers[i] = piece.data();
    early.keep(i * kPiece, std::move(piece));
  }
  ASSERT_EQ(early.pieces(), 255u);
  EXPECT_EQ(early.bytes(), 255 * kPiece);
  EXPECT_FALSE(early.take(0));  // the gap
  for (uint64_t i = 1; i <= 255; ++i) {
    auto piece = early.take(i * kPiece);
    ASSERT_TRUE(piece) << i;
    EXPECT_EQ(piece->data(), buffers[i]) << i;
    EXPECT_TRUE(*piece == std::string(kPiece, static_cast<char>('a' + i % 26))) << i;
  }
  EXPECT_EQ(early.pieces(), 0u);
  EXPECT_EQ(early.bytes(), 0u);
}

// A server that cuts its answers into single bytes sends one read's bytes in
// order: they make one piece (up to the joining limit), not one each.
TEST(EarlyPieces, SmallPiecesInOrderJoinThePieceBeforeThem) {
  EarlyPieces early;
  std::string expected;
  for (uint64_t offset = 100; offset < 100 + 40'000; ++offset) {
    const std::string byte(1, static_cast<char>(offset * 7));
    expected += byte;
    early.keep(offset, byte);
  }
  ASSERT_EQ(early.pieces(), 1u);
  EXPECT_TRUE(early.take(100) == expected);

  // A small piece never joins the piece after it (that would copy it), nor
  // does a large one join the piece before it.
  early.keep(10'000, std::string(20'000, 'L'));
  early.keep(9'990, std::string(10, 's'));
  early.keep(30'000, std::string(8'192, 'M'));
  ASSERT_EQ(early.pieces(), 3u);
  EXPECT_TRUE(early.take(9'990) == std::string(10, 's'));
  EXPECT_TRUE(early.take(10'000) == std::string(20'000, 'L'));
  EXPECT_TRUE(early.take(30'000) == std::string(8'192, 'M'));
}

}  // namespace
}  // namespace vlm::sftp
