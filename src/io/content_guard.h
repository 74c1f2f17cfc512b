// SPDX-License-Identifier: MIT
// The content guard: an existing output that holds the input's bytes under
// an identity that does not show it.
#pragma once

#include "io/posix_files.h"

namespace os::posix {

// Whether an existing output holds what the input holds: the same length
// and the same bytes at its start and its end. This sees the input through
// any other file system (an overlay's layers, a FUSE mirror), where no
// identity crosses, and refuses a byte-for-byte copy of the input as well.
// The lengths come first: a conversion's output is never as long as its
// input, so this costs a call only for a file of the input's length.
bool same_content(const Opened& output, const Opened& input);

}  // namespace os::posix
