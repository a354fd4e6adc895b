// The shared account-session file: "session.json" in "vlm-id" under the
// shared application-data directory (platform::shared_appdata_dir), holding
// {"email":...,"token":...} in compact JSON, in that order. Other programs of
// the same maker read it, so its form never changes. It holds a bearer token:
// the file is 0600, written atomically, in a directory made 0700 when
// missing. A directory that is there already, or that a link at its place
// leads to (a shared folder), is used and its mode left alone.
#pragma once

#include <filesystem>
#include <string>

#include "common/error.hpp"
#include "common/json_read.hpp"

namespace vlm::session_file {

// "vlm-id" under the shared application-data directory, resolved anew.
std::filesystem::path vlm_dir();

// Creates the directory as needed and writes the file. A failure's text is
// the system's message for the failed operation, with no label, or names the
// file: what is at its place (or where its link leads) is no regular file,
// which is never replaced (common/file_io.hpp); or the session would make it
// larger than read() reads, and the session there stays.
Status write(const std::string& email, const std::string& token);

// The JSON value the file holds, unchecked; null when it is missing,
// unreadable, not a regular file, over 1 MiB or not JSON (within the limits
// of common/json_text.hpp).
Json read();

// Deletes the file, ignoring every failure. The directory stays.
void clear();

}  // namespace vlm::session_file
