// SPDX-License-Identifier: MIT
#include "io/fifo_output.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <iterator>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include "io/os_linux.h"

namespace os::posix {

using io::Code;

namespace {

// Whether descriptor fd reads the FIFO.
bool reads(int fd, const struct stat& fifo)
{
    struct stat file;
    if (fstat(fd, &file) != 0 || !same_object(file, fifo)) return false;
    const int flags = fcntl(fd, F_GETFL);
    return flags != -1 && (flags & on_linux::reach_flag) == 0 && (flags & O_ACCMODE) != O_WRONLY;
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

// Opens again, with flags, the file that fd reaches, through a name of the
// descriptor itself (/proc/self/fd/N), which is this very file whatever
// path_at leads to meanwhile. Where the system has no such name, through
// path_at (with `follow` as well): by_name then says that the file reached
// must be checked to be the same.
int open_again(int fd, const PathAt& path_at, int flags, int follow, bool& by_name)
{
    char self[32];
    on_linux::name_of_descriptor(fd, self);
    const int again = open_at(AT_FDCWD, self, flags);
    by_name = again < 0 && errno == ENOENT;
    return by_name ? open_at(path_at.dir, path_at.name, flags | follow) : again;
}

// Opens again, read-write and without waiting, the file that fd reaches
// (file being what fstat() said of it), kept only if it is the same file.
// fd is closed.
Code open_read_write(const char* path, const PathAt& path_at, int follow, int& fd, struct stat& file)
{
    const int first = fd;
    bool by_name = false;
    fd = open_again(first, path_at, O_RDWR | O_NONBLOCK, follow, by_name);
    const int error = errno;
    (void)::close(first);
    if (fd < 0) return open_failure(path, error);
    if (!by_name) return 0;
    const struct stat reached = file;
    if (fstat(fd, &file) != 0) return code_for(errno);
    return same_object(file, reached) ? 0 : 5;
}

// No reader has come yet: as the shell's > does, the run waits, in an open
// that blocks until a reader opens the FIFO. The open goes through a name of
// the descriptor itself, so that it reaches this FIFO whatever the path
// leads to meanwhile, a FIFO removed or replaced included (where the system
// has no such name, through the path, checked again).
Code wait_for_reader(const PathAt& path_at, const struct stat& fifo, int& fd)
{
    bool by_name = false;
    const int waited = open_again(fd, path_at, O_WRONLY, 0, by_name);
    if (waited < 0) return code_for(errno);
    (void)::close(fd);
    fd = waited;
    struct stat file;
    if (fstat(fd, &file) != 0) return code_for(errno);
    return same_object(file, fifo) ? 0 : 5;
}

}  // namespace

Code open_unread(const char* path, const PathAt& path_at, int follow, int& fd, struct stat& file)
{
    if (fd < 0) fd = open_without_waiting(path_at, on_linux::reach_flag | follow);
    if (fd < 0) return open_failure(path, errno);
    if (fstat(fd, &file) != 0) return code_for(errno);
    return S_ISFIFO(file.st_mode) ? 0 : open_read_write(path, path_at, follow, fd, file);
}

Code take_fifo_output(const PathAt& path_at, const struct stat& fifo, int& fd)
{
    if (read_by_this_run(fifo, fd)) return 5;
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1) return code_for(errno);
    return (flags & on_linux::reach_flag) != 0 ? wait_for_reader(path_at, fifo, fd) : 0;
}

}  // namespace os::posix
