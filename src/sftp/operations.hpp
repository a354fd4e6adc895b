// The remote file operations of the file panel: listing, resolving a path,
// creating a directory, renaming, and removing a file or a whole tree.
//
// Each takes the connection's session from `get_sftp` (its errors are the
// answer, unchanged) and sends its requests one at a time. Paths come and go
// in the interface's form (path_text, text.hpp), which names exactly the
// bytes of a remote name, also one that is not UTF-8; otherwise they are used
// as given: nothing is resolved, checked or normalised, except that a
// listing builds its entries' paths with `join`. A path with a NUL that is
// no escape of ours is refused, "invalid remote path".
//
// Errors: the SFTP client's texts (client.hpp), with the context
// "read_dir {path}" for a listing that cannot be read, and no context
// anywhere else (a removal answers the text of the request that failed,
// whatever its depth).
//
// Threads: called from command threads; any number at once, several on one
// connection too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json_read.hpp"
#include "sftp/session.hpp"
#include "ssh/ssh_state.hpp"

namespace vlm::sftp {

// One entry of a listing, as the interface gets it. A name that is not
// UTF-8 shows with U+FFFD in place of each ill-formed part in `name`, while
// `path` keeps its bytes (path_text, text.hpp), so every command given it
// acts on exactly that file.
struct SftpEntry {
  std::string name;
  std::string path;  // path_text(join(listed path, name))
  bool isDir = false;       // permissions present, type bits 0x4000
  bool isSymlink = false;   // permissions present, type bits 0xA000
  uint64_t size = 0;        // 0 when not sent
  std::optional<uint32_t> permissions;
  std::optional<int64_t> modified;  // seconds since 1970
  std::optional<std::string> owner;  // the numeric user id in decimal
  std::optional<std::string> group;  // the numeric group id in decimal
};

// The record as JSON with the keys in its order; absent values are null.
nlohmann::ordered_json to_json(const SftpEntry& entry);

// `dir` directly followed by `name` when `dir` is not empty and ends with
// "/", else `dir`, "/" and `name`: ("/home/u", "x") gives "/home/u/x",
// ("/", "x") "/x", ("", "x") "/x", ("a//", "x") "a//x".
std::string join(const std::string& dir, const std::string& name);

// The listing without "." and "..", directories first, then by the names'
// bytes (the shorter of a prefix pair first); equal entries keep the
// server's order. Links and entries without permissions count as files.
Result<std::vector<SftpEntry>> list(ssh::SshState& state, const std::string& conn_id, const std::string& path);
// The server's absolute form of `path` (REALPATH), as path_text.
Result<std::string> canonicalize(ssh::SshState& state, const std::string& conn_id, const std::string& path);
// One MKDIR with no attributes: the server picks the mode; missing parents
// are not made.
Status mkdir(ssh::SshState& state, const std::string& conn_id, const std::string& path);
// One RENAME; whether an existing target is replaced is the server's call.
Status rename(ssh::SshState& state, const std::string& conn_id, const std::string& from, const std::string& to);

// `is_dir` false: one file removal of `path`, whatever it is. True:
// `remove_dir_recursive`.
Status remove(ssh::SshState& state, const std::string& conn_id, const std::string& path, bool is_dir);
// Depth first, in listing order: each directory's listing is read when the
// walk reaches it; an entry listed as a directory (permissions with type
// bits 0x4000) is emptied and removed before the next entry is taken; every
// other entry (files, symbolic links, entries without permissions) is
// removed as a file, so a link is never followed. Each directory goes after
// its contents, `dir` itself last, exactly as given. The first failure ends
// the walk and is the answer; what was removed stays removed. The pending
// levels live on the heap: depth is not limited by the stack. What a
// server's tree may make it hold is capped (the session's ssh::SftpCaps):
// deeper than `tree_depth` levels, a path longer than `path_bytes`, or more
// entries or names pending at once than one listing may hold ends the walk:
//   "Limit exceeded: a tree deeper than {n} levels"
//   "Limit exceeded: a path longer than {n} KiB"
//   the listing's texts (session.hpp).
Status remove_dir_recursive(Session& session, const std::string& dir);

}  // namespace vlm::sftp
