/*
 * Each operation turns interface paths into raw bytes with path_bytes, gets the connection's
 * session through get_sftp and sends its request, returning the first error unchanged. list turns
 * raw directory entries into SftpEntry records and sorts them, keeping each raw name for ordering
 * because the shown name may hold replacement characters. remove_dir_recursive walks a tree
 * without recursion, using a stack of levels and one shared path string that is extended on
 * entering an entry and cut back on returning.
 */
#include "sftp/operations.hpp"

#include <algorithm>

#include "sftp/text.hpp"

namespace vlm::sftp {
namespace {

bool is_dot_or_dot_dot(const std::string& name) { return name == "." || name == ".."; }

// Bytes compared as unsigned values; a prefix sorts first.
bool bytes_less(const std::string& a, const std::string& b) {
  // Comparing as unsigned puts bytes 0x80 and above after ASCII; where char is signed, a plain
  // comparison would sort them first.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

}  // namespace

nlohmann::ordered_json to_json(const SftpEntry& entry) {
  using Ordered = nlohmann::ordered_json;
  auto or_null = [](const auto& value) { return value ? Ordered(*value) : Ordered(nullptr); };
  Ordered ordered;
  ordered["name"] = entry.name;
  ordered["path"] = entry.path;
  ordered["isDir"] = entry.isDir;
  ordered["isSymlink"] = entry.isSymlink;
  ordered["size"] = entry.size;
  ordered["permissions"] = or_null(entry.permissions);
  ordered["modified"] = or_null(entry.modified);
  ordered["owner"] = or_null(entry.owner);
  ordered["group"] = or_null(entry.group);
  return ordered;
}

std::string join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

Result<std::vector<SftpEntry>> list(ssh::SshState& state, const std::string& conn_id, const std::string& path) {
  auto dir = path_bytes(path);
  if (!dir) return std::move(dir).error();
  auto session = get_sftp(state, conn_id);
  if (!session) return std::move(session).error();
  auto listed = (*session)->read_dir(*dir);
  if (!listed) return std::move(listed).error().context("read_dir " + readable_path(path));

  // Pairs each entry with its original name bytes, because entry.name went through valid_utf8 and
  // may no longer order as the server's bytes do.
  struct Sortable {
    std::string raw_name;
    SftpEntry entry;
  };
  std::vector<Sortable> entries;
  entries.reserve(listed->size());
  for (DirEntry& listed_entry : *listed) {
    if (is_dot_or_dot_dot(listed_entry.name)) continue;
    const FileAttrs& attrs = listed_entry.attrs;
    SftpEntry entry;
    entry.name = valid_utf8(listed_entry.name);
    // The path is joined from the raw bytes and only then converted, so it still names the exact
    // remote file.
    entry.path = path_text(join(*dir, listed_entry.name));
    entry.isDir = is_directory(attrs);
    entry.isSymlink = is_symlink(attrs);
    entry.size = attrs.size.value_or(0);
    entry.permissions = attrs.permissions;
    if (attrs.mtime) entry.modified = static_cast<int64_t>(*attrs.mtime);
    if (attrs.uid) entry.owner = std::to_string(*attrs.uid);
    if (attrs.gid) entry.group = std::to_string(*attrs.gid);
    entries.push_back({std::move(listed_entry.name), std::move(entry)});
  }
  // Directories come first because the comparator returns a.entry.isDir when the flags differ;
  // stable_sort keeps the server's order among entries with equal raw names.
  std::stable_sort(entries.begin(), entries.end(), [](const Sortable& a, const Sortable& b) {
    if (a.entry.isDir != b.entry.isDir) return a.entry.isDir;
    return bytes_less(a.raw_name, b.raw_name);
  });
  std::vector<SftpEntry> sorted;
  sorted.reserve(entries.size());
  for (Sortable& sortable : entries) sorted.push_back(std::move(sortable.entry));
  return sorted;
}

Result<std::string> canonicalize(ssh::SshState& state, const std::string& conn_id, const std::string& path) {
  auto bytes = path_bytes(path);
  if (!bytes) return std::move(bytes).error();
  auto session = get_sftp(state, conn_id);
  if (!session) return std::move(session).error();
  auto resolved = (*session)->realpath(*bytes);
  if (!resolved) return std::move(resolved).error();
  return path_text(*resolved);
}

Status mkdir(ssh::SshState& state, const std::string& conn_id, const std::string& path) {
  auto bytes = path_bytes(path);
  if (!bytes) return std::move(bytes).error();
  auto session = get_sftp(state, conn_id);
  if (!session) return std::move(session).error();
  return (*session)->mkdir(*bytes);
}

Status rename(ssh::SshState& state, const std::string& conn_id, const std::string& from, const std::string& to) {
  auto from_bytes = path_bytes(from);
  if (!from_bytes) return std::move(from_bytes).error();
  auto to_bytes = path_bytes(to);
  if (!to_bytes) return std::move(to_bytes).error();
  auto session = get_sftp(state, conn_id);
  if (!session) return std::move(session).error();
  return (*session)->rename(*from_bytes, *to_bytes);
}

Status remove(ssh::SshState& state, const std::string& conn_id, const std::string& path, bool is_dir) {
  auto bytes = path_bytes(path);
  if (!bytes) return std::move(bytes).error();
  auto session = get_sftp(state, conn_id);
  if (!session) return std::move(session).error();
  if (!is_dir) return (*session)->remove(*bytes);
  return remove_dir_recursive(**session, *bytes);
}

Status remove_dir_recursive(Session& session, const std::string& dir) {
  const ssh::SftpCaps& caps = session.caps();
  // The path being worked on, and one level per directory on it: where its
  // path ends in `path`, and the entries of its listing not yet taken (in
  // reverse, taken from the back). Together the levels hold no more entries
  // and names than one listing may.
  struct Level {
    size_t path_length;
    std::vector<DirEntry> rest;
  };
  std::string path = dir;
  std::vector<Level> levels;
  // One budget shared by all pending levels, starting at one listing's caps; enter subtracts what
  // it reads and each entry taken gives its share back.
  ListingRoom room{caps.listing_entries, caps.listing_name_bytes};
  auto enter = [&]() -> Status {
    if (levels.size() >= caps.tree_depth) {
      return Error("Limit exceeded: a tree deeper than " + std::to_string(caps.tree_depth) + " levels");
    }
    // The listing is read against the remaining room, so entries still pending at shallower levels
    // shrink what a deeper listing may hold.
    auto listed = session.read_dir(path, room);
    if (!listed) return std::move(listed).error();
    for (const DirEntry& entry : *listed) {
      room.entries -= 1;
      room.name_bytes -= entry.name.size();
    }
    // Reversed so that pop_back yields the entries in listing order.
    std::reverse(listed->begin(), listed->end());
    levels.push_back({path.size(), std::move(listed).value()});
    return {};
  };
  if (Status entered = enter(); !entered) return entered;
  while (!levels.empty()) {
    Level& level = levels.back();
    // Undoes the previous join: with dir "/a", entering "/a/b" records length 4; once that level
    // is popped, the next pass cuts path back to 2, "/a".
    path.resize(level.path_length);
    if (level.rest.empty()) {
      // A level's directory is removed only once its listing is used up, which makes `dir` itself
      // the final rmdir.
      if (Status removed = session.rmdir(path); !removed) return removed;
      levels.pop_back();
      continue;
    }
    DirEntry entry = std::move(level.rest.back());
    level.rest.pop_back();
    // The entry's share of the room returns as soon as it leaves the pending list, even for "."
    // and "..", which enter counted too.
    room.entries += 1;
    room.name_bytes += entry.name.size();
    if (is_dot_or_dot_dot(entry.name)) continue;
    path = join(path, entry.name);
    // Checked after the join, so the limit applies to the full path that would be sent.
    if (path.size() > caps.path_bytes) {
      return Error("Limit exceeded: a path longer than " + size_text(caps.path_bytes));
    }
    if (is_directory(entry.attrs)) {
      if (Status entered = enter(); !entered) return entered;  // `level` may dangle from here
      continue;
    }
    if (Status removed = session.remove(path); !removed) return removed;
  }
  return {};
}

}  // namespace vlm::sftp
