#include "update/http_get.hpp"

#include <algorithm>
#include <memory>
#include <new>

#include "common/c_string.hpp"
#include "update/curl_library.hpp"

namespace vlm::update {
namespace {

// curl's own default for --location.
constexpr long kMaxRedirections = 50;

Error curl_failure(CURLcode code) { return Error("curl exit code: " + std::to_string(static_cast<int>(code))); }

// The body as it arrives, up to its cap.
struct Body {
  std::string bytes;
  size_t max_bytes;
  bool over_cap = false;
};

// Returning less than it was given ends the transfer (a write error).
size_t append_body(char* data, size_t size, size_t count, void* target) {
  auto& body = *static_cast<Body*>(target);
  const size_t length = size * count;
  if (length > body.max_bytes - body.bytes.size()) {
    body.over_cap = true;
    return 0;
  }
  try {
    // Grown by doubling, but never past the cap.
    if (body.bytes.size() + length > body.bytes.capacity()) {
      body.bytes.reserve(std::min(std::max(body.bytes.capacity() * 2, body.bytes.size() + length), body.max_bytes));
    }
    body.bytes.append(data, length);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return length;
}

}  // namespace

Result<std::string> http_get(const std::string& url, const FetchOptions& options) {
  const CurlLibrary* curl_api = curl_library();
  if (curl_api == nullptr) return curl_failure(CURLE_FAILED_INIT);
  // libcurl reads the address up to a NUL: the rest would be dropped unseen.
  if (holds_nul(url)) return curl_failure(CURLE_URL_MALFORMAT);
  const std::unique_ptr<CURL, void (*)(CURL*)> handle(curl_api->easy_init(), curl_api->easy_cleanup);
  if (!handle) return curl_failure(CURLE_FAILED_INIT);
  CURL* curl = handle.get();
  Body body{{}, options.max_mib << 20};
  const auto set = [&](CURLoption option, auto value) { curl_api->easy_setopt(curl, option, value); };

  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirections);
  set(CURLOPT_FAILONERROR, 1L);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.limit.count()));
  // No signals: the time limit must not use SIGALRM in a threaded program.
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) set(CURLOPT_CAINFO, options.ca_file.c_str());
  // Refuses an announced length over the cap before any of the body comes.
  set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(body.max_bytes));
  set(CURLOPT_WRITEFUNCTION, append_body);
  set(CURLOPT_WRITEDATA, &body);

  const CURLcode code = curl_api->easy_perform(curl);
  if (code == CURLE_FILESIZE_EXCEEDED || (code == CURLE_WRITE_ERROR && body.over_cap)) {
    return Error("the server's answer is larger than " + std::to_string(options.max_mib) + " MiB");
  }
  if (code != CURLE_OK) return curl_failure(code);
  return std::move(body.bytes);
}

}  // namespace vlm::update
