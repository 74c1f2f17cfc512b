// SPDX-License-Identifier: MIT
// Handing a whole run of bytes to a handle: what the checked byte files and
// the console lines both need from the seam's one-transfer write.
#pragma once

#include <span>

#include "io/codes.h"
#include "io/os.h"

namespace io {

// Hands all of bytes to the system through handle, continuing short writes.
// Returns 0, the system's code for a failed write, or write_fault for a
// write that stored nothing of a non-zero count (it would never finish).
Code hand_over(os::Handle handle, std::span<const unsigned char> bytes);

}  // namespace io
