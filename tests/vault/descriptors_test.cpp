// Out of file descriptors (a thousand idle forward clients under a desktop's
// 1,024 limit): the vault's files are not damaged and are not called so.
// Each test runs in a process of its own, so the lowered limit stays there.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

#include "vault_fixture.hpp"

namespace vlm::test {
namespace {
using nlohmann::json;

// Lowers the soft descriptor limit and opens descriptors until none is left;
// gives both back when it goes.
class DescriptorsUsedUp {
 public:
  DescriptorsUsedUp() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    struct rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = ::dup(STDERR_FILENO)) >= 0;) held_.push_back(fd);
  }
  ~DescriptorsUsedUp() {
    for (int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  struct rlimit saved_{};
  std::vector<int> held_;
};

TEST(Descriptors, RunningOutIsNotCalledDamage) {
  VaultFixture f;
  ASSERT_TRUE(f.call("save_host", {{"item", {{"id", "h"}}}}).ok);
  const json known = {{"host", "h"}, {"port", 22}, {"keyType", "t"}, {"key", "k"}, {"fingerprint", ""}};
  ASSERT_TRUE(f.call("knownhost_add", {{"item", known}}).ok);
  const std::string vault_before = read_text(f.vault_path());
  const std::string known_before = read_text(f.known_hosts_path());
  const std::string cause = ": out of file descriptors: Too many open files (os error 24)";
  const std::string vault_error = "cannot open the vault file " + f.vault_path().string() + cause;
  const std::string known_error = "cannot open the known-hosts file " + f.known_hosts_path().string() + cause;
  {
    DescriptorsUsedUp used_up;
    EXPECT_EQ(f.call("get_vault").text, vault_error);
    EXPECT_EQ(f.call("save_host", {{"item", {{"id", "h2"}}}}).text, vault_error);
    EXPECT_EQ(f.call("list_known_hosts").text, known_error);
    EXPECT_EQ(f.call("forget_known_host", {{"host", "h"}, {"port", 22}, {"keyType", "t"}}).text, known_error);
  }
  EXPECT_EQ(read_text(f.vault_path()), vault_before);
  EXPECT_EQ(read_text(f.known_hosts_path()), known_before);
  EXPECT_TRUE(f.call("save_host", {{"item", {{"id", "h2"}}}}).ok);
}

}  // namespace
}  // namespace vlm::test
