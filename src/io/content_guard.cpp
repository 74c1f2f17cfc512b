// SPDX-License-Identifier: MIT
#include "io/content_guard.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <unistd.h>

#include "io/os_linux.h"

namespace os::posix {

using io::Code;

namespace {

// The size of a regular file or block device; -1 if unknown. A regular
// file's comes from its status, with no call.
std::int64_t length_of(const Opened& opened)
{
    if (S_ISREG(opened.file.st_mode)) return opened.file.st_size;
    return S_ISBLK(opened.file.st_mode) ? on_linux::device_length(opened.fd) : -1;
}

// Whether count bytes (at most `compared`) at offset of two files are equal, read with pread()
// so that neither position moves.
constexpr std::size_t compared = std::size_t{64} * 1024;

bool equal_at(int a, int b, off_t offset, std::size_t count)
{
    static unsigned char first[compared];
    static unsigned char second[sizeof first];
    const auto whole = [&](int fd, unsigned char* data) {
        std::size_t done = 0;
        while (done < count) {
            const ssize_t n = pread(fd, data + done, count - done, offset + static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    };
    return whole(a, first) && whole(b, second) && std::memcmp(first, second, count) == 0;
}

}  // namespace

bool same_content(const Opened& output, const Opened& input)
{
    if (!S_ISREG(input.file.st_mode) && !S_ISBLK(input.file.st_mode)) return false;
    const std::int64_t length = length_of(output);
    if (length <= 0 || length_of(input) != length) return false;
    const std::size_t part = static_cast<std::size_t>(std::min<std::int64_t>(length, compared));
    return equal_at(output.fd, input.fd, 0, part) &&
           equal_at(output.fd, input.fd, static_cast<off_t>(length) - static_cast<off_t>(part), part);
}

}  // namespace os::posix
