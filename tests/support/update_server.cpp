/*
 * Runs the test HTTPS server script as a child process that serves the files under the temporary
 * directory's "root". The constructor reads the script's first JSON line for the port and
 * certificate path. After that, each further line it prints is one request, which take_requests
 * drains. run_program runs a program to its end and returns its trimmed output; ReleaseKey calls
 * the signing script through it.
 */
#include "support/update_server.hpp"

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace vlm::test {
namespace fs = std::filesystem;

UpdateServer::UpdateServer()
    : process_({VLM_PYTHON3, VLM_HTTPS_SERVER_SCRIPT, (dir_.path() / "root").string(), dir_.path().string()}) {
  fs::create_directories(dir_.path() / "root");
  // Python and the certificate take a moment on a busy machine.
  const auto first = process_.read_line(std::chrono::seconds(60));
  if (!first) throw std::runtime_error("the test HTTPS server did not start");
  // parse throws on a line that is not JSON, and at() throws when "port" or "cert" is missing.
  const auto started = nlohmann::json::parse(*first);
  port_ = started.at("port").get<int>();
  cert_ = started.at("cert").get<std::string>();
}

UpdateServer::~UpdateServer() {
  process_.close_stdin();
  // Waits at most five seconds; the exit status is not checked.
  process_.wait(std::chrono::seconds(5));
}

std::string UpdateServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void UpdateServer::put(std::string_view path, std::string_view bytes) {
  // relative_path drops the leading "/", so "/dist/file" lands at root/dist/file instead of
  // replacing the whole base path.
  const fs::path file = dir_.path() / "root" / fs::path(path).relative_path();
  fs::create_directories(file.parent_path());
  write_text(file, std::string(bytes));
}

std::vector<std::string> UpdateServer::take_requests() {
  std::vector<std::string> seen;
  // Each request is reported before it is answered, so what a finished
  // client asked for is there already.
  while (auto line = process_.read_line(std::chrono::milliseconds(20))) seen.push_back(*line);
  return seen;
}

std::string run_program(const std::vector<std::string>& argv) {
  ChildProcess child(argv);
  child.close_stdin();
  std::string out;
  while (auto line = child.read_line(std::chrono::seconds(30))) out += *line + "\n";
  const auto status = child.wait(std::chrono::seconds(30));
  // argv needs at least two elements, since the message reads argv[1].
  if (status != 0) throw std::runtime_error(argv[0] + " " + argv[1] + " failed");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

ReleaseKey::ReleaseKey(const fs::path& dir) : key_(dir / "release-key.pem") {
  run_program({VLM_SIGN_UPDATE, "new-key", key_.string()});
}

std::string ReleaseKey::public_key() const { return run_program({VLM_SIGN_UPDATE, "public-key", key_.string()}); }

std::string ReleaseKey::sign(const std::string& version, const fs::path& file) const {
  return run_program({VLM_SIGN_UPDATE, "sign", key_.string(), version, file.string()});
}

}  // namespace vlm::test
