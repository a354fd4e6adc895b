/*
 * Carries out each command of a connection's SFTP session by posting a job to the connection's
 * loop and making the command thread wait on a promise that the job's answer callback sets. ask is
 * the shared path: it makes the promise, posts the start function with the client, and waits on
 * the future through ssh::await_loop. ask_status narrows it to requests answered only by a status.
 * A listing is the one exchange of several steps: a DirReader chains OPENDIR, READDIR pages and
 * CLOSE on the loop, charging each page against a ListingRoom. get_sftp makes the session under
 * the connection's sftp_mutex the first time it is asked for.
 */
#include "sftp/session.hpp"

#include <algorithm>
#include <future>

namespace vlm::sftp {
namespace {

// What a command answers when the connection ended under it.
constexpr const char* kLoopGone = "I/O: connection closed";

// Reads a directory on the loop: OPENDIR, READDIR until EOF, CLOSE.
struct DirReader : std::enable_shared_from_this<DirReader> {
  Client& client;
  ListingRoom room;
  ssh::SftpCaps caps;  // for the texts
  std::string handle;
  std::vector<DirEntry> entries;
  std::function<void(Result<std::vector<DirEntry>>)> done;

  DirReader(Client& client, ListingRoom room, const ssh::SftpCaps& caps,
            std::function<void(Result<std::vector<DirEntry>>)> done)
      : client(client), room(room), caps(caps), done(std::move(done)) {}

  // Takes a page's share of the room, or names the cap it would pass.
  Status charge(const std::vector<DirEntry>& page) {
    // An empty page still costs one entry, so with room.entries at 2 two empty pages pass and the
    // third is refused.
    const uint64_t count = std::max<size_t>(page.size(), 1);
    uint64_t bytes = 0;
    for (const DirEntry& entry : page) bytes += entry.name.size();
    // The test is strict, so a page that fills the room exactly is taken and leaves it at zero;
    // any later page then fails.
    if (count > room.entries) {
      // The texts give the totals from caps, not what is left of the room, even when read_dir was
      // handed a smaller room.
      return Error("Limit exceeded: more than " + std::to_string(caps.listing_entries) + " directory entries");
    }
    if (bytes > room.name_bytes) {
      return Error("Limit exceeded: more than " + size_text(caps.listing_name_bytes) + " of file names");
    }
    // The room shrinks only after both checks pass, so a refused page leaves it as it was.
    room.entries -= count;
    room.name_bytes -= bytes;
    return {};
  }

  void start(const std::string& path) {
    // The copy of self held by the answer callback is what keeps the reader alive from one request
    // to the next.
    auto self = shared_from_this();
    client.request(
        PacketType::Opendir, [&](PacketWriter& body) { body.string(path); },
        [self](Result<Response> response) {
          auto opened = expect_handle(std::move(response));
          // A failed OPENDIR answers at once without CLOSE, since no handle exists yet.
          if (!opened) return self->done(std::move(opened).error());
          self->handle = std::move(opened).value();
          self->next();
        });
  }

  void next() {
    auto self = shared_from_this();
    client.request(
        PacketType::Readdir, [&](PacketWriter& body) { body.string(handle); },
        [self](Result<Response> response) {
          auto page = expect_names(std::move(response));
          if (!page) return self->finish(std::move(page).error());
          // An answer carrying no page ends the listing; the gathered entries still go through
          // finish, so the handle is closed.
          if (!*page) return self->finish(std::move(self->entries));
          // The page is charged before its entries are moved in, so the listing never holds more
          // than the room allows.
          if (Status fits = self->charge(**page); !fits) return self->finish(std::move(fits).error());
          for (DirEntry& entry : **page) self->entries.push_back(std::move(entry));
          self->next();
        });
  }

  void finish(Result<std::vector<DirEntry>> result) {
    // Every outcome after the handle is open comes through here, so CLOSE goes out on success, on
    // a failed READDIR and on a passed limit alike; done is called without waiting for its answer.
    client.request(
        PacketType::Close, [&](PacketWriter& body) { body.string(handle); }, [](Result<Response>) {});
    done(std::move(result));
  }
};

}  // namespace

template <class T>
Result<T> Session::ask(std::function<void(Client&, std::function<void(Result<T>)>)> start) {
  // The promise sits behind a shared_ptr because std::function needs a copyable callable and a
  // std::promise can only be moved.
  auto answer = std::make_shared<std::promise<Result<T>>>();
  auto future = answer->get_future();
  // The job holds the only promise: a loop that stops before running it
  // breaks it, and the answer is kLoopGone.
  loop_.post([client = client_, answer = std::move(answer), start = std::move(start)] {
    start(*client, [answer](Result<T> result) { answer->set_value(std::move(result)); });
  });
  return ssh::await_loop(std::move(future), kLoopGone);
}

Status Session::ask_status(PacketType type, std::function<void(PacketWriter&)> body) {
  // The bool carries nothing; only whether the answer is an error matters, and the success is
  // turned back into an empty Status below.
  auto answered = ask<bool>([type, body = std::move(body)](Client& client, std::function<void(Result<bool>)> done) {
    client.request(type, body, [done](Result<Response> response) {
      Status status = expect_status(std::move(response));
      if (!status) return done(std::move(status).error());
      done(true);
    });
  });
  if (!answered) return std::move(answered).error();
  return {};
}

Result<std::vector<DirEntry>> Session::read_dir(const std::string& path) {
  // Without a room given, the listing may use the whole of the caps.
  return read_dir(path, {caps_.listing_entries, caps_.listing_name_bytes});
}

Result<std::vector<DirEntry>> Session::read_dir(const std::string& path, ListingRoom room) {
  return ask<std::vector<DirEntry>>(
      [path, room, caps = caps_](Client& client, std::function<void(Result<std::vector<DirEntry>>)> done) {
        // Once this call returns, the reader is owned only by the callbacks of its pending
        // requests.
        std::make_shared<DirReader>(client, room, caps, std::move(done))->start(path);
      });
}

// The larger unit is tried first: 1048576 gives "1 MiB", 2048 gives "2 KiB", 1536 gives "1536
// bytes", and 0 gives "0 bytes" because of the bytes > 0 tests.
std::string size_text(uint64_t bytes) {
  constexpr uint64_t kKiB = 1024;
  if (bytes > 0 && bytes % (kKiB * kKiB) == 0) return std::to_string(bytes / (kKiB * kKiB)) + " MiB";
  if (bytes > 0 && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + " bytes";
}

Result<std::string> Session::realpath(const std::string& path) {
  return ask<std::string>([path](Client& client, std::function<void(Result<std::string>)> done) {
    client.request(
        PacketType::Realpath, [&](PacketWriter& body) { body.string(path); },
        [done](Result<Response> response) { done(expect_name(std::move(response))); });
  });
}

Status Session::mkdir(const std::string& path) {
  return ask_status(PacketType::Mkdir, [path](PacketWriter& body) { body.string(path).attrs({}); });
}

Status Session::rename(const std::string& from, const std::string& to) {
  return ask_status(PacketType::Rename, [from, to](PacketWriter& body) { body.string(from).string(to); });
}

Status Session::remove(const std::string& path) {
  return ask_status(PacketType::Remove, [path](PacketWriter& body) { body.string(path); });
}

Status Session::rmdir(const std::string& path) {
  return ask_status(PacketType::Rmdir, [path](PacketWriter& body) { body.string(path); });
}

Result<std::string> Session::open(const std::string& path, uint32_t flags) {
  return ask<std::string>([path, flags](Client& client, std::function<void(Result<std::string>)> done) {
    client.request(
        PacketType::Open, [&](PacketWriter& body) { body.string(path).u32(flags).attrs({}); },
        [done](Result<Response> response) { done(expect_handle(std::move(response))); });
  });
}

void Session::release(const std::string& handle) {
  post([handle](Client& client) {
    client.request(
        PacketType::Close, [&](PacketWriter& body) { body.string(handle); }, [](Result<Response>) {});
  });
}

bool Session::post(std::function<void(Client&)> job) {
  // The job holds its own copy of the client pointer, so the client lives at least until the job
  // runs.
  return loop_.post([client = client_, job = std::move(job)] { job(*client); });
}

Result<std::shared_ptr<Session>> get_sftp(ssh::SshState& state, const std::string& conn_id) {
  const auto conn = state.find_conn(conn_id);
  if (!conn) return Error("not connected");
  // The lock is held across the whole making, including the wait on the loop, so a second command
  // for the same connection blocks here and then finds the session made.
  std::lock_guard lock(conn->sftp_mutex);
  if (!conn->sftp) {
    const Timeouts timeouts{state.timeouts.sftp_init, state.timeouts.sftp_request};
    auto answer = std::make_shared<std::promise<Result<std::shared_ptr<Client>>>>();
    auto future = answer->get_future();
    ssh::ConnLoop* loop = conn->loop.get();
    loop->post([loop, timeouts, answer = std::move(answer)] {
      Client::start(*loop, timeouts, [answer](Result<std::shared_ptr<Client>> started) {
        answer->set_value(std::move(started));
      });
    });
    auto client = ssh::await_loop(std::move(future));
    if (!client) return std::move(client).error();
    // Only a started client is stored; a failure above returns with conn->sftp still empty.
    conn->sftp = std::make_shared<Session>(*loop, std::move(client).value(), state.sftp_caps);
  }
  // The handle shares the connection's ownership.
  return std::shared_ptr<Session>(conn, conn->sftp.get());
}

}  // namespace vlm::sftp
