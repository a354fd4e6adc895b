/*
 * Checks how error labels nest into one text, how Result carries a value or a labelled error, and
 * how system errors render.
 */
#include "common/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "common/os_error.hpp"

namespace vlm {
namespace {

Status open_channel() { return Error("connection refused"); }
Status start_shell() { return open_channel().context("channel open"); }

TEST(Err, JoinsLabelsOutermostFirst) {
  EXPECT_EQ(err(Error("plain cause")), "plain cause");
  EXPECT_EQ(err(start_shell().error()), "channel open: connection refused");
  Error nested("EOF");
  nested.context("read_dir /tmp").context("sftp_list");
  EXPECT_EQ(err(nested), "sftp_list: read_dir /tmp: EOF");
  // An empty cause still keeps the separator after its label.
  EXPECT_EQ(err(Error("").context("label")), "label: ");
}

TEST(Err, ResultCarriesValueOrLabelledError) {
  Result<int> good = 7;
  // The context on a good result is dropped and the value comes through.
  EXPECT_EQ(*std::move(good).context("unused"), 7);
  Result<int> bad = Error("cause");
  EXPECT_EQ(err(std::move(bad).context("step").error()), "step: cause");
}

TEST(OsError, RendersMessageThenCode) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(os_error(ENOENT).os_code(), ENOENT);
  // An error made from text alone has no system code.
  EXPECT_FALSE(Error("x").os_code().has_value());
}

}  // namespace
}  // namespace vlm
