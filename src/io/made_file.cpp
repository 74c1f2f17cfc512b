// SPDX-License-Identifier: MIT
#include "io/made_file.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "io/os_linux.h"

namespace os::posix {

using io::Code;

void remove_made(const PathAt& path_at, int fd)
{
    struct stat made;
    if (fstat(fd, &made) != 0) return;
    char name[PATH_MAX];
    char target[PATH_MAX];
    if (std::snprintf(name, sizeof name, "%s", path_at.name) >= static_cast<int>(sizeof name)) return;
    // The name, each link the open may have followed, then the target.
    for (int looks = 0; looks <= on_linux::max_links; ++looks) {
        struct stat now;
        if (fstatat(path_at.dir, name, &now, AT_SYMLINK_NOFOLLOW) != 0) return;
        if (same_object(now, made)) {
            (void)unlinkat(path_at.dir, name, 0);
            return;
        }
        if (!S_ISLNK(now.st_mode)) return;
        const ssize_t n = readlinkat(path_at.dir, name, target, sizeof target);
        if (n <= 0 || n == static_cast<ssize_t>(sizeof target)) return;
        // A relative target is relative to the link's own directory.
        const char* const slash = std::strrchr(name, '/');
        const int kept = target[0] == '/' || slash == nullptr ? 0 : static_cast<int>(slash - name + 1);
        if (kept + n >= static_cast<ssize_t>(sizeof name)) return;
        std::memcpy(name + kept, target, static_cast<std::size_t>(n));
        name[kept + n] = '\0';
    }
}

}  // namespace os::posix
