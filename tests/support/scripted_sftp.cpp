/*
 * Answers SFTP version 3 request packets one at a time for the scripted server, working on the
 * local file system, with options that bend the answers. handle reads the type and request id with
 * In, dispatches on the type, and builds each reply with Out, which reserves the four length bytes
 * and fills them in at done(). Open files and real directories are kept in files_ and dirs_ by
 * handle. Directories opened in the endless modes exist only in listed_, which counts the batches
 * sent and routes READDIR to hostile_listing. READ answers pass through read_answer, which may
 * keep them in held_ until take_held returns them last first.
 */
#include "support/scripted_sftp.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace vlm::test {
namespace {

// The few wire pieces this server needs (the client's own codec is not used,
// so the two are checked against each other).
struct Out {
  std::string bytes;
  // Reserves four zero bytes for the length, which done() overwrites once the body is complete;
  // the type byte follows them.
  explicit Out(uint8_t type) : bytes(4, '\0') { u8(type); }
  Out& u8(uint8_t v) {
    bytes.push_back(static_cast<char>(v));
    return *this;
  }
  Out& u32(uint32_t v) {
    // Big-endian: shifts of 24, 16, 8 and 0 put the most significant byte first, so 258 is written
    // as 00 00 01 02.
    for (int s = 24; s >= 0; s -= 8) bytes.push_back(static_cast<char>((v >> s) & 0xFF));
    return *this;
  }
  // Writes the high 32 bits and then the low 32 bits, which keeps big-endian order across the
  // whole value.
  Out& u64(uint64_t v) { return u32(static_cast<uint32_t>(v >> 32)).u32(static_cast<uint32_t>(v)); }
  Out& str(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    bytes.append(s);
    return *this;
  }
  std::string done() {
    // The length counts everything after the length field itself: a STATUS with an empty message
    // is 1 type + 4 id + 4 code + 4 + 4 for the two empty strings = 17 bytes.
    const auto n = static_cast<uint32_t>(bytes.size() - 4);
    for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>((n >> (24 - 8 * i)) & 0xFF);
    return bytes;
  }
};

struct In {
  std::string_view rest;
  uint32_t u32() {
    uint32_t v = 0;
    // Stops at the end of the input, so a truncated field yields only the bytes present (01 02
    // alone gives 258) and never reads past rest.
    for (int i = 0; i < 4 && !rest.empty(); ++i) {
      v = (v << 8) | static_cast<uint8_t>(rest[0]);
      rest.remove_prefix(1);
    }
    return v;
  }
  uint64_t u64() {
    const uint64_t high = u32();
    return (high << 32) | u32();
  }
  std::string_view str() {
    const uint32_t n = u32();
    // substr clamps n to what remains, so a length larger than the input returns the rest instead
    // of failing.
    const auto s = rest.substr(0, n);
    rest.remove_prefix(s.size());
    return s;
  }
};

constexpr uint8_t kVersion = 2, kOpen = 3, kClose = 4, kRead = 5, kWrite = 6, kOpendir = 11, kReaddir = 12,
                  kRemove = 13, kRealpath = 16, kStat = 17, kExtended = 200;
constexpr uint8_t kStatus = 101, kHandle = 102, kData = 103, kName = 104, kAttrs = 105, kExtendedReply = 201;

std::string status(uint32_t id, uint32_t code, std::string_view message) {
  return Out(kStatus).u32(id).u32(code).str(message).str("").done();
}

std::string from_errno(uint32_t id, int error) {
  // ENOENT maps to SFTP status 2, EACCES or EPERM to 3, and every other errno to 4, each with its
  // matching message.
  const uint32_t code = error == ENOENT ? 2 : error == EACCES || error == EPERM ? 3 : 4;
  return status(id, code, code == 2 ? "No such file" : code == 3 ? "Permission denied" : "Failure");
}

constexpr uint32_t kDirMode = 040755, kFileMode = 0100644;

// A made-up entry: name, long name, size and mode.
void fake_entry(Out& out, std::string_view name, uint32_t mode) {
  // Flags 0x1|0x4 say that a size and permissions follow; the size written is always 0.
  out.str(name).str(name).u32(0x1 | 0x4).u64(0).u32(mode);
}

void attrs(Out& out, const struct stat& info) {
  // Flags 0x1|0x2|0x4|0x8 announce size, uid/gid, permissions and access/modification times, in
  // that order; the times are cut to 32 bits.
  out.u32(0x1 | 0x2 | 0x4 | 0x8)
      .u64(static_cast<uint64_t>(info.st_size))
      .u32(info.st_uid)
      .u32(info.st_gid)
      .u32(info.st_mode)
      .u32(static_cast<uint32_t>(info.st_atime))
      .u32(static_cast<uint32_t>(info.st_mtime));
}

}  // namespace

ScriptedSftp::~ScriptedSftp() {
  // Closes any handles the client left open when the object is destroyed.
  for (const auto& [handle, fd] : files_) ::close(fd);
  for (const auto& [handle, dir] : dirs_) ::closedir(static_cast<DIR*>(dir));
}

std::string ScriptedSftp::hostile_listing(uint32_t id, const std::string& handle) {
  ++readdirs_;
  // Post-increment: batches is the number of answers this handle had before this one, counted from
  // the 0 set at OPENDIR.
  const int batches = listed_[handle]++;
  // Tree mode: the first READDIR lists ".", ".." and the one subdirectory, and the second reports
  // end of file; each subdirectory opened repeats this, so the tree has no bottom.
  if (options_.endless_listing_batch == 0) {
    if (batches > 0) return status(id, 1, "End of file");
    Out name(kName);
    name.u32(id).u32(3);
    fake_entry(name, ".", kDirMode);
    fake_entry(name, "..", kDirMode);
    fake_entry(name, options_.endless_tree_name, kDirMode);
    return name.done();
  }
  Out name(kName);
  name.u32(id).u32(options_.endless_listing_batch);
  for (uint32_t i = 0; i < options_.endless_listing_batch; ++i) {
    // endless_names_ is shared by all handles, so names never repeat across listings: n0, n1, n2
    // and so on.
    std::string unique = "n" + std::to_string(endless_names_++);
    // Pads with 'n' up to the requested length and keeps a longer name whole; with 16 bytes, "n7"
    // gets fourteen 'n' appended.
    unique.resize(std::max(unique.size(), options_.endless_listing_name_bytes), 'n');
    fake_entry(name, unique, kFileMode);
  }
  return name.done();
}

std::string ScriptedSftp::new_handle(char kind) {
  // next_handle_ counts files and directories together, giving "f0" and then "d1"; padding with
  // 'h' only lengthens a handle and never cuts it.
  std::string handle = kind + std::to_string(next_handle_++);
  if (handle.size() < options_.handle_bytes) handle.resize(options_.handle_bytes, 'h');
  return handle;
}

std::string ScriptedSftp::read_answer(std::string answer) {
  if (options_.reversed_read_batch == 0) return answer;
  held_.push_back(std::move(answer));
  // With a batch of 3, the first two READs return nothing and the third returns answers 3, 2 and 1
  // joined together.
  return held_.size() >= options_.reversed_read_batch ? take_held() : std::string();
}

std::string ScriptedSftp::take_held() {
  std::string answers;
  // Walks held_ backwards so that the newest answer comes first.
  for (auto held = held_.rbegin(); held != held_.rend(); ++held) answers += *held;
  held_.clear();
  return answers;
}

std::string ScriptedSftp::handle(std::string_view packet) {
  In in{packet};
  // An empty packet reads as type 0, which falls through to the unsupported default.
  const auto type = static_cast<uint8_t>(in.rest.empty() ? 0 : in.rest[0]);
  in.rest.remove_prefix(1);
  if (type == 1) {  // INIT
    Out version(kVersion);
    version.u32(3);
    // The extension name and its version follow the version number; the client may then ask for
    // the values through EXTENDED.
    if (options_.offer_limits) version.str("limits@openssh.com").str("1");
    return version.done();
  }
  const uint32_t id = in.u32();
  // Silenced types get no answer at all, but INIT has already been answered above whatever the set
  // holds.
  if (options_.silent_types.contains(type)) return {};
  switch (type) {
    case kOpen: {
      // The refusal comes before the path is read, so no file is touched.
      if (options_.refusal_message_bytes > 0) return status(id, 4, std::string(options_.refusal_message_bytes, 'm'));
      const std::string path(in.str());
      const uint32_t flags = in.u32();
      // SFTP open flags: 0x01 read and 0x02 write, with both together giving O_RDWR; 0x08 create
      // and 0x10 truncate.
      int mode = (flags & 0x03) == 0x03 ? O_RDWR : (flags & 0x02) ? O_WRONLY : O_RDONLY;
      if (flags & 0x08) mode |= O_CREAT;
      if (flags & 0x10) mode |= O_TRUNC;
      const int fd = ::open(path.c_str(), mode | O_CLOEXEC, 0644);
      if (fd < 0) return from_errno(id, errno);
      const std::string handle = new_handle('f');
      files_[handle] = fd;
      return Out(kHandle).u32(id).str(handle).done();
    }
    case kRead: {
      const auto found = files_.find(std::string(in.str()));
      const uint64_t offset = in.u64();
      uint32_t length = in.u32();
      if (found == files_.end()) return status(id, 4, "bad handle");
      // With short_reads set to 100, a 4096-byte request is answered with at most 100 bytes and
      // counted; a request of 100 bytes or less is not counted.
      if (options_.short_reads != 0 && length > options_.short_reads) {
        length = options_.short_reads;
        ++short_reads_answered_;
      }
      std::string data(length, '\0');
      const ssize_t got = ::pread(found->second, data.data(), length, static_cast<off_t>(offset));
      if (got < 0) return read_answer(from_errno(id, errno));
      // pread returns 0 when the offset is at or past the end of the file.
      if (got == 0) {
        return read_answer(options_.empty_data_at_end ? Out(kData).u32(id).str("").done()
                                                      : status(id, 1, "End of file"));
      }
      data.resize(static_cast<size_t>(got));
      return read_answer(Out(kData).u32(id).str(data).done());
    }
    case kWrite: {
      const auto found = files_.find(std::string(in.str()));
      const uint64_t offset = in.u64();
      const std::string_view data = in.str();
      if (found == files_.end()) return status(id, 4, "bad handle");
      ++writes_;
      if (data.size() > largest_write_) largest_write_ = static_cast<uint32_t>(data.size());
      if (::pwrite(found->second, data.data(), data.size(), static_cast<off_t>(offset)) !=
          static_cast<ssize_t>(data.size())) {
        return from_errno(id, errno);
      }
      return status(id, 0, "Success");
    }
    case kClose: {
      const std::string handle(in.str());
      if (const auto file = files_.find(handle); file != files_.end()) {
        ::close(file->second);
        files_.erase(file);
      } else if (const auto dir = dirs_.find(handle); dir != dirs_.end()) {
        ::closedir(static_cast<DIR*>(dir->second));
        dirs_.erase(dir);
      }
      // Also drops an endless-mode handle; CLOSE answers Success even for a handle it does not
      // know.
      listed_.erase(handle);
      return status(id, 0, "Success");
    }
    case kOpendir: {
      // In either endless mode nothing is opened on disk: only the path length is recorded, and
      // the handle starts at 0 batches in listed_.
      if (options_.endless_listing_batch > 0 || !options_.endless_tree_name.empty()) {
        const size_t length = in.str().size();
        if (length > longest_dir_path_) longest_dir_path_ = length;
        const std::string handle = new_handle('d');
        listed_[handle] = 0;
        return Out(kHandle).u32(id).str(handle).done();
      }
      DIR* dir = ::opendir(std::string(in.str()).c_str());
      if (dir == nullptr) return from_errno(id, errno);
      const std::string handle = new_handle('d');
      dirs_[handle] = dir;
      return Out(kHandle).u32(id).str(handle).done();
    }
    case kReaddir: {
      const std::string handle(in.str());
      // Endless-mode handles are checked first because they have no DIR in dirs_.
      if (listed_.contains(handle)) return hostile_listing(id, handle);
      const auto found = dirs_.find(handle);
      if (found == dirs_.end()) return status(id, 4, "bad handle");
      auto* dir = static_cast<DIR*>(found->second);
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) return status(id, 1, "End of file");
      struct stat info {};
      ::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW);
      Out name(kName);
      // One entry per READDIR, with the name also used as the long name.
      name.u32(id).u32(1).str(entry->d_name).str(entry->d_name);
      attrs(name, info);
      return name.done();
    }
    case kStat: {
      struct stat info {};
      if (::stat(std::string(in.str()).c_str(), &info) != 0) return from_errno(id, errno);
      Out out(kAttrs);
      out.u32(id);
      attrs(out, info);
      return out.done();
    }
    case kRealpath: {
      const std::string_view path = in.str();
      // The reply is only a length field claiming a huge packet plus the NAME type byte, with no
      // id and no body.
      if (options_.oversized_realpath) return std::string("\x7F\xFF\xFF\xFF") + static_cast<char>(kName);
      // Returns the path unchanged, with an attribute flags field of 0.
      return Out(kName).u32(id).u32(1).str(path).str(path).u32(0).done();
    }
    case kRemove:
      if (::unlink(std::string(in.str()).c_str()) != 0) return from_errno(id, errno);
      return status(id, 0, "Success");
    case kExtended:
      if (in.str() == "limits@openssh.com" && options_.offer_limits) {
        // Packet, read and write lengths, followed by a fourth field sent as 0.
        return Out(kExtendedReply).u32(id).u64(options_.limit_packet).u64(options_.limit_read).u64(options_.limit_write).u64(0).done();
      }
      // Any other extension, or limits when they are not offered, gets status 8.
      return status(id, 8, "Operation unsupported");
    default:
      return status(id, 8, "Operation unsupported");
  }
}

}  // namespace vlm::test
