// libcurl, opened on the first fetch rather than when the program starts:
// it and the libraries it pulls in (TLS, LDAP, SASL, SSH, RTMP, about a
// dozen) cost every start 8 to 15 ms of loading and linking, and most runs
// never fetch anything (no update server set, or no check yet).
//
// Threads: any thread; the first call opens the library and runs libcurl's
// global set-up once (thread-safe since libcurl 7.84, the oldest this program
// builds against), later calls answer the same table. A library that cannot
// be opened is answered as null every time.
#pragma once

#include <curl/curl.h>

namespace vlm::update {

// The few libcurl functions the program calls.
struct CurlLibrary {
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  void (*easy_cleanup)(CURL*);
};

// Null when libcurl cannot be opened or lacks one of the functions.
const CurlLibrary* curl_library();

}  // namespace vlm::update
