// The end of the program once an update is in place: nothing cut halfway.
//
// end_program_now waits for every whole-file write in progress (and holds
// back later ones: common/file_io.hpp), flushes the standard streams and
// ends the process with status 0, without running anything else. Call it on
// the front end's main thread between commands, so that no synchronous
// command is cut either; a front end that writes answers itself lets the
// answers already given out first.
#pragma once

namespace vlm {

[[noreturn]] void end_program_now();

}  // namespace vlm
