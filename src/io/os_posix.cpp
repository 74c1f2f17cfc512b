// SPDX-License-Identifier: MIT
// The seam on POSIX systems.
//
// Holding: Windows opens without sharing; here a regular file is held with
// a non-blocking exclusive flock(), which keeps out only other programs that
// lock too. Devices are not held, as on Windows. An open also refuses a file
// the run has open already and its own standard output, however they are
// named, before anything is cut: a file that is standard output is open
// elsewhere already, which Windows would refuse too.
//
// Every decision is made on the opened descriptor, never on an earlier look
// at the name, which another program may change in between.
#include "io/os_posix.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace os {
namespace posix {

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

}  // namespace posix

namespace {

using io::Code;
using posix::code_for;

int fd_of(Handle handle) { return static_cast<int>(handle); }

// Whether two opened files are one object: devices by their device number,
// whatever node reaches them, everything else by device and inode.
bool same_object(const struct stat& a, const struct stat& b)
{
    if ((a.st_mode & S_IFMT) != (b.st_mode & S_IFMT)) return false;
    if (S_ISCHR(a.st_mode) || S_ISBLK(a.st_mode)) return a.st_rdev == b.st_rdev;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The files this run has open, so that no other open of the run reaches one
// of them under another name.
struct Held {
    int fd;
    struct stat file;
};
constexpr int max_held = 16;
Held g_held[max_held];
int g_held_count = 0;

bool is_held(const struct stat& file)
{
    for (int i = 0; i < g_held_count; ++i) {
        if (same_object(file, g_held[i].file)) return true;
    }
    return false;
}

// Whether file is the run's own standard output, where a write would mix
// with the message lines. A character device (a terminal, /dev/null) takes
// both unharmed.
bool is_standard_output(const struct stat& file)
{
    struct stat out;
    return fstat(STDOUT_FILENO, &out) == 0 && !S_ISCHR(out.st_mode) && same_object(file, out);
}

void release(int fd)
{
    for (int i = 0; i < g_held_count; ++i) {
        if (g_held[i].fd == fd) {
            g_held[i] = g_held[--g_held_count];
            return;
        }
    }
}

// Opens never wait: a FIFO or a device would otherwise block the open until
// some other program acts.
int open_retrying(const char* path, int flags)
{
    int fd;
    do fd = ::open(path, flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// ENOENT also stands for a missing directory on the path, which Windows
// tells apart as "path not found". A path the system answers with ENOENT is
// shorter than PATH_MAX (a longer one is ENAMETOOLONG), so its directory fits.
Code open_failure(const char* path, int error)
{
    const char* slash = std::strrchr(path, '/');
    if (error == ENOENT && slash != nullptr) {
        const std::size_t length = slash == path ? 1 : static_cast<std::size_t>(slash - path);
        char directory[PATH_MAX];
        if (length >= sizeof directory) return code_for(error);
        std::memcpy(directory, path, length);
        directory[length] = '\0';
        struct stat file;
        if (stat(directory, &file) != 0) return 3;
    }
    return code_for(error);
}

// Takes the exclusive lock; false when another holder has it. A file system
// without flock() leaves the file unheld, not unusable.
bool lock(int fd)
{
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return false;
        if (errno != EINTR) break;
    }
    return true;
}

// A FIFO as the output is written through a write-only descriptor of its
// own, never through one open for reading too: then a reader that goes away
// is EPIPE, not a write that waits for ever on this process's own read end.
// The name is opened again, write-only, and kept only if it is the same
// FIFO. The first descriptor is closed only then, so that a reader never
// sees a writer come and go (an end of file) before the real one; and only
// then can the write end tell whether another program reads: with none it
// is refused, rather than filled for nobody.
Code reopen_for_writing(const char* path, const struct stat& fifo, int& fd)
{
    const int first = fd;
    fd = open_retrying(path, O_WRONLY | O_CREAT);
    const int error = errno;
    (void)::close(first);
    if (fd < 0) return open_failure(path, error);
    struct stat file;
    if (fstat(fd, &file) != 0) return code_for(errno);
    if (!same_object(file, fifo)) return 5;
    pollfd end = {fd, POLLOUT, 0};
    if (poll(&end, 1, 0) < 0) return code_for(errno);
    return (end.revents & POLLERR) != 0 ? code_for(ENXIO) : 0;  // no reader
}

// Makes an opened file the run's: a FIFO output gets its own write-only
// descriptor, a regular file is locked, then the file is refused if the run
// has it open already or it is the run's standard output, and an output is
// cut, by the size it has once it is held. fd may be replaced (or be -1).
Code hold(const char* path, bool output, bool locked, int& fd)
{
    struct stat file;
    if (fstat(fd, &file) != 0) return code_for(errno);
    if (output && S_ISFIFO(file.st_mode)) {
        if (const Code code = reopen_for_writing(path, file, fd)) return code;
    }
    if (S_ISREG(file.st_mode) && !locked && !lock(fd)) return 5;
    if (g_held_count == max_held) return 4;
    if (is_held(file) || is_standard_output(file)) return 5;
    if (output && S_ISREG(file.st_mode)) {
        if (fstat(fd, &file) != 0) return code_for(errno);
        if (file.st_size != 0 && ftruncate(fd, 0) != 0) return code_for(errno);
    }
    // Transfers wait as usual: a FIFO's reader sets the pace.
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return code_for(errno);
    g_held[g_held_count++] = {fd, file};
    return 0;
}

}  // namespace

std::span<char* const> start(int argc, char** argv)
{
    // A standard descriptor found closed gets something that refuses writes,
    // so no file of the run lands there and console writes fail as they should.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) (void)::open("/dev/null", O_RDONLY);
    }
    // A reader that has gone makes a console write fail (101), and a file size
    // limit makes a write fail (EFBIG), instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    return argc > 0 ? std::span<char* const>(argv + 1, static_cast<std::size_t>(argc - 1)) : std::span<char* const>();
}

Handle standard_output() { return STDOUT_FILENO; }

Code open(const char* path, Disposition how, Handle& handle)
{
    const bool output = how == Disposition::create_always;
    bool made = false;
    int fd;
    if (!output) {
        fd = open_retrying(path, O_RDWR);
    } else {
        // Every open of the output carries O_CREAT, so that the kernel's
        // protections of shared directories apply and a dangling symbolic
        // link gets its target, as with the shell's >. O_EXCL first tells
        // whether this run made the file; nothing is cut before hold().
        fd = open_retrying(path, O_RDWR | O_CREAT | O_EXCL);
        made = fd >= 0;
        if (!made && errno == EEXIST) fd = open_retrying(path, O_RDWR | O_CREAT);
    }
    if (fd < 0) return open_failure(path, errno);

    // A file this run made is removed after a failure, but only while the
    // run holds it: so it is locked before anything else can fail. Another
    // run that took it first owns it.
    if (made && !lock(fd)) {
        (void)::close(fd);
        return 5;
    }
    if (const Code code = hold(path, output, made, fd)) {
        if (made) (void)unlink(path);
        if (fd >= 0) (void)::close(fd);
        return code;
    }
    handle = fd;
    return 0;
}

Code size(Handle handle, std::int64_t& size)
{
    const int fd = fd_of(handle);
    struct stat file;
    if (fstat(fd, &file) != 0) return code_for(errno);
    if (S_ISREG(file.st_mode)) {
        size = file.st_size;
        return 0;
    }
    // Devices are measured by moving to the end and back; a pipe refuses.
    const off_t here = lseek(fd, 0, SEEK_CUR);
    if (here < 0) return code_for(errno);
    const off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0) return code_for(errno);
    if (lseek(fd, here, SEEK_SET) < 0) return code_for(errno);
    size = end;
    return 0;
}

namespace {

// Waits until fd takes a write. Standard output may be a non-blocking
// pipe, the flag belonging to the open file description that the parent
// shares; the flag is left as it is, and a full pipe is waited on here.
bool room(int fd)
{
    pollfd end = {fd, POLLOUT, 0};
    int n;
    do n = poll(&end, 1, -1);
    while (n < 0 && errno == EINTR);
    return n > 0;
}

template <typename Call>
Code transfer(Call call, int fd, bool writing, std::size_t& done)
{
    ssize_t n;
    do n = call();
    while (n < 0 && (errno == EINTR || (writing && errno == EAGAIN && room(fd))));
    if (n < 0) {
        done = 0;
        return code_for(errno, writing);
    }
    done = static_cast<std::size_t>(n);
    return 0;
}

}  // namespace

Code read(Handle handle, unsigned char* data, std::size_t count, std::size_t& done)
{
    return transfer([&] { return ::read(fd_of(handle), data, count); }, fd_of(handle), false, done);
}

Code write(Handle handle, const unsigned char* data, std::size_t count, std::size_t& done)
{
    return transfer([&] { return ::write(fd_of(handle), data, count); }, fd_of(handle), true, done);
}

Code close(Handle handle)
{
    const int fd = fd_of(handle);
    struct stat file;
    release(fd);
    const bool known = fstat(fd, &file) == 0;
    const int error = errno;
    if (known && S_ISCHR(file.st_mode)) return 0;
    // A file that cannot be looked at is released all the same, and the
    // failed look is reported. After EINTR the descriptor is gone all the
    // same on Linux.
    const bool closed = ::close(fd) == 0 || errno == EINTR;
    if (!known) return code_for(error);
    return closed ? 0 : code_for(errno, true);
}

void exit(int status) { _exit(status); }

}  // namespace os
