// The process's limit on open descriptors.
//
// Many desktops start programs with a soft limit of 1,024 under a far higher
// hard one. Every forwarded client, relayed socket, SSH connection and local
// terminal holds descriptors, and so does every read or write of a file: at
// the soft limit, a thousand idle forward clients would make saves and
// connects fail. Both front ends raise the soft limit to the hard one at start.
#pragma once

namespace vlm::platform {

// Raises the soft RLIMIT_NOFILE to the hard one; a failure leaves it as it
// was (the program works within the lower limit).
void raise_descriptor_limit();

}  // namespace vlm::platform
