// The SFTP version 3 wire format (draft-ietf-secsh-filexfer-02): packet
// types, attribute sets, status codes and their names, and a writer and a
// reader of packet bodies. Pure functions; no I/O.
//
// A packet on the channel is `uint32 length`, then `length` bytes: the type
// byte and the body. Numbers are big-endian; strings are `uint32 length` and
// the bytes (file names are bytes, not text).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vlm::sftp {

enum class PacketType : uint8_t {
  Init = 1,
  Version = 2,
  Open = 3,
  Close = 4,
  Read = 5,
  Write = 6,
  Lstat = 7,
  Fstat = 8,
  Setstat = 9,
  Fsetstat = 10,
  Opendir = 11,
  Readdir = 12,
  Remove = 13,
  Mkdir = 14,
  Rmdir = 15,
  Realpath = 16,
  Stat = 17,
  Rename = 18,
  Readlink = 19,
  Symlink = 20,
  Status = 101,
  Handle = 102,
  Data = 103,
  Name = 104,
  Attrs = 105,
  Extended = 200,
  ExtendedReply = 201,
};

// Open flags of SSH_FXP_OPEN.
inline constexpr uint32_t kOpenRead = 0x01;
inline constexpr uint32_t kOpenWrite = 0x02;
inline constexpr uint32_t kOpenCreate = 0x08;
inline constexpr uint32_t kOpenTruncate = 0x10;

// Status codes of SSH_FXP_STATUS.
inline constexpr uint32_t kStatusOk = 0;
inline constexpr uint32_t kStatusEof = 1;

// "Ok", "Eof", "No such file", "Permission denied", "Failure",
// "Bad message", "No connection", "Connection lost",
// "Operation unsupported"; "Unknown status {code}" for any other code.
std::string status_name(uint32_t code);

// An attribute set: every field is optional, as the server sends it.
struct FileAttrs {
  std::optional<uint64_t> size;
  std::optional<uint32_t> uid;
  std::optional<uint32_t> gid;
  std::optional<uint32_t> permissions;
  std::optional<uint32_t> atime;
  std::optional<uint32_t> mtime;

  bool operator==(const FileAttrs&) const = default;
};

// The POSIX file-type bits of `permissions`.
inline constexpr uint32_t kTypeMask = 0xF000;
inline constexpr uint32_t kTypeDirectory = 0x4000;
inline constexpr uint32_t kTypeSymlink = 0xA000;
bool is_directory(const FileAttrs& attrs);
bool is_symlink(const FileAttrs& attrs);

// Builds one packet: the length field is filled by `finish`.
class PacketWriter {
 public:
  explicit PacketWriter(PacketType type);
  // A request: the type, then its id.
  PacketWriter(PacketType type, uint32_t id);
  PacketWriter& u8(uint8_t value);
  PacketWriter& u32(uint32_t value);
  PacketWriter& u64(uint64_t value);
  PacketWriter& string(std::string_view bytes);
  // The empty attribute set is flags 0; only `size` and `permissions` are
  // written otherwise.
  PacketWriter& attrs(const FileAttrs& attrs);
  // Reserves room for `more` further bytes (a WRITE's data).
  void reserve(size_t more);
  // The whole packet, length included; the length also counts `trailing`
  // bytes that the caller appends (a WRITE's data).
  std::string finish(uint32_t trailing = 0) &&;

 private:
  std::string bytes_;
};

// Everything of a WRITE before its data (the length field counting
// `length` bytes of data to follow; the request id 0).
std::string write_header(std::string_view handle, uint64_t offset, uint32_t length);

// Reads a packet body front to back. Every read checks the bounds: a body
// that ends early makes the reader fail for good (ok() false) and every
// later read gives zero or empty values.
class PacketReader {
 public:
  explicit PacketReader(std::string_view body) : rest_(body) {}
  uint8_t u8();
  uint32_t u32();
  uint64_t u64();
  std::string_view string();
  FileAttrs attrs();
  bool ok() const { return ok_; }
  bool at_end() const { return rest_.empty(); }

 private:
  bool take(size_t count, std::string_view& out);
  std::string_view rest_;
  bool ok_ = true;
};

}  // namespace vlm::sftp
