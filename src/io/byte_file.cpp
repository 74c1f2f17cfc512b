// SPDX-License-Identifier: MIT
#include "io/byte_file.h"

#include <type_traits>

#include "io/hand_over.h"
#include "io/os.h"

namespace io {

static_assert(std::is_same_v<FileHandle, os::Handle> && not_open == os::no_handle);

namespace {

// Makes at least one byte available at buffer[head]; 100 if none comes.
bool filled(Reader& file)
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

void open_as(FileHandle& handle, const char* name, os::Disposition how)
{
    if (pending()) return;
    if (const Code code = os::open(name, how, handle)) fail(code);
}

// Takes the handle out of the record and closes it; 0 when none was open.
Code release(FileHandle& handle)
{
    if (pending() || handle == not_open) return 0;
    const FileHandle open = handle;
    handle = not_open;
    return os::close(open);
}

}  // namespace

void bind(Reader& file, const char* path)
{
    file.handle = not_open;
    file.name = path;
    file.position = 0;
    file.head = file.tail = 0;
}

void bind(Writer& file, const char* path)
{
    file.handle = not_open;
    file.name = path;
}

void open_existing(Reader& file) { open_as(file.handle, file.name, os::Disposition::open_existing); }
void create(Writer& file) { open_as(file.handle, file.name, os::Disposition::create_always); }

std::int64_t size(const Reader& file)
{
    if (pending()) return 0;
    std::int64_t length = 0;
    if (const Code code = os::size(file.handle, length)) {
        fail(code);
        return 0;
    }
    return length;
}

bool at_end(const Reader& file)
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

void read(Reader& file, unsigned char& target)
{
    if (pending() || !filled(file)) return;
    target = file.buffer[file.head++];
    ++file.position;
}

std::span<const unsigned char> read_run(Reader& file)
{
    if (pending() || !filled(file)) return {};
    const std::span<const unsigned char> run(file.buffer + file.head, file.tail - file.head);
    file.head = file.tail;
    file.position += static_cast<std::int64_t>(run.size());
    return run;
}

void write(const Writer& file, std::span<const unsigned char> bytes)
{
    if (pending()) return;
    if (const Code code = hand_over(file.handle, bytes)) fail(code);
}

void close(Reader& file) { (void)release(file.handle); }

void close(Writer& file)
{
    if (const Code code = release(file.handle)) fail(code);
}

}  // namespace io
