/*
 * Encodes and decodes SFTP packet bodies. PacketWriter appends big-endian numbers, length-prefixed
 * strings and attribute sets after a four-byte placeholder, which `finish` overwrites with the
 * length. PacketReader consumes a view from the front, and every read goes through `take`, whose
 * single bounds check latches failure. The attribute flag bits below serve both directions, but
 * the writer only ever sets the size and permissions bits.
 */
#include "sftp/wire.hpp"

namespace vlm::sftp {
namespace {

// Attribute-set flag bits: the reader honours all five, while `attrs` writes only size and
// permissions.
constexpr uint32_t kAttrSize = 0x00000001;
constexpr uint32_t kAttrUidGid = 0x00000002;
constexpr uint32_t kAttrPermissions = 0x00000004;
constexpr uint32_t kAttrAcModTime = 0x00000008;
constexpr uint32_t kAttrExtended = 0x80000000;

}  // namespace

std::string status_name(uint32_t code) {
  // Indexed by status code, so codes 0 to 8 have names and code 9 gives "Unknown status 9".
  static constexpr const char* kNames[] = {"Ok",          "Eof",           "No such file",
                                           "Permission denied", "Failure", "Bad message",
                                           "No connection",     "Connection lost", "Operation unsupported"};
  if (code < std::size(kNames)) return kNames[code];
  return "Unknown status " + std::to_string(code);
}

bool is_directory(const FileAttrs& attrs) {
  return attrs.permissions && (*attrs.permissions & kTypeMask) == kTypeDirectory;
}

bool is_symlink(const FileAttrs& attrs) {
  return attrs.permissions && (*attrs.permissions & kTypeMask) == kTypeSymlink;
}

PacketWriter::PacketWriter(PacketType type) {
  // Four zero bytes hold the place of the length field until `finish` overwrites them.
  bytes_.assign(4, '\0');
  u8(static_cast<uint8_t>(type));
}

PacketWriter::PacketWriter(PacketType type, uint32_t id) : PacketWriter(type) { u32(id); }

PacketWriter& PacketWriter::u8(uint8_t value) {
  bytes_.push_back(static_cast<char>(value));
  return *this;
}

PacketWriter& PacketWriter::u32(uint32_t value) {
  // Most significant byte first: 0x01020304 appends the bytes 01 02 03 04.
  for (int shift = 24; shift >= 0; shift -= 8) bytes_.push_back(static_cast<char>((value >> shift) & 0xFF));
  return *this;
}

PacketWriter& PacketWriter::u64(uint64_t value) {
  u32(static_cast<uint32_t>(value >> 32));
  return u32(static_cast<uint32_t>(value));
}

PacketWriter& PacketWriter::string(std::string_view bytes) {
  u32(static_cast<uint32_t>(bytes.size()));
  bytes_.append(bytes);
  return *this;
}

PacketWriter& PacketWriter::attrs(const FileAttrs& attrs) {
  // The flags announce exactly the fields that follow, in wire order (size, then permissions), so
  // an empty set is just flags 0.
  const uint32_t flags = (attrs.size ? kAttrSize : 0) | (attrs.permissions ? kAttrPermissions : 0);
  u32(flags);
  if (attrs.size) u64(*attrs.size);
  if (attrs.permissions) u32(*attrs.permissions);
  return *this;
}

void PacketWriter::reserve(size_t more) { bytes_.reserve(bytes_.size() + more); }

std::string PacketWriter::finish(uint32_t trailing) && {
  // The length excludes its own four bytes but counts bytes the caller appends later: 20 bytes
  // built with trailing 100 gives 16 + 100 = 116.
  const auto length = static_cast<uint32_t>(bytes_.size() - 4 + trailing);
  for (int i = 0; i < 4; ++i) bytes_[static_cast<size_t>(i)] = static_cast<char>((length >> (24 - 8 * i)) & 0xFF);
  return std::move(bytes_);
}

std::string write_header(std::string_view handle, uint64_t offset, uint32_t length) {
  PacketWriter writer(PacketType::Write, 0);
  writer.string(handle).u64(offset).u32(length);
  return std::move(writer).finish(length);
}

bool PacketReader::take(size_t count, std::string_view& out) {
  // On failure `out` is left untouched and the rest is emptied, so `at_end` turns true and the
  // failure stays latched.
  if (!ok_ || rest_.size() < count) {
    ok_ = false;
    rest_ = {};
    return false;
  }
  out = rest_.substr(0, count);
  rest_.remove_prefix(count);
  return true;
}

uint8_t PacketReader::u8() {
  std::string_view bytes;
  return take(1, bytes) ? static_cast<uint8_t>(bytes[0]) : 0;
}

uint32_t PacketReader::u32() {
  std::string_view bytes;
  if (!take(4, bytes)) return 0;
  uint32_t value = 0;
  for (const char byte : bytes) value = (value << 8) | static_cast<uint8_t>(byte);
  return value;
}

uint64_t PacketReader::u64() {
  const uint64_t high = u32();
  // If the high half fails, the low half fails too, and the result is 0.
  return (high << 32) | u32();
}

std::string_view PacketReader::string() {
  const uint32_t length = u32();
  std::string_view bytes;
  // A declared length longer than what remains fails the reader and yields empty, never a
  // truncated string.
  return take(length, bytes) ? bytes : std::string_view();
}

FileAttrs PacketReader::attrs() {
  FileAttrs attrs;
  const uint32_t flags = u32();
  // Fields are read in the order of the flag bits; the extended name/value pairs are consumed and
  // dropped, and the loop stops once the reader fails, so a huge count in a short body ends
  // quickly.
  if (flags & kAttrSize) attrs.size = u64();
  if (flags & kAttrUidGid) {
    attrs.uid = u32();
    attrs.gid = u32();
  }
  if (flags & kAttrPermissions) attrs.permissions = u32();
  if (flags & kAttrAcModTime) {
    attrs.atime = u32();
    attrs.mtime = u32();
  }
  if (flags & kAttrExtended) {
    const uint32_t count = u32();
    for (uint32_t i = 0; i < count && ok_; ++i) {
      string();
      string();
    }
  }
  return attrs;
}

}  // namespace vlm::sftp
