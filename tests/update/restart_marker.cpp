// The program that updates install in the restart test. It notes how it was
// started, then ends: the file {VLM_MARKER_DIR}/started-{pid} holds, one per
// line, its executable's path, the state of the process whose id stands in
// {VLM_MARKER_DIR}/old.pid ("gone", or its state letter: Z once ended;
// "exiting" when the kernel is still taking it down but its descriptors are
// closed already, as they are once the waiter's pipe ends), and the
// monotonic clock at its start in nanoseconds.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace {

// A process in its exit path may show any state (D while its memory is
// unmapped) after it closed its descriptors; nothing of it runs after that.
bool descriptors_closed(const std::string& pid) {
  std::error_code error;
  std::filesystem::directory_iterator fds("/proc/" + pid + "/fd", error);
  return error || fds == std::filesystem::directory_iterator();
}

}  // namespace

int main() {
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  const char* dir = std::getenv("VLM_MARKER_DIR");
  if (dir == nullptr) return 1;

  std::string old_pid;
  std::ifstream(std::string(dir) + "/old.pid") >> old_pid;
  std::string stat;
  std::getline(std::ifstream("/proc/" + old_pid + "/stat"), stat);
  const auto name_end = stat.rfind(") ");
  std::string old_state = name_end == std::string::npos ? "gone" : stat.substr(name_end + 2, 1);
  if (old_state != "Z" && old_state != "X" && old_state != "gone" && descriptors_closed(old_pid)) old_state = "exiting";

  char exe[4096];
  const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe);
  if (length <= 0) return 1;

  const std::string file = std::string(dir) + "/started-" + std::to_string(getpid());
  std::ofstream(file + ".tmp") << std::string(exe, static_cast<size_t>(length)) << '\n'
                               << old_state << '\n'
                               << start.tv_sec * 1'000'000'000LL + start.tv_nsec << '\n';
  return std::rename((file + ".tmp").c_str(), file.c_str()) == 0 ? 0 : 1;
}
