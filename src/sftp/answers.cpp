/*
 * Turns the server's answers into results. Each function takes a Response, or passes a failed
 * request's error through unchanged, and reads the body with PacketReader, whose ok() tells
 * whether every read so far found its bytes. STATUS texts come from status_text, or from refused
 * for the transfers' READ and WRITE answers; both cut the server's message with server_message. No
 * state is kept between calls.
 */
#include "sftp/answers.hpp"

#include "sftp/text.hpp"

namespace vlm::sftp {
namespace {

Error unexpected() { return Error("Unexpected packet"); }
Error wrong_transfer_answer() { return Error("unexpected response packet"); }

// A server's message as UTF-8 of at most kMaxServerMessage bytes: a longer
// one is cut between two characters and ends with "…".
std::string server_message(std::string_view bytes) {
  // valid_utf8 never shortens: what lies past this cannot be shown.
  std::string text = valid_utf8(bytes.substr(0, kMaxServerMessage + 1));
  // One byte past the limit is what tells a longer message apart: a 4096-byte message comes back
  // whole, while a 5000-byte one reaches the cut below.
  if (text.size() <= kMaxServerMessage) return text;
  size_t cut = kMaxServerMessage;
  while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text + "\u2026";
}

// The server's message of a refused READ or WRITE.
Error refused(std::string_view status_body) {
  PacketReader reader(status_body);
  // Skips the status code, which the caller has already tested.
  reader.u32();
  return Error(server_message(reader.string()));
}

}  // namespace

std::string status_text(std::string_view body) {
  PacketReader reader(body);
  const uint32_t code = reader.u32();
  const std::string_view message = reader.string();
  return status_name(code) + ": " + server_message(message);
}

Result<bool> read_version(const Response& response) {
  if (response.type != PacketType::Version) return unexpected();
  PacketReader reader(response.body);
  // Skips the server's version; extension name and data pairs follow up to the end of the body.
  reader.u32();
  bool limits = false;
  while (reader.ok() && !reader.at_end()) {
    const std::string_view name = reader.string();
    reader.string();
    // A name counts only once its data string was read too, so a body cut inside the pair is no
    // offer.
    if (reader.ok() && name == "limits@openssh.com") limits = true;
  }
  if (!reader.ok()) return unexpected();
  return limits;
}

std::optional<ServerLimits> read_limits(const Response& response) {
  // A refusal comes as STATUS rather than EXTENDED_REPLY, and it gives no limits instead of an
  // error.
  if (response.type != PacketType::ExtendedReply) return std::nullopt;
  PacketReader reader(response.body);
  ServerLimits limits;
  limits.packet = reader.u64();
  limits.read = reader.u64();
  limits.write = reader.u64();
  if (!reader.ok()) return std::nullopt;
  return limits;
}

Status expect_status(Result<Response> response) {
  if (!response) return std::move(response).error();
  if (response->type != PacketType::Status) return unexpected();
  if (PacketReader(response->body).u32() == kStatusOk) return {};
  return Error(status_text(response->body));
}

Result<std::string> expect_handle(Result<Response> response) {
  if (!response) return std::move(response).error();
  if (response->type == PacketType::Status) return Error(status_text(response->body));
  if (response->type != PacketType::Handle) return unexpected();
  PacketReader reader(response->body);
  const std::string_view handle = reader.string();
  if (!reader.ok()) return unexpected();
  // The check comes after the read, so the text names the real length: a 300-byte handle gives "a
  // handle of 300 bytes (at most 256)".
  if (handle.size() > kMaxHandle) {
    return Error("Limit exceeded: a handle of " + std::to_string(handle.size()) + " bytes (at most " +
                 std::to_string(kMaxHandle) + ")");
  }
  return std::string(handle);
}

Result<std::string> expect_name(Result<Response> response) {
  if (!response) return std::move(response).error();
  if (response->type == PacketType::Status) return Error(status_text(response->body));
  if (response->type != PacketType::Name) return unexpected();
  PacketReader reader(response->body);
  const uint32_t count = reader.u32();
  std::string name(reader.string());
  // The count decides how a failed read is judged: with count 0 no name is expected, so the answer
  // is "no file" rather than "Unexpected packet".
  if (!reader.ok() && count > 0) return unexpected();
  if (count == 0) return Error("no file");
  return name;
}

Result<std::optional<std::vector<DirEntry>>> expect_names(Result<Response> response) {
  if (!response) return std::move(response).error();
  if (response->type == PacketType::Status) {
    // EOF ends the listing as an empty optional, which differs from a NAME answer with zero
    // entries (an empty vector).
    if (PacketReader(response->body).u32() == kStatusEof) return std::optional<std::vector<DirEntry>>();
    return Error(status_text(response->body));
  }
  if (response->type != PacketType::Name) return unexpected();
  PacketReader reader(response->body);
  const uint32_t count = reader.u32();
  std::vector<DirEntry> entries;
  for (uint32_t i = 0; i < count && reader.ok(); ++i) {
    DirEntry entry;
    entry.name = reader.string();
    reader.string();  // the long name, as `ls -l` would show it
    entry.attrs = reader.attrs();
    // An entry is kept only when its name, long name and attributes all read; any failure rejects
    // the whole answer below.
    if (reader.ok()) entries.push_back(std::move(entry));
  }
  if (!reader.ok()) return unexpected();
  return std::optional(std::move(entries));
}

Result<std::optional<std::string>> expect_data(Result<Response> response) {
  if (!response) return std::move(response).error();
  if (response->type == PacketType::Data) {
    // The data is already in the request's own buffer and is moved out, as Response allows the
    // handler to do.
    if (response->data != nullptr) return std::optional(std::move(*response->data));
    PacketReader reader(response->body);
    std::string data(reader.string());
    if (!reader.ok()) return wrong_transfer_answer();
    return std::optional(std::move(data));
  }
  if (response->type != PacketType::Status) return wrong_transfer_answer();
  // Any status but EOF is a refusal, and gives only the server's message.
  if (PacketReader(response->body).u32() != kStatusEof) return refused(response->body);
  return std::optional<std::string>();
}

Status expect_written(Result<Response> response) {
  if (!response) return std::move(response).error();
  if (response->type != PacketType::Status) return wrong_transfer_answer();
  if (PacketReader(response->body).u32() != kStatusOk) return refused(response->body);
  return {};
}

}  // namespace vlm::sftp
