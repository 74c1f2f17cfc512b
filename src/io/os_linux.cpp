// SPDX-License-Identifier: MIT
// What only Linux tells: the flags of its opens, block device sizes,
// pseudo-terminals and the process's own descriptors. What holds a file's
// bytes is os_linux_holders.cpp.
#include "io/os_linux.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace os::on_linux {

const int directory_flags = O_PATH | O_DIRECTORY;
const int reach_flag = O_PATH;
const int claim_flag = O_EXCL;

std::int64_t device_length(int fd)
{
    std::uint64_t bytes = 0;
    // Any failing ioctl, such as on a descriptor that is not a block device, gives -1.
    return ioctl(fd, BLKGETSIZE64, &bytes) == 0 ? static_cast<std::int64_t>(bytes) : -1;
}

bool is_new_terminal(int fd)
{
    unsigned number = 0;
    // TIOCGPTN succeeds only on a pseudo-terminal master; the number it stores does not matter,
    // only whether it answers.
    return ioctl(fd, TIOCGPTN, &number) == 0;
}

bool any_open_descriptor(bool (*visit)(int fd, const void* context), const void* context, bool& listed)
{
    const int list = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    listed = list >= 0;
    if (!listed) return false;
    alignas(dirent64) char entries[4096];
    bool found = false;
    ssize_t n = 0;
    while (!found && (n = getdents64(list, entries, sizeof entries)) > 0) {
        for (ssize_t at = 0; at < n && !found;) {
            const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
            // The step to the next record is taken before any check, so a skipped entry still
            // moves on.
            at += entry->d_reclen;
            const char* const name = entry->d_name;
            int fd = -1;
            const auto [end, error] = std::from_chars(name, name + std::strlen(name), fd);
            // "." and ".." do not parse as numbers and are passed over, as is the listing's own
            // descriptor.
            if (error != std::errc() || *end != '\0' || fd == list) continue;
            found = visit(fd, context);
        }
    }
    (void)::close(list);
    // A read error before any match leaves listed false, so the caller falls back to polling.
    listed = found || n == 0;
    return found;
}

// The 32 bytes hold the 14-character prefix plus any int of up to 11 characters and the
// terminator.
void name_of_descriptor(int fd, char (&name)[32]) { (void)std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd); }

}  // namespace os::on_linux
