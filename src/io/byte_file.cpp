// SPDX-License-Identifier: MIT
#include "io/byte_file.h"

#include "io/hand_over.h"

namespace io {
namespace {

// Makes at least one byte available at buffer[head]; 100 if none comes.
bool filled(ByteFile& file)
{
    if (file.head < file.tail) return true;
    std::size_t done = 0;
    file.head = file.tail = 0;
    if (os::read(file.handle, file.buffer, sizeof file.buffer, done) != 0 || done == 0) {
        fail(read_failed);
        return false;
    }
    file.tail = done;
    return true;
}

void open_as(ByteFile& file, os::Disposition how)
{
    if (pending()) return;
    if (const Code code = os::open(file.name, how, file.handle)) fail(code);
}

}  // namespace

void bind(ByteFile& file, const char* path)
{
    file.handle = os::no_handle;
    file.name = path;
    file.created = false;
    file.position = 0;
    file.head = file.tail = 0;
}

void open_existing(ByteFile& file) { open_as(file, os::Disposition::open_existing); }
void create(ByteFile& file)
{
    open_as(file, os::Disposition::create_always);
    file.created = true;
}

std::int64_t size(const ByteFile& file)
{
    if (pending()) return 0;
    std::int64_t length = 0;
    if (const Code code = os::size(file.handle, length)) {
        fail(code);
        return 0;
    }
    return length;
}

bool at_end(const ByteFile& file)
{
    if (pending() || file.head < file.tail) return false;
    const std::int64_t length = size(file);
    if (pending() != 0) return false;
    // A position past the end means that another program cut the file short
    // under the run (one that does not lock): what was read belongs to a
    // version that no longer exists, so the copy must not end as if complete.
    if (file.position > length) {
        fail(read_failed);
        return false;
    }
    return file.position == length;
}

void read(ByteFile& file, unsigned char& target)
{
    if (pending() || !filled(file)) return;
    target = file.buffer[file.head++];
    ++file.position;
}

std::span<const unsigned char> read_run(ByteFile& file)
{
    if (pending() || !filled(file)) return {};
    const std::span<const unsigned char> run(file.buffer + file.head, file.tail - file.head);
    file.head = file.tail;
    file.position += static_cast<std::int64_t>(run.size());
    return run;
}

void write(const ByteFile& file, std::span<const unsigned char> bytes)
{
    if (pending()) return;
    if (const Code code = hand_over(file.handle, bytes)) fail(code);
}

void close(ByteFile& file)
{
    if (pending() || file.handle == os::no_handle) return;
    const os::Handle handle = file.handle;
    file.handle = os::no_handle;
    const Code code = os::close(handle);
    if (code != 0 && file.created) fail(code);
}

}  // namespace io
