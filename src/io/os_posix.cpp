// SPDX-License-Identifier: MIT
// The seam on POSIX systems.
//
// Holding: Windows opens without sharing; here a regular file or a FIFO is
// held with a non-blocking exclusive flock(), which keeps out only other
// programs that lock too, and a block device is claimed for the run alone
// (which Linux refuses while the system uses it). Character devices are not
// held, as on Windows. Which opened files an open refuses, and in which
// order it checks and takes them, are the rules of os_posix_rules.cpp, over
// what this file learns of the file; what only Linux tells is os_linux.cpp.
//
// Every decision is made on the opened descriptor, never on an earlier look
// at the name, which another program may change in between.
#include "io/os_posix.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/os_linux.h"
#include "io/os_posix_rules.h"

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

namespace {

using io::Code;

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

// Whether descriptor fd reads the FIFO.
bool reads(int fd, const struct stat& fifo)
{
    struct stat file;
    if (fstat(fd, &file) != 0 || !same_object(file, fifo)) return false;
    const int flags = fcntl(fd, F_GETFL);
    return flags != -1 && (flags & O_ACCMODE) != O_WRONLY;
}

// The fallback where the descriptors cannot be listed: every descriptor
// number up to the limit, a batch at a time; poll() marks the closed ones.
bool polled_read_by_this_run(const struct stat& fifo, int except)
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
            if ((batch[i].revents & POLLNVAL) == 0 && batch[i].fd != except && reads(batch[i].fd, fifo)) return true;
        }
    }
    return false;
}

// Whether the run itself has the FIFO open for reading, under a descriptor
// other than `except` (an inherited one, say): it may be its only reader,
// and a write that fills the pipe would then wait for ever on the run itself.
// The open descriptors are listed, so the cost follows how many are open,
// not the descriptor limit; only where they cannot be listed is every
// number up to the limit looked at.
bool read_by_this_run(const struct stat& fifo, int except)
{
    struct Look {
        const struct stat& fifo;
        int except;
    } look = {fifo, except};
    bool listed = false;
    const bool found = on_linux::any_open_descriptor(
        [](int fd, const void* context) {
            const Look& look = *static_cast<const Look*>(context);
            return fd != look.except && reads(fd, look.fifo);
        },
        &look, listed);
    return listed ? found : polled_read_by_this_run(fifo, except);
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

// Opens name in dir (for a file it makes, with the usual permissions),
// again when a signal interrupts the open.
int open_at(int dir, const char* name, int flags)
{
    int fd;
    do fd = ::openat(dir, name, flags | O_CLOEXEC | O_NOCTTY, 0666);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Opens never wait: a FIFO or a device would otherwise block the open until
// some other program acts.
int open_retrying(const Place& place, int flags) { return open_at(place.dir, place.name, flags | O_NONBLOCK); }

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
    do dir = ::open(directory, on_linux::directory_flags | O_CLOEXEC);
    while (dir < 0 && errno == EINTR);
    if (dir < 0) return open_failure(path, errno);
    place = {dir, slash + 1};
    return 0;
}

// Removes the file the run made (open as fd), if its name still leads to
// it: another program may have put another file there meanwhile. (Between
// this look and the removal a window of two system calls remains.) A name
// that is a symbolic link leads, link by link, to the target the run made.
void remove_made(const Place& place, int fd)
{
    struct stat made;
    if (fstat(fd, &made) != 0) return;
    char name[PATH_MAX];
    char target[PATH_MAX];
    if (std::snprintf(name, sizeof name, "%s", place.name) >= static_cast<int>(sizeof name)) return;
    // The name, each link the open may have followed, then the target.
    for (int looks = 0; looks <= on_linux::max_links; ++looks) {
        struct stat now;
        if (fstatat(place.dir, name, &now, AT_SYMLINK_NOFOLLOW) != 0) return;
        if (same_object(now, made)) {
            (void)unlinkat(place.dir, name, 0);
            return;
        }
        if (!S_ISLNK(now.st_mode)) return;
        const ssize_t n = readlinkat(place.dir, name, target, sizeof target);
        if (n <= 0 || n == static_cast<ssize_t>(sizeof target)) return;
        // A relative target is relative to the link's own directory.
        const char* const slash = std::strrchr(name, '/');
        const int kept = target[0] == '/' || slash == nullptr ? 0 : static_cast<int>(slash - name + 1);
        if (kept + n >= static_cast<ssize_t>(sizeof name)) return;
        std::memcpy(name + kept, target, static_cast<std::size_t>(n));
        name[kept + n] = '\0';
    }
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

// No other program reads the FIFO yet: as the shell's > does, the run waits,
// in an open that blocks until a reader opens the FIFO. The open goes
// through a name of the descriptor itself, so that it reaches this FIFO
// whatever the path leads to meanwhile (where the system has no such name,
// through the path, checked again). fd, write-only, stays open while the run
// waits, so that a reader that comes sees a writer from then on. A signal
// that ends the process ends the wait: nothing has been written or made by
// then.
Code wait_for_reader(const Place& place, const struct stat& fifo, int& fd)
{
    char self[32];
    on_linux::name_of_descriptor(fd, self);
    int waited = open_at(AT_FDCWD, self, O_WRONLY);
    if (waited < 0 && errno == ENOENT) waited = open_at(place.dir, place.name, O_WRONLY);
    if (waited < 0) return code_for(errno);
    (void)::close(fd);
    fd = waited;
    struct stat file;
    if (fstat(fd, &file) != 0) return code_for(errno);
    return same_object(file, fifo) ? 0 : 5;
}

// A FIFO as the output is written through a write-only descriptor of its
// own, never through one open for reading too: then a reader that goes away
// is EPIPE, not a write that waits for ever on this process's own read end.
// The name is opened again, write-only, and kept only if it is the same
// FIFO; without O_CREAT, so that a name removed meanwhile makes nothing (the
// first open passed the kernel's checks for O_CREAT). The first descriptor
// is closed only then, so that a reader never sees a writer come and go (an
// end of file) before the real one. A FIFO that the run reads itself is
// refused before anything waits; with no other reader, the run waits for one.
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
    return (end.revents & POLLERR) != 0 ? wait_for_reader(place, fifo, fd) : 0;
}

// Claims a block device for the run alone: an open with O_EXCL (and without
// O_CREAT) fails with EBUSY while the system uses the device (a mounted file
// system, swap, a member of LVM, dm-crypt or md) or another program claims it
// so. The name is opened again so and kept only if it is the same device.
Code claim(const Place& place, const struct stat& device, int& fd)
{
    const int claimed = open_retrying(place, O_RDWR | on_linux::claim_flag);
    if (claimed < 0) return code_for(errno);
    struct stat file;
    const bool same = fstat(claimed, &file) == 0 && same_object(file, device);
    (void)::close(fd);
    fd = claimed;
    return same ? 0 : 5;
}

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

// Whether an existing output holds what the input holds: the same length
// and the same bytes at its start and its end. This sees the input through
// any other file system (an overlay's layers, a FUSE mirror), where no
// identity crosses, and refuses a byte-for-byte copy of the input as well.
// The lengths come first: a conversion's output is never as long as its
// input, so this costs a call only for a file of the input's length.
bool same_content(const Opened& output, const Opened& input)
{
    if (!S_ISREG(input.file.st_mode) && !S_ISBLK(input.file.st_mode)) return false;
    const std::int64_t length = length_of(output);
    if (length <= 0 || length_of(input) != length) return false;
    const std::size_t part = static_cast<std::size_t>(std::min<std::int64_t>(length, compared));
    return equal_at(output.fd, input.fd, 0, part) &&
           equal_at(output.fd, input.fd, static_cast<off_t>(length) - static_cast<off_t>(part), part);
}

// An opened file as the rules see it (os_posix_rules.h): the answers and
// steps over its descriptor, which a step may replace (or leave -1).
class Opening final : public Probe {
public:
    Opening(const char* path, const Place& place, bool output, bool locked, int& fd)
        : path_(path), place_(place), output_(output), locked_(locked), fd_(fd)
    {
    }
    [[nodiscard]] Opened opened() const { return {fd_, file_}; }

    Code look() override { return fstat(fd_, &file_) == 0 ? 0 : code_for(errno); }
    Kind kind() override
    {
        if (S_ISREG(file_.st_mode)) return Kind::regular;
        if (S_ISFIFO(file_.st_mode)) return Kind::fifo;
        if (S_ISCHR(file_.st_mode)) return Kind::character;
        if (S_ISBLK(file_.st_mode)) return Kind::block;
        return Kind::other;
    }
    bool no_room() override { return g_held_count == max_held; }
    bool held_by_run() override { return is_held(file_); }
    bool standard_stream() override { return is_standard(file_, output_); }
    bool shares_bytes() override
    {
        for (int i = 0; i < g_held_count; ++i) {
            if (on_linux::shares_bytes(fd_, file_, g_held[i].fd, g_held[i].file)) return true;
        }
        return false;
    }
    bool new_terminal() override { return on_linux::is_new_terminal(fd_); }
    Code take_fifo() override { return reopen_for_writing(path_, place_, file_, fd_); }
    Code claim() override { return posix::claim(place_, file_, fd_); }
    bool locked_elsewhere() override { return !locked_ && !lock(fd_); }
    Code make_blocking() override
    {
        const int flags = fcntl(fd_, F_GETFL);
        return flags != -1 && fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) == 0 ? 0 : code_for(errno);
    }
    Code look_again() override { return look(); }
    bool same_content() override
    {
        for (int i = 0; i < g_held_count; ++i) {
            if (posix::same_content(opened(), g_held[i])) return true;
        }
        return false;
    }
    Code cut() override { return file_.st_size == 0 || ftruncate(fd_, 0) == 0 ? 0 : code_for(errno); }

private:
    const char* path_;
    const Place& place_;
    bool output_;
    bool locked_;
    int& fd_;
    struct stat file_ {};
};

// Makes an opened file the run's, if the rules let it (os_posix_rules.cpp).
Code hold(const char* path, const Place& place, bool output, bool locked, int& fd)
{
    Opening opening(path, place, output, locked, fd);
    if (const Code code = posix::hold(opening, output)) return code;
    g_held[g_held_count++] = opening.opened();
    return 0;
}

}  // namespace
}  // namespace posix

using namespace posix;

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
        if (!made && errno == EEXIST) fd = open_retrying(place, O_RDWR | O_CREAT | O_NOFOLLOW);
        // A symbolic link (ELOOP above): it is followed, and if it dangles
        // the open makes its target, which is then the run's to remove.
        struct stat target;
        if (!made && fd < 0 && errno == ELOOP) {
            made = fstatat(place.dir, place.name, &target, 0) != 0 && errno == ENOENT;
            fd = open_retrying(place, O_RDWR | O_CREAT);
            made = made && fd >= 0;
        }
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
