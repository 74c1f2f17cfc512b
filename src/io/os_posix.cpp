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
#include "io/os.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io/content_guard.h"
#include "io/fifo_output.h"
#include "io/made_file.h"
#include "io/os_linux.h"
#include "io/os_posix_rules.h"
#include "io/posix_files.h"

namespace os {
namespace posix {

namespace {

using io::Code;

int fd_of(Handle handle) { return static_cast<int>(handle); }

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

// What the standard descriptors are, as start() found them: the run never
// puts another file there, so they are looked at once. Without start() (a
// test of the seam alone), each open looks at them itself.
struct Standard {
    bool looked = false;
    bool known[3] = {};
    struct stat file[3];
};
Standard g_standard;

// Whether file is one of the run's standard descriptors that an open must
// not reach: for the output any of the three (written, it would mix with
// the message lines, be read back by the run itself or land among another
// program's messages), for the input standard output. A character device
// (a terminal, /dev/null) takes both unharmed; one that cannot be looked at
// is taken for no file.
bool is_standard(const struct stat& file, bool output)
{
    const int first = output ? STDIN_FILENO : STDOUT_FILENO;
    const int last = output ? STDERR_FILENO : STDOUT_FILENO;
    for (int fd = first; fd <= last; ++fd) {
        struct stat now;
        const bool known = g_standard.looked ? g_standard.known[fd] : fstat(fd, &now) == 0;
        const struct stat& standard = g_standard.looked ? g_standard.file[fd] : now;
        if (known && !S_ISCHR(standard.st_mode) && same_object(file, standard)) return true;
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

// Claims a block device for the run alone: an open with O_EXCL (and without
// O_CREAT) fails with EBUSY while the system uses the device (a mounted file
// system, swap, a member of LVM, dm-crypt or md) or another program claims it
// so. The name is opened again so and kept only if it is the same device.
Code claim(const PathAt& path_at, const struct stat& device, int& fd)
{
    const int claimed = open_without_waiting(path_at, O_RDWR | on_linux::claim_flag);
    if (claimed < 0) return code_for(errno);
    struct stat file;
    const bool same = fstat(claimed, &file) == 0 && same_object(file, device);
    (void)::close(fd);
    fd = claimed;
    return same ? 0 : 5;
}

// An opened file as the rules see it (os_posix_rules.h): the answers and
// steps over its descriptor, which a step may replace (or leave -1).
class Opening final : public Probe {
public:
    // looked: what fstat() said of fd once it was opened, if the open looked.
    Opening(const PathAt& path_at, bool output, bool locked, int& fd, const struct stat* looked)
        : path_at_(path_at), output_(output), locked_(locked), fd_(fd), looked_(looked)
    {
    }
    [[nodiscard]] Opened opened() const { return {fd_, file_}; }

    Code look() override
    {
        if (looked_ != nullptr) {
            file_ = *looked_;
            looked_ = nullptr;
            return 0;
        }
        return fstat(fd_, &file_) == 0 ? 0 : code_for(errno);
    }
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
    Code wait_for_reader() override { return take_fifo_output(path_at_, file_, fd_); }
    Code claim() override { return posix::claim(path_at_, file_, fd_); }
    bool locked_elsewhere() override { return !locked_ && !lock(fd_); }
    // The descriptor comes from the run's own open, whose only flag that
    // F_SETFL changes is O_NONBLOCK: one call clears it.
    Code make_blocking() override { return fcntl(fd_, F_SETFL, 0) == 0 ? 0 : code_for(errno); }
    Code look_once_held() override { return look(); }
    bool same_content() override
    {
        for (int i = 0; i < g_held_count; ++i) {
            if (posix::may_hold(opened(), g_held[i])) return true;
        }
        return false;
    }
    Code cut() override { return file_.st_size == 0 || ftruncate(fd_, 0) == 0 ? 0 : code_for(errno); }

private:
    const PathAt& path_at_;
    bool output_;
    bool locked_;
    int& fd_;
    const struct stat* looked_;
    struct stat file_ {};
};

// Makes an opened file the run's, if the rules let it (os_posix_rules.cpp).
Code hold(const PathAt& path_at, bool output, bool locked, int& fd, const struct stat* looked)
{
    Opening opening(path_at, output, locked, fd, looked);
    if (const Code code = posix::hold(opening, output)) return code;
    g_held[g_held_count++] = opening.opened();
    return 0;
}

// Opens the output at path_at (its directory opened already). Every open of
// it carries O_CREAT, so that the kernel's protections of shared
// directories apply and a dangling symbolic link gets its target, as with
// the shell's >. O_EXCL first tells whether this run made the file; nothing
// is cut before hold(). An existing file may be a FIFO, so it is opened
// write-only first (open_unread()); ENXIO: a FIFO with no reader. file is
// what that open learnt of a file the run did not make.
Code open_output(const char* path, const PathAt& path_at, int& fd, bool& made, struct stat& file)
{
    fd = open_without_waiting(path_at, O_RDWR | O_CREAT | O_EXCL);
    made = fd >= 0;
    if (made) return 0;
    int follow = O_NOFOLLOW;
    if (errno == EEXIST) fd = open_without_waiting(path_at, O_WRONLY | O_CREAT | follow);
    // A symbolic link (ELOOP): it is followed, and if it dangles the open
    // makes its target, which is then the run's to remove. A file made so is
    // new and only written: its write-only descriptor is kept.
    if (fd < 0 && errno == ELOOP) {
        follow = 0;
        made = fstatat(path_at.dir, path_at.name, &file, 0) != 0 && errno == ENOENT;
        fd = open_without_waiting(path_at, O_WRONLY | O_CREAT);
        made = made && fd >= 0;
        if (made) return 0;
    }
    if (fd < 0 && errno != ENXIO) return open_failure(path, errno);
    return open_unread(path, path_at, follow, fd, file);
}

}  // namespace
}  // namespace posix

using namespace posix;

std::span<char* const> start(int argc, char** argv)
{
    // A standard descriptor found closed gets something that refuses writes,
    // so no file of the run lands there and console writes fail as they should.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        bool& known = g_standard.known[fd];
        known = fstat(fd, &g_standard.file[fd]) == 0;
        if (!known && errno == EBADF && ::open("/dev/null", O_RDONLY) == fd)
            known = fstat(fd, &g_standard.file[fd]) == 0;
    }
    g_standard.looked = true;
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
    PathAt path_at = {AT_FDCWD, path};
    bool made = false;
    int fd = -1;
    // What the file is, where the open learnt it (open_unread()).
    struct stat file;
    Code code = 0;
    if (!output) {
        // A FIFO is never opened as the input: that would count as its reader
        // (fifo_output.h). It has no size, so it is only reached: the input
        // is reached first, and opened read-write only if it is not a FIFO.
        code = open_unread(path, path_at, 0, fd, file);
    } else {
        if (const Code failed = open_directory_of(path, path_at)) return failed;
        code = open_output(path, path_at, fd, made, file);
    }
    const struct stat* const looked = made ? nullptr : &file;

    // A file this run made is removed after a failure, but only while the
    // run holds it: so it is locked before anything else can fail. Another
    // run that took it first owns it.
    if (code == 0 && made && !lock(fd)) {
        made = false;
        code = 5;
    }
    if (code == 0) code = hold(path_at, output, made, fd, looked);
    if (code != 0) {
        if (made) remove_made(path_at, fd);
        if (fd >= 0) (void)::close(fd);
    } else {
        handle = fd;
    }
    if (path_at.dir != AT_FDCWD) (void)::close(path_at.dir);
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
    // A FIFO, only reached as the input, has no size, as a pipe has none.
    if (S_ISFIFO(file.st_mode)) return code_for(ESPIPE);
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
