// The update server of the tests and release signing with throw-away keys.
//
// UpdateServer runs tests/support/https_server.py: HTTPS on 127.0.0.1 at a
// free port with a certificate made for the run, serving the files put into
// it; see that script for the paths that stall, cut, delay or redirect.
// ReleaseKey signs as a release does, through scripts/sign-update with a key
// made for the run. Nothing is kept after either goes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_home.hpp"

namespace vlm::test {

class UpdateServer {
 public:
  // Throws when the server does not start.
  UpdateServer();
  ~UpdateServer();

  int port() const { return port_; }
  // "https://127.0.0.1:{port}{path}"
  std::string url(std::string_view path) const;
  // The server certificate, as a CA file that trusts it.
  const std::filesystem::path& cert() const { return cert_; }

  // Serves `bytes` at `path` ("/dist/file") from now on.
  void put(std::string_view path, std::string_view bytes);

  // The requests received since the last call, "GET /path" each.
  std::vector<std::string> take_requests();

 private:
  TempDir dir_;
  ChildProcess process_;
  int port_ = 0;
  std::filesystem::path cert_;
};

class ReleaseKey {
 public:
  // A new key in `dir`.
  explicit ReleaseKey(const std::filesystem::path& dir);

  // The public half in Base64: the VLM_UPDATE_PUBLIC_KEY setting.
  std::string public_key() const;
  // The Base64 signature of `file` released as `version`.
  std::string sign(const std::string& version, const std::filesystem::path& file) const;

 private:
  std::filesystem::path key_;
};

// The trimmed standard output of a program run to its end; throws when it
// ends with another status than 0.
std::string run_program(const std::vector<std::string>& argv);

}  // namespace vlm::test
