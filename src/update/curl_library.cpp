/*
 * Loads libcurl at run time with dlopen and fills a table of function pointers through dlsym. The
 * table is built once, in a function-local static, and every later call returns the same pointer,
 * or null if the first attempt failed.
 */
#include "update/curl_library.hpp"

#include <dlfcn.h>

#include <optional>

namespace vlm::update {
namespace {

// libcurl's ABI name since version 7.16.
constexpr const char* kLibraryName = "libcurl.so.4";

// Casts dlsym's result to the target's pointer type and stores it there; returns false when the
// symbol is absent.
template <typename Function>
bool resolve(void* library, const char* name, Function& target) {
  target = reinterpret_cast<Function>(dlsym(library, name));
  return target != nullptr;
}

std::optional<CurlLibrary> open_library() {
  void* library = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return std::nullopt;
  CurlLibrary table{};
  CURLcode (*global_init)(long) = nullptr;
  // The chain stops at the first missing symbol, so a partly filled table is never returned.
  // curl_global_init is resolved but kept out of the table because only this function calls it.
  const bool complete = resolve(library, "curl_global_init", global_init) &&
                        resolve(library, "curl_easy_init", table.easy_init) &&
                        resolve(library, "curl_easy_setopt", table.easy_setopt) &&
                        resolve(library, "curl_easy_perform", table.easy_perform) &&
                        resolve(library, "curl_easy_cleanup", table.easy_cleanup);
  if (!complete || global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    dlclose(library);
    return std::nullopt;
  }
  // Stays open until the process ends.
  return table;
}

}  // namespace

const CurlLibrary* curl_library() {
  // Concurrent first calls still initialise this static only once. A failed open is cached too, so
  // later calls answer null without trying dlopen again.
  static const std::optional<CurlLibrary> table = open_library();
  return table ? &*table : nullptr;
}

}  // namespace vlm::update
