// The reader thread of each local terminal, and the events it sends.
//
// One dedicated thread per terminal reads the output in chunks of up to
// kReadSize bytes. Each chunk goes out at once as
//   "pty:data"   {"id":"<pty id>","data":"<Base64 of the chunk>"}
// in the order read; a chunk is whatever output is there when the thread
// looks (never waited for to grow), so a flood makes few large events and a
// keystroke's echo one small one. When the output ends (every holder of the
// terminal closed it, the terminal was closed here, or a read failed) the
// thread sends, last of all for that id,
//   "pty:closed" {"id":"<pty id>"}
// and ends. A read failure is not reported otherwise. The events go as the
// output of the terminal's channel ("pty:data", id): while the emitter has
// no room for that channel (its consumer is behind on it), the thread reads
// nothing, so the program writing the output is held up by the terminal;
// other terminals go on. The thread touches no registry and takes no lock
// but the emitter's.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/emitter.hpp"
#include "common/error.hpp"
#include "platform/pseudo_terminal.hpp"

namespace vlm::pty {

inline constexpr size_t kReadSize = 8192;

// The reader threads of one registry, counted so that their owner can wait
// for the last one before the emitter goes.
class ReaderThreads {
 public:
  // Starts the reader of terminal `id`. `events` must outlive the thread
  // (see wait_all_ended). Fails with the system's text when no thread can be
  // started; `reader` is then let go.
  Status start(Emitter& events, platform::PtyReader reader, std::string id);

  // Waits until every reader started here has sent its "pty:closed".
  void wait_all_ended();

 private:
  struct Live {
    std::mutex mutex;
    std::condition_variable ended;
    size_t count = 0;
  };
  // Shared with the threads, so the last one may finish after its owner.
  std::shared_ptr<Live> live_ = std::make_shared<Live>();
};

}  // namespace vlm::pty
