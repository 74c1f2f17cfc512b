// SPDX-License-Identifier: MIT
// POSIX details of the seam, visible to its tests.
#pragma once

#include <sys/types.h>

#include "io/os.h"

namespace os::posix {

// The code for an errno value: the number a Windows build reports for the
// same failure, after its own mapping, so that codes and exit statuses
// agree across platforms. `writing` tells a write apart, where EIO is a
// write fault rather than a read fault.
io::Code code_for(int error, bool writing = false);

// The whole disk of which a block device is a partition, as sysfs tells, or
// the device itself (also when sysfs cannot tell).
dev_t whole_disk(dev_t device);

}  // namespace os::posix
