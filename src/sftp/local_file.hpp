// The local end of a transfer: a regular file, and nothing else.
//
// A path chosen in a dialog may name a FIFO, a device, a socket or a
// directory, or a link to one: opened plainly, a FIFO blocks the command
// (and so the end of the program) until another process opens its other
// end, a device reads without end or swallows the copy, and opening a
// device can have effects of its own. So the path is checked before it is
// opened, opened without blocking, and checked again on the descriptor; a
// file that is not regular is refused at once, "{path}: not a regular
// file", and never truncated or written. Links are followed (a link to a
// regular file is that file).
//
// Other failures are the system's, "{message} (os error {n})", without the
// path. The descriptors are blocking-free on regular files and
// close-on-exec; the caller closes them.
#pragma once

#include <string>

#include "common/error.hpp"

namespace vlm::sftp {

// For reading (an upload's source).
Result<int> open_local_source(const std::string& path);
// For writing (a download's destination): created when missing, emptied
// when it is a regular file; its directory is not made.
Result<int> open_local_destination(const std::string& path);

}  // namespace vlm::sftp
