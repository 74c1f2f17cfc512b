// SPDX-License-Identifier: MIT
// A FIFO as the run's output: written through an end of its own, never one
// the run reads itself, once a reader has come.
#pragma once

#include "io/posix_files.h"

namespace os::posix {

// A FIFO as the output is written through a write-only descriptor of its
// own, never through one open for reading too: then a reader that goes away
// is EPIPE, not a write that waits for ever on this process's own read end.
// The name is opened again, write-only, and kept only if it is the same
// FIFO; without O_CREAT, so that a name removed meanwhile makes nothing (the
// first open passed the kernel's checks for O_CREAT). The first descriptor
// is closed only then, so that a reader never sees a writer come and go (an
// end of file) before the real one. A FIFO that the run reads itself is
// refused before anything waits; with no other reader, the run waits for one.
io::Code take_fifo_output(const char* path, const Place& place, const struct stat& fifo, int& fd);

}  // namespace os::posix
