// What the tests' SSH servers run in: a free loopback port, and a private
// mount namespace (`unshare -m --propagation private`, so root only) in
// which temporary copies of /etc/passwd, /etc/shadow and /etc/group add the
// test user ("vlmtest", uid/gid 4242, shell /bin/sh) with a known password.
// Nothing leaks out of the namespace: the host's files are untouched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vlm::test {

constexpr int kTestUid = 4242;
constexpr const char* kTestUser = "vlmtest";

// A new temporary directory named `prefix` and six random characters,
// which the test user may enter and read.
std::filesystem::path make_server_dir(const std::string& prefix);

// A port that is free on 127.0.0.1 (and ::1 when asked) right now.
uint16_t free_port(bool ipv6 = false);

// Writes "passwd", "group" and "shadow" into `dir`: the system's own with
// the test user added, its home at `home` (a path as the server sees it)
// and `password` as its password.
void write_test_user_files(const std::filesystem::path& dir, const std::filesystem::path& home,
                           const std::string& password);

// The shell lines that put the files of write_test_user_files(`dir`) in
// place (for the start of a namespace's script).
std::string mount_test_user_files(const std::string& dir);

// The command that runs the shell script `script` in a private mount
// namespace, with `arg` as its $1; the process dies with the test (SIGKILL
// when the test process ends, even when it crashes).
std::vector<std::string> in_private_namespace(const std::string& script, const std::string& arg);

}  // namespace vlm::test
