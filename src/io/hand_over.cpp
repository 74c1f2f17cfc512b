// SPDX-License-Identifier: MIT
#include "io/hand_over.h"

namespace io {

// A zero-length span returns 0 without calling the system.
Code hand_over(os::Handle handle, std::span<const unsigned char> bytes)
{
    while (!bytes.empty()) {
        std::size_t done = 0;
        if (const Code code = os::write(handle, bytes.data(), bytes.size(), done)) return code;
        // A transfer that moves nothing would repeat for ever, so it ends the loop as write_fault.
        if (done == 0) return write_fault;
        bytes = bytes.subspan(done);
    }
    return 0;
}

}  // namespace io
