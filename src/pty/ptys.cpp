/*
 * Keeps the map of open terminals by id, each a PtyChan of shared, mutex-guarded master, writer
 * and process handles. open builds the pseudo terminal, starts the program and reader, then
 * registers the entry. write and resize copy one handle out under the map lock and use it under
 * its own lock. close and close_all take entries out of the map and pass them to end, which
 * terminates the process before dropping the master.
 */
#include "pty/ptys.hpp"

#include <memory>
#include <thread>

#include "common/thread_start.hpp"
#include "common/uuid.hpp"
#include "pty/launch.hpp"

namespace vlm::pty {

Ptys::~Ptys() {
  close_all();
  // Runs after close_all has let go of every master held here, because releasing a master is what
  // makes its reader's reads report the end.
  readers_.wait_all_ended();
}

Result<std::string> Ptys::open(Emitter& events, const std::optional<std::string>& shell, uint16_t cols,
                               uint16_t rows) {
  auto pair = platform::open_pseudo_terminal({rows, cols});
  if (!pair) return std::move(pair).error().context("openpty");

  auto child = platform::start_on_terminal(*pair, terminal_command(shell));
  // Reset before the start result is checked. On success the program holds its own copy, and on
  // failure nothing here keeps the child side open.
  pair->child_side.reset();  // the program holds its own now
  if (!child) return std::move(child).error().context("spawn shell");

  auto reader = pair->master.clone_reader();
  if (!reader) return std::move(reader).error().context("clone reader");
  auto writer = pair->master.take_writer();
  if (!writer) return std::move(writer).error().context("take writer");

  std::string id = new_uuid_v4();
  // On failure, returning destroys child, whose destructor hangs up and reaps the program, and the
  // pair, whose master closes the terminal.
  if (auto started = readers_.start(events, std::move(*reader), id); !started) {
    return std::move(started).error().context("start reader");
  }
  PtyChan chan{std::make_shared<Guarded<platform::PtyMaster>>(std::move(pair->master)),
               std::make_shared<Guarded<platform::PtyWriter>>(std::move(*writer)),
               std::make_shared<Guarded<platform::TerminalProcess>>(std::move(*child))};
  {
    std::lock_guard lock(mutex_);
    chans_.insert_or_assign(id, std::move(chan));
  }
  return id;
}

std::optional<PtyChan> Ptys::find(const std::string& id) {
  std::lock_guard lock(mutex_);
  const auto found = chans_.find(id);
  if (found == chans_.end()) return std::nullopt;
  return found->second;
}

Status Ptys::write(const std::string& id, std::string_view bytes) {
  std::shared_ptr<Guarded<platform::PtyWriter>> writer;
  if (auto chan = find(id)) writer = std::move(chan->writer);
  // A null writer means the id is unknown, which counts as success.
  if (!writer) return {};
  std::lock_guard lock(writer->mutex);
  return writer->value.write_all(bytes);
}

Status Ptys::resize(const std::string& id, uint16_t cols, uint16_t rows) {
  std::shared_ptr<Guarded<platform::PtyMaster>> master;
  if (auto chan = find(id)) master = std::move(chan->master);
  if (!master) return {};
  std::lock_guard lock(master->mutex);
  return master->value.resize({rows, cols});
}

void Ptys::close(const std::string& id) {
  std::optional<PtyChan> chan;
  {
    std::lock_guard lock(mutex_);
    if (auto found = chans_.find(id); found != chans_.end()) {
      chan = std::move(found->second);
      chans_.erase(found);
    }
  }
  if (chan) end(std::move(*chan));
}

std::vector<pid_t> Ptys::close_all() {
  std::unordered_map<std::string, PtyChan> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(chans_);
  }
  std::vector<pid_t> pids;
  std::vector<std::thread> enders;
  for (auto& [id, chan] : taken) {
    {
      std::lock_guard lock(chan.child->mutex);
      // The pid is read before end runs, because terminate sets it to -1.
      pids.push_back(chan.child->value.pid());
    }
    auto shared = std::make_shared<PtyChan>(std::move(chan));
    Result<std::thread> ender = start_thread([shared] { end(std::move(*shared)); });
    if (ender) {
      enders.push_back(std::move(*ender));
    } else {
      end(std::move(*shared));  // no thread to be had: in turn, here
    }
  }
  for (std::thread& ender : enders) ender.join();
  return pids;
}

void Ptys::end(PtyChan chan) {
  {
    std::lock_guard lock(chan.child->mutex);
    chan.child->value.terminate();
  }
  // The terminal closes when the last holder of the master lets go: here,
  // unless a resize still holds it.
  chan.master.reset();
  // Dropped after the process is reaped, so a write still in progress holds its own copy and meets
  // the closed latch.
  chan.writer.reset();
  chan.child.reset();
}

}  // namespace vlm::pty
