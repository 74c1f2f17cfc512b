// SPDX-License-Identifier: MIT
// Checked byte files: files handled as a sequence of one-byte records.
//
// No operation returns an error. The first failure leaves its code pending
// (codes.h); while a code is pending every operation except bind() does
// nothing at all (no system call, the code unchanged) and yields 0, false or
// nothing.
//
// A file is either read or written, never both. Reads go ahead through the
// file's buffer, but each keeps the meaning of a one-byte read at the
// current position. Writes go straight through: every byte is handed to the
// system before the write returns, so a failure surfaces in the write whose
// bytes it concerns and nothing is left to write out later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "io/codes.h"
#include "io/os.h"

namespace io {

inline constexpr std::size_t buffer_size = std::size_t{256} * 1024;

struct ByteFile {
    os::Handle handle = os::no_handle;
    const char* name = "";      // the path as given, not copied
    bool created = false;       // by create(): written, so its close counts
    std::int64_t position = 0;  // offset of the next byte read
    std::size_t head = 0;       // buffer[head, tail) was read ahead from `position` on
    std::size_t tail = 0;
    // Only a file read uses the buffer. One record serves both kinds of file,
    // as one type keeps the interface one; a file only written leaves its
    // buffer untouched, and the run's files are static, where pages never
    // touched cost no memory.
    unsigned char buffer[buffer_size];
};

// Clears the record and names the file; done even while a code is pending.
// path must stay valid while the file is used.
void bind(ByteFile& file, const char* path);

// Open the bound name for reading and writing, held exclusively; on failure
// the system's code is left pending (see os.h).
void open_existing(ByteFile& file);
void create(ByteFile& file);

// The current length in bytes.
std::int64_t size(const ByteFile& file);

// True when the position is at the current length; a position past it (the
// file was cut short under the run) is a failure, 100 as a read there would
// give. Makes no system call while read-ahead bytes are buffered.
bool at_end(const ByteFile& file);

// Reads the next byte into target; 100 when no byte is obtained (target unchanged).
void read(ByteFile& file, unsigned char& target);

// Reads the next bytes, at least one and as many as are buffered (refilling
// the buffer if it is empty); 100 and an empty run when no byte is obtained.
// The run stays valid until the next operation on the file.
std::span<const unsigned char> read_run(ByteFile& file);

// Hands the bytes to the system before returning.
void write(const ByteFile& file, std::span<const unsigned char> bytes);

// Releases the file. For a created file a failing close leaves its code
// pending, so that what the system reports only at close (a network file
// system's write-back) is not lost; nothing of a file only read can be lost
// there, and its close never fails.
void close(ByteFile& file);

}  // namespace io
