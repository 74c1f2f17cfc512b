// SPDX-License-Identifier: MIT
// A FIFO as the run's output: never opened for reading, written through a
// write-only end of the run's own once a reader other than the run has come.
#pragma once

#include "io/posix_files.h"

namespace os::posix {

// Any open of a FIFO for reading counts as its reader: it ends the wait of a
// run writing to it, whose image would then go to a reader that leaves at
// once. So no open the run makes reads a FIFO. fd is path_at opened
// write-only (an output, whose O_CREAT open passed the kernel's checks), or
// -1: path_at is then only reached (O_PATH), as an input always is and an
// output that is a FIFO with no reader (ENXIO). A FIFO keeps that
// descriptor, for take_fifo_output() to wait on, or an input's to be
// refused as having no size; anything else is opened again read-write,
// without waiting, through a name of the descriptor itself (/proc/self/fd),
// which is this very file whatever the name leads to meanwhile;
// where the system has no such name, through the name, kept only if it is
// the same file. follow is 0 or O_NOFOLLOW, as the first open of path_at.
// file is what fstat() said of the file.
io::Code open_unread(const char* path, const PathAt& path_at, int follow, int& fd, struct stat& file);

// Makes a FIFO opened by open_unread() the output. A FIFO that the run
// reads itself is refused before anything waits. With no reader, the run
// waits for one, as the shell's > does, in a write-only open of the FIFO
// that fd reaches; a signal that ends the process ends the wait, with
// nothing written or made. fd is then that write-only descriptor.
io::Code take_fifo_output(const PathAt& path_at, const struct stat& fifo, int& fd);

}  // namespace os::posix
