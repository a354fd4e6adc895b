// The program that updates install in the restart test. It notes how it was
// started, then ends: the file {VLM_MARKER_DIR}/started-{pid} holds, one per
// line, its executable's path, the state of the process whose id stands in
// {VLM_MARKER_DIR}/old.pid ("gone", or its state letter: Z once ended), and
// the monotonic clock at its start in nanoseconds.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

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
  const std::string old_state = name_end == std::string::npos ? "gone" : stat.substr(name_end + 2, 1);

  char exe[4096];
  const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe);
  if (length <= 0) return 1;

  const std::string file = std::string(dir) + "/started-" + std::to_string(getpid());
  std::ofstream(file + ".tmp") << std::string(exe, static_cast<size_t>(length)) << '\n'
                               << old_state << '\n'
                               << start.tv_sec * 1'000'000'000LL + start.tv_nsec << '\n';
  return std::rename((file + ".tmp").c_str(), file.c_str()) == 0 ? 0 : 1;
}
