// One HTTPS fetch with the body held whole in memory, on libcurl, with the
// meaning of curl's "-fsSL --max-time {limit}":
//  - an HTTP status of 400 or more fails (code 22) and keeps no body;
//  - redirections are followed, each to an https address only: a URL or a
//    redirection to http or any other scheme fails (code 1);
//  - the whole transfer, redirections included, may take `limit` (code 28);
//  - the server's certificate and name are verified, against the system's
//    store or the certificates of `ca_file`;
//  - the body may hold at most `max_mib` MiB: a longer one, announced or
//    not, ends the transfer as it arrives, "the server's answer is larger
//    than {max_mib} MiB", so memory stays bounded whatever the server sends.
// Another failure is "curl exit code: {n}", n being libcurl's code, which is
// also curl's exit status for it (18: the body was cut short; 2: libcurl
// could not be opened, curl_library.hpp).
//
// Threads: any thread; calls share nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "common/error.hpp"

namespace vlm::update {

struct FetchOptions {
  std::chrono::milliseconds limit;
  std::string ca_file;  // empty: the system's store
  size_t max_mib;
};

Result<std::string> http_get(const std::string& url, const FetchOptions& options);

}  // namespace vlm::update
