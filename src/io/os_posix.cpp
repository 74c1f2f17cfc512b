// SPDX-License-Identifier: MIT
// The seam on POSIX systems.
//
// Holding: Windows opens without sharing; here a regular file or a FIFO is
// held with a non-blocking exclusive flock(), which keeps out only other
// programs that lock too. Devices are not held, as on Windows. An open also
// refuses, however they are named and before anything is cut, a file the run
// has open already (or whose bytes a device the run has open holds, or the
// other way round) and the run's own standard descriptors: a file that is
// one of them is open elsewhere already, which Windows would refuse too.
//
// Every decision is made on the opened descriptor, never on an earlier look
// at the name, which another program may change in between.
#include "io/os_posix.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>

#include <fcntl.h>
#include <linux/loop.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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

dev_t whole_disk(dev_t device)
{
    char path[64];
    (void)std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/partition", major(device), minor(device));
    if (access(path, F_OK) != 0) return device;
    (void)std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/../dev", major(device), minor(device));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return device;
    char text[32];
    const ssize_t n = ::read(fd, text, sizeof text);
    (void)::close(fd);
    unsigned numbers[2] = {0, 0};
    const char* at = text;
    const char* const end = text + (n > 0 ? n : 0);
    for (unsigned& number : numbers) {
        const auto [next, error] = std::from_chars(at, end, number);
        if (error != std::errc() || next == end) return device;
        at = next + 1;  // past the colon, then the line end
    }
    return makedev(numbers[0], numbers[1]);
}

}  // namespace posix

namespace {

using io::Code;
using posix::code_for;
using posix::whole_disk;

int fd_of(Handle handle) { return static_cast<int>(handle); }

// Whether two opened files are one object: devices by their device number,
// whatever node reaches them, everything else by device and inode.
bool same_object(const struct stat& a, const struct stat& b)
{
    if ((a.st_mode & S_IFMT) != (b.st_mode & S_IFMT)) return false;
    if (S_ISCHR(a.st_mode) || S_ISBLK(a.st_mode)) return a.st_rdev == b.st_rdev;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// An opened file: its descriptor and what fstat() said of it.
struct Opened {
    int fd;
    struct stat file;
};

// The files this run has open, so that no other open of the run reaches one
// of them under another name, or their bytes through a device.
constexpr int max_held = 16;
Opened g_held[max_held];
int g_held_count = 0;

bool is_held(const struct stat& file)
{
    for (int i = 0; i < g_held_count; ++i) {
        if (same_object(file, g_held[i].file)) return true;
    }
    return false;
}

// Whether file is one of the run's standard descriptors that an open must
// not reach: for the output any of the three (written, it would mix with
// the message lines, be read back by the run itself or land among another
// program's messages), for the input standard output. A character device
// (a terminal, /dev/null) takes both unharmed.
bool is_standard(const struct stat& file, bool output)
{
    const int first = output ? STDIN_FILENO : STDOUT_FILENO;
    const int last = output ? STDERR_FILENO : STDOUT_FILENO;
    for (int fd = first; fd <= last; ++fd) {
        struct stat standard;
        if (fstat(fd, &standard) == 0 && !S_ISCHR(standard.st_mode) && same_object(file, standard)) return true;
    }
    return false;
}

// Whether writing one of two opened files changes the other's bytes when
// they are not one object: a loop device and its backing file, or a block
// device and a file on the file system it holds, or a partition and its disk.
bool device_holds(const Opened& device, const Opened& other)
{
    if (!S_ISREG(other.file.st_mode) && !S_ISBLK(other.file.st_mode)) return false;
    loop_info64 loop{};
    if (S_ISREG(other.file.st_mode) && ioctl(device.fd, LOOP_GET_STATUS64, &loop) == 0 &&
        loop.lo_device == other.file.st_dev && loop.lo_inode == other.file.st_ino) {
        return true;
    }
    const dev_t where = S_ISBLK(other.file.st_mode) ? other.file.st_rdev : other.file.st_dev;
    return where == device.file.st_rdev || whole_disk(where) == device.file.st_rdev;
}

bool shares_bytes(const Opened& a, const Opened& b)
{
    return (S_ISBLK(a.file.st_mode) && device_holds(a, b)) || (S_ISBLK(b.file.st_mode) && device_holds(b, a));
}

// A new pseudo-terminal master: every open of one makes a new terminal,
// whose other end nobody has open, so nothing would ever read what is written.
bool is_new_terminal(int fd)
{
    unsigned number = 0;
    return ioctl(fd, TIOCGPTN, &number) == 0;
}

// Whether the run itself has the FIFO open for reading, under a descriptor
// other than `except` (an inherited one, say): it may be its only reader,
// and a write that fills the pipe would then wait for ever on the run itself.
// Open descriptors are found a batch at a time: poll() marks closed ones.
bool read_by_this_run(const struct stat& fifo, int except)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    const int count = limit.rlim_cur < INT_MAX ? static_cast<int>(limit.rlim_cur) : INT_MAX;
    pollfd batch[1024];
    for (int first = 0; first < count; first += static_cast<int>(std::size(batch))) {
        const int n = std::min(count - first, static_cast<int>(std::size(batch)));
        for (int i = 0; i < n; ++i) batch[i] = {first + i, 0, 0};
        if (poll(batch, static_cast<nfds_t>(n), 0) < 0) return false;
        for (int i = 0; i < n; ++i) {
            const int fd = batch[i].fd;
            struct stat file;
            if ((batch[i].revents & POLLNVAL) != 0 || fd == except || fstat(fd, &file) != 0) continue;
            const int flags = fcntl(fd, F_GETFL);
            if (same_object(file, fifo) && flags != -1 && (flags & O_ACCMODE) != O_WRONLY) return true;
        }
    }
    return false;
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

// Where an output is made: the directory its path names, opened first, and
// the last part of the path. A file the run makes is made in that directory
// and removed from it after a failure, even if meanwhile the directory was
// renamed and another put in its place. A path without a directory part (or
// naming a directory) stays relative to the working directory, which
// follows its renames all the same.
struct Place {
    int dir = AT_FDCWD;
    const char* name = "";
};

// Opens never wait: a FIFO or a device would otherwise block the open until
// some other program acts.
int open_retrying(const Place& place, int flags)
{
    int fd;
    do fd = ::openat(place.dir, place.name, flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
    while (fd < 0 && errno == EINTR);
    return fd;
}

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

Code open_place(const char* path, Place& place)
{
    place = {AT_FDCWD, path};
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr || slash[1] == '\0') return 0;
    char directory[PATH_MAX];
    if (!copy_directory(path, slash, directory)) return code_for(ENAMETOOLONG);
    int dir;
    do dir = ::open(directory, O_PATH | O_DIRECTORY | O_CLOEXEC);
    while (dir < 0 && errno == EINTR);
    if (dir < 0) return open_failure(path, errno);
    place = {dir, slash + 1};
    return 0;
}

// Removes the file the run made (open as fd), if its name still leads to
// it: another program may have put another file there meanwhile. (Between
// this look and the removal a window of two system calls remains.)
void remove_made(const Place& place, int fd)
{
    struct stat made;
    struct stat now;
    if (fstat(fd, &made) == 0 && fstatat(place.dir, place.name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_object(now, made))
        (void)unlinkat(place.dir, place.name, 0);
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
// FIFO; without O_CREAT, so that a name removed meanwhile makes nothing (the
// first open passed the kernel's checks for O_CREAT). The first descriptor
// is closed only then, so that a reader never sees a writer come and go (an
// end of file) before the real one; and only then can the write end tell
// whether another program reads: with none it is refused, rather than
// filled for nobody, and so is a FIFO that the run reads itself.
Code reopen_for_writing(const char* path, const Place& place, const struct stat& fifo, int& fd)
{
    const int first = fd;
    fd = open_retrying(place, O_WRONLY);
    const int error = errno;
    (void)::close(first);
    if (fd < 0) return open_failure(path, error);
    struct stat file;
    if (fstat(fd, &file) != 0) return code_for(errno);
    if (!same_object(file, fifo) || read_by_this_run(fifo, fd)) return 5;
    pollfd end = {fd, POLLOUT, 0};
    if (poll(&end, 1, 0) < 0) return code_for(errno);
    return (end.revents & POLLERR) != 0 ? code_for(ENXIO) : 0;  // no reader
}

// Makes an opened file the run's. Every check comes first: the file is
// refused if the run has it open already, or its bytes through a device,
// or it is one of the run's standard descriptors (see is_standard), or it
// is an output nothing would read; a FIFO output gets its own write-only
// descriptor. Then a regular file or FIFO is locked, the descriptor made
// blocking, and last, once nothing else can fail, an output is cut, by the
// size it has once it is held. fd may be replaced (or be -1).
Code hold(const char* path, const Place& place, bool output, bool locked, int& fd)
{
    Opened opened = {fd, {}};
    struct stat& file = opened.file;
    if (fstat(fd, &file) != 0) return code_for(errno);
    if (g_held_count == max_held) return 4;
    if (is_held(file) || is_standard(file, output)) return 5;
    for (int i = 0; i < g_held_count; ++i) {
        if (shares_bytes(opened, g_held[i])) return 5;
    }
    if (output && S_ISCHR(file.st_mode) && is_new_terminal(fd)) return 5;
    if (output && S_ISFIFO(file.st_mode)) {
        if (const Code code = reopen_for_writing(path, place, file, fd)) return code;
    }
    if ((S_ISREG(file.st_mode) || S_ISFIFO(file.st_mode)) && !locked && !lock(fd)) return 5;
    // Transfers wait as usual: a FIFO's reader sets the pace.
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return code_for(errno);
    if (output && S_ISREG(file.st_mode)) {
        if (fstat(fd, &file) != 0) return code_for(errno);
        if (file.st_size != 0 && ftruncate(fd, 0) != 0) return code_for(errno);
    }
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
    Place place = {AT_FDCWD, path};
    bool made = false;
    int fd;
    if (!output) {
        fd = open_retrying(place, O_RDWR);
    } else {
        if (const Code code = open_place(path, place)) return code;
        // Every open of the output carries O_CREAT, so that the kernel's
        // protections of shared directories apply and a dangling symbolic
        // link gets its target, as with the shell's >. O_EXCL first tells
        // whether this run made the file; nothing is cut before hold().
        fd = open_retrying(place, O_RDWR | O_CREAT | O_EXCL);
        made = fd >= 0;
        if (!made && errno == EEXIST) fd = open_retrying(place, O_RDWR | O_CREAT);
    }
    Code code = fd < 0 ? open_failure(path, errno) : 0;

    // A file this run made is removed after a failure, but only while the
    // run holds it: so it is locked before anything else can fail. Another
    // run that took it first owns it.
    if (code == 0 && made && !lock(fd)) {
        made = false;
        code = 5;
    }
    if (code == 0) code = hold(path, place, output, made, fd);
    if (code != 0) {
        if (made) remove_made(place, fd);
        if (fd >= 0) (void)::close(fd);
    } else {
        handle = fd;
    }
    if (place.dir != AT_FDCWD) (void)::close(place.dir);
    return code;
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
