// SPDX-License-Identifier: MIT
// What every part of the POSIX seam shares: failure codes for errno values,
// whether two opened files are one object, and opening by directory and name.
#pragma once

#include <sys/stat.h>

#include <fcntl.h>

#include "io/codes.h"

namespace os::posix {

// The code for an errno value: the number a Windows build reports for the
// same failure, after its own mapping, so that codes and exit statuses
// agree across platforms. `writing` tells a write apart, where EIO is a
// write fault rather than a read fault.
io::Code code_for(int error, bool writing = false);

// An opened file: its descriptor and what fstat() said of it.
struct Opened {
    int fd;
    struct stat file;
};

// Whether two opened files are one object: devices by their device number,
// whatever node reaches them, everything else by device and inode.
bool same_object(const struct stat& a, const struct stat& b);

// A path as openat() takes it: a directory's descriptor and a name in it.
// An output's is the directory its path names, opened first, and the last
// part of the path, so that a file the run makes is made in that directory
// and removed from it after a failure, even if meanwhile the directory was
// renamed and another put in its place. A path without a directory part (or
// naming a directory) stays relative to the working directory, which
// follows its renames all the same.
struct PathAt {
    int dir = AT_FDCWD;
    const char* name = "";
};

// Opens name in dir (for a file it makes, with the usual permissions),
// again when a signal interrupts the open; -1 with errno set on failure.
int open_at(int dir, const char* name, int flags);

// Opens path_at without waiting: a FIFO or a device would otherwise block
// the open until some other program acts.
int open_without_waiting(const PathAt& path_at, int flags);

// The code for an open of path that failed with error: ENOENT for a missing
// directory on the path is "path not found", as Windows tells it.
io::Code open_failure(const char* path, int error);

// Opens the directory part of path (if it has one) and names the rest.
io::Code open_directory_of(const char* path, PathAt& path_at);

}  // namespace os::posix
