// SPDX-License-Identifier: MIT
// The output a run made itself, removed again when the run refuses it.
#pragma once

#include "io/posix_files.h"

namespace os::posix {

// Removes the file the run made (open as fd), if its name still leads to
// it: another program may have put another file there meanwhile. (Between
// this look and the removal a window of two system calls remains.) A name
// that is a symbolic link leads, link by link, to the target the run made.
void remove_made(const PathAt& path_at, int fd);

}  // namespace os::posix
