// SPDX-License-Identifier: MIT
// The content guard: an existing output that holds the input's bytes under
// an identity that does not show it.
#pragma once

#include "io/posix_files.h"

namespace os::posix {

// Whether an existing output may hold what the input holds: the same
// length as the input has now and the same bytes at its start and its end.
// This sees the input through any other file system (an overlay's layers,
// a FUSE mirror), where no identity crosses, and refuses a byte-for-byte
// copy of the input as well. A guard that cannot tell (a length or bytes
// that cannot be read) says it may. An empty output costs no call; a
// conversion's output is never as long as its input, so the bytes are read
// only for a file of the input's length.
bool may_hold(const Opened& output, const Opened& input);

}  // namespace os::posix
