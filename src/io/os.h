// SPDX-License-Identifier: MIT
// The operating-system seam: the few services that checked byte files and
// console lines need, offered as operations rather than one wrapper per
// system call. The build picks one implementation (os_posix.cpp or
// os_win32.cpp); the tests link a fault-injecting stand-in instead.
//
// Every function that can fail returns 0 on success or the failure code,
// already mapped to its final, platform-independent value (never 0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "io/codes.h"

namespace os {

using Handle = std::intptr_t;
inline constexpr Handle no_handle = -1;

enum class Disposition {
    open_existing,  // the file must exist
    create_always,  // made if missing, an existing one is cut to length 0
};

// Makes the process ready for a run (standard output usable, standard
// descriptors never reused for files) and returns the arguments after the
// program's name: zero-terminated strings in the process's own storage,
// valid until it ends.
std::span<char* const> start(int argc, char** argv);

// Standard output, for write().
Handle standard_output();

// Opens path for reading and writing, held against any other open of the
// same file while the handle lives. Sets handle only on success.
io::Code open(const char* path, Disposition how, Handle& handle);

// The file's current length in bytes.
io::Code size(Handle handle, std::int64_t& size);

// One transfer of at most count bytes; done tells how many moved. A read
// with done == 0 is the end of the file. Interrupted calls are retried here,
// and a write waits while the handle has no room (a full pipe left
// non-blocking by another program); a short transfer is not an error and is
// left to the caller to continue.
io::Code read(Handle handle, unsigned char* data, std::size_t count, std::size_t& done);
io::Code write(Handle handle, const unsigned char* data, std::size_t count, std::size_t& done);

// Releases the handle; a character device (a console) is left open.
io::Code close(Handle handle);

// Ends the process with the status (0 to 255).
[[noreturn]] void exit(int status);

}  // namespace os
