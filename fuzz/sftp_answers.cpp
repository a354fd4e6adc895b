// The SFTP client's reading of what a server sends: the packet stream and
// every answer reader.
//
// Input: four bytes that choose a cut, then the server's bytes. Fed whole,
// one byte at a time and in pieces of the chosen cut, the stream gives the
// same answers, streamed data and failure in the same order. DATA answers to
// even request ids are streamed into buffers, as a download's are. Each
// answer is then read as every kind of answer: a refusal is one of the
// client's texts, and the entries of a directory listing, written again,
// read back equal.
#include "fuzz_support.hpp"
#include "sftp/answers.hpp"
#include "sftp/packet_stream.hpp"

using namespace vlm;
using namespace vlm::sftp;

namespace {

struct Answer {
  PacketType type;
  uint32_t id;
  std::string body;
  bool streamed = false;

  bool operator==(const Answer&) const = default;
};

struct Outcome {
  std::vector<Answer> answers;
  std::string failure;

  bool operator==(const Outcome&) const = default;
};

Outcome run(const std::vector<std::string_view>& pieces) {
  Outcome outcome;
  std::string buffer;
  std::optional<uint32_t> streaming;
  PacketStream stream({
      [&](PacketType type, uint32_t id, std::string_view body) {
        fuzz::check(!streaming, "no answer while data streams in");
        outcome.answers.push_back({type, id, std::string(body)});
      },
      [&](uint32_t id, uint32_t length) -> std::string* {
        fuzz::check(!streaming, "one DATA answer streams at a time");
        fuzz::check(length <= kMaxPacket, "streamed data fits a packet");
        if (id % 2 != 0) return nullptr;
        streaming = id;
        buffer.clear();
        return &buffer;
      },
      [&](uint32_t id) {
        fuzz::check(streaming == id, "the streamed answer ends");
        streaming.reset();
        outcome.answers.push_back({PacketType::Data, id, std::move(buffer), true});
      },
      [&](const std::string& text) {
        fuzz::check(outcome.failure.empty(), "one failure");
        outcome.failure = text;
      },
  });
  for (const std::string_view piece : pieces) stream.feed(piece);
  return outcome;
}

bool is_status_text(std::string_view text) {
  return fuzz::starts_with_one_of(text, {"Ok: ", "Eof: ", "No such file: ", "Permission denied: ", "Failure: ",
                                         "Bad message: ", "No connection: ", "Connection lost: ",
                                         "Operation unsupported: ", "Unknown status "});
}

void check_refusal(const Error& error, std::initializer_list<std::string_view> texts, bool status_texts,
                   bool messages) {
  const std::string text = err(error);
  // A refused READ or WRITE answers the server's message itself: any text.
  const bool known = messages || fuzz::one_of(text, texts) || (status_texts && is_status_text(text));
  fuzz::check(known, "a refusal is one of the client's texts: " + text);
}

// A NAME answer holding `entries`, every attribute written.
std::string names_body(const std::vector<DirEntry>& entries) {
  PacketWriter writer(PacketType::Name);
  writer.u32(static_cast<uint32_t>(entries.size()));
  for (const DirEntry& entry : entries) {
    const FileAttrs& attrs = entry.attrs;
    writer.string(entry.name).string("");
    writer.u32((attrs.size ? 0x1 : 0) | (attrs.uid ? 0x2 : 0) | (attrs.permissions ? 0x4 : 0) | (attrs.atime ? 0x8 : 0));
    if (attrs.size) writer.u64(*attrs.size);
    if (attrs.uid) writer.u32(*attrs.uid).u32(*attrs.gid);
    if (attrs.permissions) writer.u32(*attrs.permissions);
    if (attrs.atime) writer.u32(*attrs.atime).u32(*attrs.mtime);
  }
  return std::move(writer).finish().substr(5);  // the body: without length and type
}

void read_every_way(const Answer& answer) {
  std::string data = answer.body;
  const Response response = answer.streamed ? Response{PacketType::Data, {}, &data}
                                            : Response{answer.type, answer.body};
  if (Result<bool> limits = read_version(response); !limits) check_refusal(limits.error(), {"Unexpected packet"}, false, false);
  read_limits(response);
  if (Status status = expect_status(response); !status) {
    check_refusal(status.error(), {"Unexpected packet"}, true, false);
  }
  if (auto handle = expect_handle(response); !handle) {
    if (!err(handle.error()).starts_with("Limit exceeded: a handle of ")) {
      check_refusal(handle.error(), {"Unexpected packet"}, true, false);
    }
  } else {
    fuzz::check(handle->size() <= kMaxHandle, "a handle is at most 256 bytes");
  }
  if (auto name = expect_name(response); !name) {
    check_refusal(name.error(), {"Unexpected packet", "no file"}, true, false);
  }
  if (auto names = expect_names(response); !names) {
    check_refusal(names.error(), {"Unexpected packet"}, true, false);
  } else if (*names) {
    auto again = expect_names(Response{PacketType::Name, names_body(**names)});
    fuzz::check(again && *again && **again == **names, "a listing written again reads back equal");
  }
  if (auto read = expect_data(response); !read) {
    check_refusal(read.error(), {"unexpected response packet"}, false, answer.type == PacketType::Status);
  }
  if (Status written = expect_written(response); !written) {
    check_refusal(written.error(), {"unexpected response packet"}, false, answer.type == PacketType::Status);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes = fuzz::as_text(data, size);
  const uint32_t seed = fuzz::take_u32(bytes);

  const Outcome whole = run({bytes});
  fuzz::check(run(fuzz::split(bytes, seed, 64)) == whole, "the same answers, however the bytes were cut");
  fuzz::check(run(fuzz::split(bytes, 0, 1)) == whole, "the same answers, byte by byte");
  if (!whole.failure.empty()) {
    fuzz::check(whole.failure == "I/O: an empty packet" || whole.failure == "I/O: a packet without a request id" ||
                    whole.failure.starts_with("Limit exceeded: a packet of "),
                "a failure is one of the stream's texts: " + whole.failure);
  }
  for (const Answer& answer : whole.answers) read_every_way(answer);
  return 0;
}
