// SPDX-License-Identifier: MIT
// Checked byte files: files handled as a sequence of one-byte records, a
// reader for the file read and a writer for the file written.
//
// No operation returns an error. The first failure leaves its code pending
// (codes.h); while a code is pending every operation except bind() does
// nothing at all (no system call, the code unchanged) and yields 0, false or
// nothing.
//
// Reads go ahead through the reader's buffer, but each keeps the meaning of
// a one-byte read at the current position. Writes go straight through:
// every byte is handed to the system before the write returns, so a failure
// surfaces in the write whose bytes it concerns and nothing is left to write
// out later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "io/codes.h"

namespace io {

inline constexpr std::size_t buffer_size = std::size_t{256} * 1024;

// The seam's handle of an open file, kept as the number it is (os::Handle);
// only byte_file.cpp looks inside.
using FileHandle = std::intptr_t;
inline constexpr FileHandle not_open = -1;

struct Reader {
    FileHandle handle = not_open;
    const char* name = "";      // the path as given, not copied
    std::int64_t position = 0;  // offset of the next byte read
    std::size_t head = 0;       // buffer[head, tail) was read ahead from `position` on
    std::size_t tail = 0;
    unsigned char buffer[buffer_size];
};

struct Writer {
    FileHandle handle = not_open;
    const char* name = "";  // the path as given, not copied
};

// Clears the record and names the file; done even while a code is pending.
// path must stay valid while the file is used.
void bind(Reader& file, const char* path);
void bind(Writer& file, const char* path);

// Open the bound name for reading and writing, held exclusively; on failure
// the system's code is left pending (see os.h). The reader's file must
// exist; the writer's is made, or an existing one cut to length 0.
void open_existing(Reader& file);
void create(Writer& file);

// The current length in bytes.
std::int64_t size(const Reader& file);

// True when the position is at the current length; a position past it (the
// file was cut short under the run) is a failure, 100 as a read there would
// give. Makes no system call while read-ahead bytes are buffered.
bool at_end(const Reader& file);

// Reads the next byte into target; 100 when no byte is obtained (target unchanged).
void read(Reader& file, unsigned char& target);

// Reads the next bytes, at least one and as many as are buffered (refilling
// the buffer if it is empty); 100 and an empty run when no byte is obtained.
// The run stays valid until the next operation on the file.
std::span<const unsigned char> read_run(Reader& file);

// Hands the bytes to the system before returning.
void write(const Writer& file, std::span<const unsigned char> bytes);

// Release the file. A failing close of the writer leaves its code pending,
// so that what the system reports only at close (a network file system's
// write-back) is not lost; nothing of a file only read can be lost there,
// and the reader's close never fails.
void close(Reader& file);
void close(Writer& file);

}  // namespace io
