// The end of a front end's process.
#pragma once

namespace vlm {

// Ends the process at once with `status`: no destructor runs, since
// connection and command threads may still be at work. In builds with
// LeakSanitizer, memory that nothing references any more is reported first,
// and the process then ends with LeakSanitizer's failure status instead.
[[noreturn]] void end_process(int status);

}  // namespace vlm
