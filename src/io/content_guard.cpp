// SPDX-License-Identifier: MIT
#include "io/content_guard.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <unistd.h>

#include "io/os_linux.h"

namespace os::posix {

namespace {

// The length of a regular file or block device as it is now; -1 if it
// cannot be told. What an earlier look said is no guide: another program
// may have written the file since.
std::int64_t length_now(int fd, const struct stat& file)
{
    if (S_ISBLK(file.st_mode)) return on_linux::device_length(fd);
    struct stat now;
    return fstat(fd, &now) == 0 ? static_cast<std::int64_t>(now.st_size) : -1;
}

// The most bytes compared at each end.
constexpr std::size_t compared = std::size_t{64} * 1024;

// Reads count bytes at offset with pread(), so that no position moves;
// false when they cannot all be read.
bool read_whole(int fd, unsigned char* data, std::size_t count, off_t offset)
{
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = pread(fd, data + done, count - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Whether count bytes (at most `compared`) at offset of two files are equal,
// or cannot be read: a guard that cannot compare must not let the cut through.
bool equal_or_unread(int a, int b, off_t offset, std::size_t count)
{
    static unsigned char first[compared];
    static unsigned char second[sizeof first];
    if (!read_whole(a, first, count, offset) || !read_whole(b, second, count, offset)) return true;
    return std::memcmp(first, second, count) == 0;
}

}  // namespace

bool may_hold(const Opened& output, const Opened& input)
{
    if (!S_ISREG(input.file.st_mode) && !S_ISBLK(input.file.st_mode)) return false;
    // The output's length is the one its last look found, once it was held;
    // an empty output (one the run made, say) holds nothing and costs no call.
    const std::int64_t length =
        S_ISREG(output.file.st_mode) ? static_cast<std::int64_t>(output.file.st_size) : on_linux::device_length(output.fd);
    if (length == 0) return false;
    const std::int64_t input_length = length_now(input.fd, input.file);
    if (length < 0 || input_length < 0) return true;
    if (input_length != length) return false;
    const std::size_t part = static_cast<std::size_t>(std::min<std::int64_t>(length, compared));
    return equal_or_unread(output.fd, input.fd, 0, part) &&
           equal_or_unread(output.fd, input.fd, static_cast<off_t>(length) - static_cast<off_t>(part), part);
}

}  // namespace os::posix
