// SPDX-License-Identifier: MIT
#include "io/posix_files.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include <unistd.h>

#include "io/os_linux.h"

namespace os::posix {

using io::Code;

io::Code code_for(int error, bool writing)
{
    switch (error) {
    case ENOENT: return 2;        // file not found
    case ENOTDIR: return 3;       // path not found
    case EMFILE:
    case ENFILE: return 4;        // too many open files
    case EACCES:
    case EPERM:
    case EISDIR:
    case ETXTBSY:
    case EWOULDBLOCK: return 5;   // access denied (and the sharing violation)
    case EBADF: return 6;         // invalid handle
    case ENOMEM: return 8;        // not enough memory
    case EEXIST: return 80;       // file exists
    case EINVAL: return 87;       // invalid parameter
    case ENOSPC:
    case EDQUOT: return 112;      // disk full
    case ESPIPE: return 132;      // seek on a device
    case EROFS: return 150;       // write protected (19)
    case EIO: return writing ? io::write_fault : io::read_fault;
    case EBUSY: return 170;       // busy
    case ENAMETOOLONG: return 206;  // file name too long
    case EFBIG: return 223;       // file too large
    case EPIPE: return 232;       // the pipe is being closed
    case ELOOP: return 1921;      // name cannot be resolved
    default: return io::general_failure;
    }
}

bool same_object(const struct stat& a, const struct stat& b)
{
    if ((a.st_mode & S_IFMT) != (b.st_mode & S_IFMT)) return false;
    if (S_ISCHR(a.st_mode) || S_ISBLK(a.st_mode)) return a.st_rdev == b.st_rdev;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int open_at(int dir, const char* name, int flags)
{
    int fd;
    do fd = ::openat(dir, name, flags | O_CLOEXEC | O_NOCTTY, 0666);
    while (fd < 0 && errno == EINTR);
    return fd;
}

int open_without_waiting(const PathAt& path_at, int flags) { return open_at(path_at.dir, path_at.name, flags | O_NONBLOCK); }

namespace {

// Copies the part of path before its last slash (slash points at it; "/"
// for a name right under the root) into directory; false if it does not fit.
bool copy_directory(const char* path, const char* slash, char (&directory)[PATH_MAX])
{
    const std::size_t length = slash == path ? 1 : static_cast<std::size_t>(slash - path);
    if (length >= sizeof directory) return false;
    std::memcpy(directory, path, length);
    directory[length] = '\0';
    return true;
}

}  // namespace

// ENOENT also stands for a missing directory on the path, which Windows
// tells apart as "path not found". A path the system answers with ENOENT is
// shorter than PATH_MAX (a longer one is ENAMETOOLONG), so its directory fits.
Code open_failure(const char* path, int error)
{
    const char* slash = std::strrchr(path, '/');
    if (error == ENOENT && slash != nullptr) {
        char directory[PATH_MAX];
        if (!copy_directory(path, slash, directory)) return code_for(error);
        struct stat file;
        if (stat(directory, &file) != 0) return 3;
    }
    return code_for(error);
}

Code open_directory_of(const char* path, PathAt& path_at)
{
    path_at = {AT_FDCWD, path};
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr || slash[1] == '\0') return 0;
    char directory[PATH_MAX];
    if (!copy_directory(path, slash, directory)) return code_for(ENAMETOOLONG);
    int dir;
    do dir = ::open(directory, on_linux::directory_flags | O_CLOEXEC);
    while (dir < 0 && errno == EINTR);
    if (dir < 0) return open_failure(path, errno);
    path_at = {dir, slash + 1};
    return 0;
}

}  // namespace os::posix
