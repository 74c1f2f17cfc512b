// SPDX-License-Identifier: MIT
// The POSIX seam's answers to system calls that fail, are interrupted or
// move fewer bytes: this executable is linked with --wrap for each call the
// seam makes, and the __wrap_ functions below fail on request and otherwise
// pass the call on.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "devices.h"
#include "expected.h"
#include "fifo_reader.h"
#include "file_bytes.h"
#include "no_hang.h"
#include "open_descriptors.h"

#include "imgstrip.h"
#include "io/byte_file.h"
#include "io/console.h"
#include "io/os.h"

namespace {

// The kinds of call: open stands for open and openat, stat for stat and
// fstatat (a look by name), unlink for unlinkat, readlink for readlinkat.
// Every system call the seam makes is one of them (wrapped_calls_test.sh
// checks the seam's objects against the list of wrapped names).
enum Sys { sys_open, sys_fstat, sys_stat, sys_flock, sys_ftruncate, sys_lseek, sys_read, sys_write, sys_close,
           sys_unlink, sys_fcntl, sys_ioctl, sys_poll, sys_pread, sys_readlink, sys_getdents, sys_access,
           sys_getrlimit, sys_fstatfs, sys_count };

const char* const sys_names[sys_count] = {"open",  "fstat",    "stat",     "flock",   "ftruncate", "lseek",
                                          "read",  "write",    "close",    "unlink",  "fcntl",     "ioctl",
                                          "poll",  "pread",    "readlink", "getdents", "access",   "getrlimit",
                                          "fstatfs"};

// What happens to calls of one kind: `pass` go through, then `times` are
// injected: they fail with `error`, or, with error 0, move at most `moved`
// bytes (read and write only). With `on`, only calls on that descriptor
// count; the others go through.
struct Plan {
    int pass = 0;
    int times = 0;
    int error = 0;
    std::size_t moved = 0;
    int on = -1;
};

Plan g_plan[sys_count];
int g_seen[sys_count];
// Run once, just before the next call of a kind is made, as another program
// acting at that moment would; the calls it makes itself go through untouched.
std::function<void()> g_before[sys_count];
bool g_in_before = false;
// The flags of every open, in order, while recording.
std::vector<int>* g_open_flags = nullptr;
// Whether /proc is as if not mounted: opens of names under it fail with ENOENT.
bool g_no_proc = false;
// For the sweep: the wrapped call (counted over all kinds) that fails; 0: none.
int g_fail_at = 0;
int g_calls = 0;

// The seam's operation a call is made in: what a failure of the call must
// give depends on it. os::open and os::close are wrapped too (by their
// C++ names), so that each call is known to belong to the input's open, the
// output's, or the close of one of them.
enum Op { op_other, op_start, op_open_input, op_open_output, op_close_input, op_close_output };
Op g_op = op_other;
// The handle os::open gave the output, so that its close is told apart.
os::Handle g_output_handle = os::no_handle;

// One call as the sweep records it: its kind, the descriptor it is made on
// (-1 for a call by name) and the operation it is part of.
struct Call {
    Sys sys;
    int fd;
    Op op;
};

// The sweep's record of calls, shared with the child that runs the conversion.
struct SweepLog {
    int calls = 0;
    Call at[1024];
};
SweepLog* g_log = nullptr;

void log_call(Sys sys, int fd)
{
    if (g_log != nullptr && g_log->calls < static_cast<int>(std::size(g_log->at)))
        g_log->at[g_log->calls++] = {sys, fd, g_op};
}

void reset_plans()
{
    for (int i = 0; i < sys_count; ++i) g_plan[i] = {}, g_seen[i] = 0, g_before[i] = nullptr;
    g_fail_at = 0;
    g_calls = 0;
    g_no_proc = false;
}

// The errno a failing call of each kind gets in the sweep.
int usual_error(Sys sys)
{
    switch (sys) {
    case sys_open: return EACCES;
    case sys_flock: return EWOULDBLOCK;
    case sys_lseek: return EINVAL;
    case sys_write: return ENOSPC;
    case sys_unlink: return EPERM;
    default: return EIO;
    }
}

// Whether this call (on descriptor fd, -1 for none) is injected; sets
// errno for a failure.
bool injected(Sys sys, int fd, bool& shorten)
{
    shorten = false;
    if (g_in_before) return false;
    if (g_before[sys]) {
        const std::function<void()> before = std::move(g_before[sys]);
        g_before[sys] = nullptr;
        g_in_before = true;
        before();
        g_in_before = false;
    }
    ++g_calls;
    log_call(sys, fd);
    if (g_fail_at != 0 && g_calls == g_fail_at) {
        errno = usual_error(sys);
        return true;
    }
    const Plan& plan = g_plan[sys];
    if (plan.on >= 0 && fd != plan.on) return false;
    const int n = g_seen[sys]++;
    if (n < plan.pass || n >= plan.pass + plan.times) return false;
    if (plan.error == 0) {
        shorten = true;
        return false;
    }
    errno = plan.error;
    return true;
}

bool injected(Sys sys, int fd = -1)
{
    bool shorten;
    return injected(sys, fd, shorten);
}

}  // namespace

extern "C" {
int __real_open64(const char* path, int flags, ...);
int __real_fstat64(int fd, struct stat64* buf);
int __real_stat64(const char* path, struct stat64* buf);
int __real_flock(int fd, int operation);
int __real_ftruncate64(int fd, off64_t length);
off64_t __real_lseek64(int fd, off64_t offset, int whence);
ssize_t __real_read(int fd, void* data, size_t count);
ssize_t __real_write(int fd, const void* data, size_t count);
int __real_close(int fd);
int __real_openat64(int dir, const char* path, int flags, ...);
int __real_fstatat64(int dir, const char* path, struct stat64* buf, int flags);
int __real_unlinkat(int dir, const char* path, int flags);
int __real_fcntl64(int fd, int command, ...);
int __real_ioctl(int fd, unsigned long request, ...);
int __real_poll(struct pollfd* fds, nfds_t count, int timeout);
ssize_t __real_pread64(int fd, void* data, size_t count, off64_t offset);
ssize_t __real_readlinkat(int dir, const char* path, char* buffer, size_t size);
ssize_t __real_getdents64(int fd, void* entries, size_t size);
int __real_access(const char* path, int mode);
int __real_getrlimit64(__rlimit_resource_t resource, struct rlimit64* limit);
int __real_fstatfs64(int fd, struct statfs64* buf);
io::Code __real__ZN2os4openEPKcNS_11DispositionERl(const char* path, os::Disposition how, os::Handle& handle);
io::Code __real__ZN2os5closeEl(os::Handle handle);

bool without_proc(const char* path)
{
    if (!g_no_proc || std::strncmp(path, "/proc/", 6) != 0) return false;
    errno = ENOENT;
    return true;
}

// The mode argument is there only with O_CREAT.
mode_t mode_of(int flags, va_list args) { return (flags & O_CREAT) != 0 ? va_arg(args, mode_t) : 0; }

int __wrap_open64(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    if (without_proc(path)) return -1;
    return injected(sys_open) ? -1 : __real_open64(path, flags, mode);
}

// Every file the seam opens is opened here (open64 opens only a directory,
// or a file of /sys); the flags of each are recorded.
int __wrap_openat64(int dir, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_of(flags, args);
    va_end(args);
    if (g_open_flags != nullptr && !g_in_before) g_open_flags->push_back(flags);
    if (without_proc(path)) return -1;
    return injected(sys_open) ? -1 : __real_openat64(dir, path, flags, mode);
}

int __wrap_fstatat64(int dir, const char* path, struct stat64* buf, int flags)
{
    return injected(sys_stat) ? -1 : __real_fstatat64(dir, path, buf, flags);
}
int __wrap_unlinkat(int dir, const char* path, int flags)
{
    return injected(sys_unlink) ? -1 : __real_unlinkat(dir, path, flags);
}
// The argument is a pointer for the record locks, else an int or nothing.
int __wrap_fcntl64(int fd, int command, ...)
{
    va_list args;
    va_start(args, command);
    const bool pointer = command == F_GETLK || command == F_SETLK || command == F_SETLKW ||
                         command == F_OFD_GETLK || command == F_OFD_SETLK || command == F_OFD_SETLKW;
    void* const lock = pointer ? va_arg(args, void*) : nullptr;
    const int argument = pointer || command == F_GETFD || command == F_GETFL ? 0 : va_arg(args, int);
    va_end(args);
    if (injected(sys_fcntl, fd)) return -1;
    return pointer ? __real_fcntl64(fd, command, lock) : __real_fcntl64(fd, command, argument);
}
// The seam passes a pointer.
int __wrap_ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    void* const argument = va_arg(args, void*);
    va_end(args);
    return injected(sys_ioctl, fd) ? -1 : __real_ioctl(fd, request, argument);
}
int __wrap_poll(struct pollfd* fds, nfds_t count, int timeout)
{
    return injected(sys_poll, count == 1 ? fds[0].fd : -1) ? -1 : __real_poll(fds, count, timeout);
}

ssize_t __wrap_pread64(int fd, void* data, size_t count, off64_t offset)
{
    return injected(sys_pread, fd) ? -1 : __real_pread64(fd, data, count, offset);
}
ssize_t __wrap_readlinkat(int dir, const char* path, char* buffer, size_t size)
{
    return injected(sys_readlink) ? -1 : __real_readlinkat(dir, path, buffer, size);
}
ssize_t __wrap_getdents64(int fd, void* entries, size_t size)
{
    return injected(sys_getdents, fd) ? -1 : __real_getdents64(fd, entries, size);
}
int __wrap_access(const char* path, int mode)
{
    if (without_proc(path)) return -1;
    return injected(sys_access) ? -1 : __real_access(path, mode);
}
int __wrap_getrlimit64(__rlimit_resource_t resource, struct rlimit64* limit)
{
    return injected(sys_getrlimit) ? -1 : __real_getrlimit64(resource, limit);
}

int __wrap_fstatfs64(int fd, struct statfs64* buf)
{
    return injected(sys_fstatfs, fd) ? -1 : __real_fstatfs64(fd, buf);
}

// os::open and os::close, by their C++ names: they only mark the operation
// that the calls within belong to.
io::Code __wrap__ZN2os4openEPKcNS_11DispositionERl(const char* path, os::Disposition how, os::Handle& handle)
{
    const Op outer = g_op;
    const bool output = how == os::Disposition::create_always;
    g_op = output ? op_open_output : op_open_input;
    const io::Code code = __real__ZN2os4openEPKcNS_11DispositionERl(path, how, handle);
    g_op = outer;
    if (output && code == 0) g_output_handle = handle;
    return code;
}
io::Code __wrap__ZN2os5closeEl(os::Handle handle)
{
    const Op outer = g_op;
    g_op = handle == g_output_handle ? op_close_output : op_close_input;
    const io::Code code = __real__ZN2os5closeEl(handle);
    g_op = outer;
    return code;
}

int __wrap_fstat64(int fd, struct stat64* buf) { return injected(sys_fstat, fd) ? -1 : __real_fstat64(fd, buf); }
int __wrap_stat64(const char* path, struct stat64* buf) { return injected(sys_stat) ? -1 : __real_stat64(path, buf); }
int __wrap_flock(int fd, int operation) { return injected(sys_flock, fd) ? -1 : __real_flock(fd, operation); }
int __wrap_ftruncate64(int fd, off64_t length)
{
    return injected(sys_ftruncate, fd) ? -1 : __real_ftruncate64(fd, length);
}
off64_t __wrap_lseek64(int fd, off64_t offset, int whence)
{
    return injected(sys_lseek, fd) ? -1 : __real_lseek64(fd, offset, whence);
}

ssize_t __wrap_read(int fd, void* data, size_t count)
{
    bool shorten;
    if (injected(sys_read, fd, shorten)) return -1;
    if (shorten) count = std::min(count, g_plan[sys_read].moved);
    return count == 0 && shorten ? 0 : __real_read(fd, data, count);
}

ssize_t __wrap_write(int fd, const void* data, size_t count)
{
    bool shorten;
    if (injected(sys_write, fd, shorten)) return -1;
    if (shorten) count = std::min(count, g_plan[sys_write].moved);
    return count == 0 && shorten ? 0 : __real_write(fd, data, count);
}

// As on Linux, a close that reports a failure has released the descriptor all the same.
int __wrap_close(int fd)
{
    const bool fail = injected(sys_close, fd);
    const int error = errno;
    const int result = __real_close(fd);
    if (!fail) return result;
    errno = error;
    return -1;
}

}

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;
using os::Disposition;

using file_bytes::read_file;
using file_bytes::write_file;

bool is_open(os::Handle handle) { return fcntl(static_cast<int>(handle), F_GETFD) != -1; }

io::Reader g_file;  // large: kept off the stack
io::Writer g_output;

class Wrapped : public ::testing::Test {
protected:
    void SetUp() override
    {
        reset_plans();
        (void)io::take_code();
        dir = file_bytes::scratch_directory("imgstrip-wrap-");
        ASSERT_FALSE(dir.empty());
        write_file(dir / "in", content);
    }
    void TearDown() override
    {
        reset_plans();
        for (const os::Handle h : handles)
            if (is_open(h)) {
                EXPECT_EQ(os::close(h), 0);
            }
        (void)io::take_code();
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    std::string path(const std::string& name) const { return (dir / name).string(); }

    // Opens through the seam with the plan for `sys` in force, then lifts it.
    io::Code open(const std::string& name, Disposition how, Sys sys = sys_count, Plan plan = {},
                  os::Handle* out = nullptr)
    {
        if (sys != sys_count) g_plan[sys] = plan, g_seen[sys] = 0;  // the calls of this open
        os::Handle handle = os::no_handle;
        const io::Code code = os::open(path(name).c_str(), how, handle);
        reset_plans();
        if (code == 0) handles.push_back(handle);
        if (out != nullptr) *out = handle;
        return code;
    }

    // Whether another open file description cannot take the file's lock.
    bool locked_elsewhere(const std::string& name)
    {
        const int other = ::open(path(name).c_str(), O_RDONLY | O_CLOEXEC);
        const bool refused = flock(other, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        ::close(other);
        return refused;
    }

    // Whether the file is held by this process: a second open is refused.
    bool held(const std::string& name)
    {
        os::Handle handle = os::no_handle;
        const io::Code code = os::open(path(name).c_str(), Disposition::open_existing, handle);
        if (code == 0) {
            EXPECT_EQ(os::close(handle), 0);
        }
        return code == 5;
    }

    fs::path dir;
    std::vector<os::Handle> handles;
    const Bytes content = {0, 0, 8, 1, 2, 3, 4};
};

TEST_F(Wrapped, InterruptedCallsAreRetried)
{
    const Plan interrupted = {0, 3, EINTR};
    EXPECT_EQ(open("in", Disposition::open_existing, sys_open, interrupted), 0);
    EXPECT_TRUE(held("in"));
    EXPECT_EQ(open("new", Disposition::create_always, sys_open, interrupted), 0);
    os::Handle handle;
    EXPECT_EQ(open("out", Disposition::create_always, sys_flock, interrupted, &handle), 0);
    EXPECT_TRUE(held("out"));
    EXPECT_TRUE(locked_elsewhere("out")) << "the interrupted lock was taken in the end";

    unsigned char data[16];
    std::size_t done = 0;
    g_plan[sys_write] = interrupted;
    EXPECT_EQ(os::write(handle, content.data(), content.size(), done), 0);
    EXPECT_EQ(done, content.size());
    ASSERT_EQ(lseek(static_cast<int>(handle), 0, SEEK_SET), 0);
    g_plan[sys_read] = interrupted;
    EXPECT_EQ(os::read(handle, data, sizeof data, done), 0);
    EXPECT_EQ(done, content.size());
    {
        // The end of the file after interrupted calls is the end, not one more
        // interruption (errno may still say EINTR).
        NoHang guard;
        EXPECT_EQ(os::read(handle, data, sizeof data, done), 0);
        EXPECT_EQ(done, 0u);
    }
    g_plan[sys_write] = interrupted;
    const int saved = dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, STDOUT_FILENO);
    g_seen[sys_write] = 0;
    const io::Code console = os::write(os::standard_output(), data, 3, done);
    dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(null);
    EXPECT_EQ(console, 0);
    EXPECT_EQ(done, 3u);

    // An interrupted close has released the descriptor on Linux: not a failure.
    g_plan[sys_close] = {0, 1, EINTR};
    EXPECT_EQ(os::close(handle), 0);
    reset_plans();
    EXPECT_FALSE(is_open(handle));
    EXPECT_FALSE(held("out"));
}

TEST_F(Wrapped, FailedCallsGiveTheirCodes)
{
    write_file(dir / "old", content);
    // the call, its errno, how the file is opened, the code
    const struct {
        Sys sys;
        int error;
        Disposition how;
        const char* name;
        io::Code code;
    } opens[] = {
        {sys_open, EMFILE, Disposition::open_existing, "in", 4},
        {sys_open, EACCES, Disposition::open_existing, "in", 5},
        {sys_open, EROFS, Disposition::create_always, "new", 150},
        {sys_open, ENOSPC, Disposition::create_always, "new", 112},
        {sys_fstat, EIO, Disposition::open_existing, "in", 161},
        {sys_flock, EWOULDBLOCK, Disposition::open_existing, "in", 5},
        {sys_ftruncate, EIO, Disposition::create_always, "old", 161},
        {sys_ftruncate, EPERM, Disposition::create_always, "old", 5},
        {sys_fstat, EIO, Disposition::create_always, "old", 161},
    };
    for (const auto& c : opens) {
        SCOPED_TRACE(std::string(sys_names[c.sys]) + " " + c.name + " " + std::to_string(c.error));
        EXPECT_EQ(open(c.name, c.how, c.sys, {0, 100, c.error}), c.code);
        EXPECT_FALSE(held(c.name));
    }
    EXPECT_EQ(read_file(dir / "old"), content);  // a cut that failed cut nothing, and the file stays
    EXPECT_EQ(read_file(dir / "in"), content);
}

TEST_F(Wrapped, ACreateThatFailsAfterMakingTheFileRemovesIt)
{
    // the call that fails after the file is made and locked, its errno, the code
    const struct {
        Sys sys;
        int error;
        io::Code code;
    } cases[] = {
        {sys_fstat, EIO, 161},
        {sys_fstat, ENOMEM, 8},
        {sys_ftruncate, EIO, 161},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(sys_names[c.sys]) + " " + std::to_string(c.error));
        // ftruncate is called only for a file that has bytes by the time it is held.
        if (c.sys == sys_ftruncate) g_before[sys_flock] = [&] { write_file(dir / "new", content); };
        // Once: the removal looks at the file again, to remove only the file it made.
        EXPECT_EQ(open("new", Disposition::create_always, c.sys, {0, 1, c.error}), c.code);
        EXPECT_FALSE(fs::exists(dir / "new"));
    }
    // Even when the removal itself fails, the create's own failure is what is reported.
    g_plan[sys_unlink] = {0, 1, EPERM};
    EXPECT_EQ(open("new", Disposition::create_always, sys_fstat, {0, 1, EIO}), 161);
}

// Two runs name the same new output. This run made the file, but another
// run opened it and took the lock first: this run is refused and removes
// nothing, since the file is the other run's output now.
TEST_F(Wrapped, ARunThatLosesTheLockOfAFileItMadeRemovesNothing)
{
    int other = -1;
    g_before[sys_flock] = [&] {
        other = ::open(path("out").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
        ASSERT_EQ(::write(other, "theirs", 6), 6);
    };
    EXPECT_EQ(open("out", Disposition::create_always), 5);
    ::close(other);
    EXPECT_EQ(file_bytes::read_text(dir / "out"), "theirs");
}

// Another run fills the output between this run's open and its lock, and
// ends: the size that decides the cut is the one read once this run holds
// the file, so the two images never mix.
TEST_F(Wrapped, TheSizeThatDecidesTheCutIsReadOnceTheFileIsHeld)
{
    write_file(dir / "out", {});
    g_before[sys_flock] = [&] { write_file(dir / "out", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}); };
    os::Handle handle;
    ASSERT_EQ(open("out", Disposition::create_always, sys_count, {}, &handle), 0);
    EXPECT_EQ(fs::file_size(dir / "out"), 0u);
}

// The guard that compares an existing output of the input's length with
// the input refuses the output when it cannot tell: a look at the input's
// length or a read of either file's bytes that fails (as on a FUSE or
// network file system) never lets the cut through.
TEST_F(Wrapped, AContentGuardThatCannotReadRefusesTheOutput)
{
    os::Handle input;
    ASSERT_EQ(open("in", Disposition::open_existing, sys_count, {}, &input), 0);
    const int in = static_cast<int>(input);
    // the call that fails (after `pass` of its kind, on the input's
    // descriptor or any, go through), the code
    const struct {
        Sys sys;
        int pass;
        int on;
        io::Code code;
    } cases[] = {
        {sys_pread, 0, -1, 5}, {sys_pread, 1, -1, 5},  // the output's or the input's bytes at the start
        {sys_pread, 3, -1, 5},                         // the input's at the end
        {sys_fstat, 0, in, 5},                         // the look at the input's length now
        {sys_count, 0, -1, 0},                         // a file of another length: no guard
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sys == sys_count ? "other length" : std::string(sys_names[c.sys]) + " " + std::to_string(c.pass));
        const Bytes output = c.sys == sys_count ? Bytes{1, 2, 3} : content;
        write_file(dir / "out", output);
        os::Handle handle = os::no_handle;
        EXPECT_EQ(open("out", Disposition::create_always, c.sys, {c.pass, 1, EIO, 0, c.on}, &handle), c.code);
        EXPECT_EQ(read_file(dir / "out"), c.code == 0 ? Bytes{} : output);
        if (c.code == 0) {
            EXPECT_EQ(os::close(handle), 0);
            handles.pop_back();
        }
    }
    EXPECT_EQ(read_file(dir / "in"), content);
}

// Every open of the output by its name carries O_CREAT, so that the
// kernel's protections of sticky shared directories (fs.protected_regular,
// fs.protected_fifos) apply as they do to the shell's >; an existing output
// is opened write-only first, so that no open of it reads a FIFO (which
// would end the wait of another run writing to it), and anything but a FIFO
// is then opened again read-write through /proc/self/fd, which makes
// nothing. Every open is non-blocking.
TEST_F(Wrapped, EveryOpenOfTheOutputByNameCarriesOCreatNoneReadsAFifoAndNoneBlocks)
{
    NoHang guard;
    write_file(dir / "old", content);
    fs::create_symlink("target", dir / "dangling");
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    FifoReader reader(path("fifo"));
    ASSERT_TRUE(reader.reading());
    constexpr int shown = O_ACCMODE | O_CREAT | O_EXCL | O_NOFOLLOW;
    constexpr int made = O_RDWR | O_CREAT | O_EXCL, first = O_WRONLY | O_CREAT | O_NOFOLLOW;
    // the output, its opens in order (flags among `shown`)
    const std::pair<std::string, std::vector<int>> cases[] = {
        {"new", {made}},
        {"old", {made, first, O_RDWR}},
        {"dangling", {made, first, O_WRONLY | O_CREAT}},  // ELOOP, then the target made
        {"fifo", {made, first}},                          // its reader is there: kept write-only
    };
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        std::vector<int> flags;
        g_open_flags = &flags;
        EXPECT_EQ(open(name, Disposition::create_always), 0);
        g_open_flags = nullptr;
        std::vector<int> got;
        for (const int f : flags) {
            got.push_back(f & shown);
            EXPECT_NE(f & O_NONBLOCK, 0) << std::hex << f;
        }
        EXPECT_EQ(got, expected);
    }
    std::vector<int> flags;
    g_open_flags = &flags;
    EXPECT_EQ(open("in", Disposition::open_existing), 0);
    g_open_flags = nullptr;
    // The input is only reached first, then opened read-write through
    // /proc/self/fd once it is known to be no FIFO.
    std::vector<int> got;
    for (const int f : flags) {
        got.push_back(f & (shown | O_PATH));
        EXPECT_NE(f & O_NONBLOCK, 0) << std::hex << f;
    }
    EXPECT_EQ(got, (std::vector<int>{O_PATH, O_RDWR}));
    EXPECT_TRUE(fs::is_regular_file(dir / "target")) << "the dangling link's target is created";
}

// The output's name becomes a FIFO just before it is opened. The FIFO is
// never written through a descriptor open for reading too (a write through
// this process's own read end would wait for ever once the pipe is full):
// with a reader, or with one that comes only later (the open waits for it),
// the descriptor kept is write-only and blocking.
TEST_F(Wrapped, AnOutputThatBecomesAFifoIsWrittenOnlyThroughAWriteOnlyEnd)
{
    NoHang guard;
    for (const bool reader_first : {true, false}) {
        SCOPED_TRACE(reader_first ? "with a reader" : "with a reader that comes later");
        std::optional<FifoReader> reader;
        std::thread later;
        fs::remove(dir / "out");
        write_file(dir / "out", {});
        g_before[sys_open] = [&] {
            fs::remove(dir / "out");
            ASSERT_EQ(mkfifo(path("out").c_str(), 0600), 0);
            if (reader_first) {
                reader.emplace(path("out"));
                return;
            }
            later = std::thread([&, waiting = gettid()] {
                EXPECT_TRUE(waits_in_fifo_open(getpid(), waiting)) << "the open never waited";
                reader.emplace(path("out"));
            });
        };
        os::Handle handle = os::no_handle;
        const io::Code code = open("out", Disposition::create_always, sys_count, {}, &handle);
        if (later.joinable()) later.join();
        ASSERT_EQ(code, 0);
        const int flags = fcntl(static_cast<int>(handle), F_GETFL);
        EXPECT_EQ(flags & O_ACCMODE, O_WRONLY);
        EXPECT_EQ(flags & O_NONBLOCK, 0);
    }
}

// A reader of a FIFO output, once a writer has come, never sees the writers
// gone (an end of file) before the run has written: the first descriptor is
// closed only after the write-only one is open.
TEST_F(Wrapped, AReaderOfAFifoOutputSeesNoWriterComeAndGo)
{
    NoHang guard;
    ASSERT_EQ(mkfifo(path("out").c_str(), 0600), 0);
    FifoReader reader(path("out"));
    ASSERT_TRUE(reader.reading());
    bool writer_came = false, writers_gone = false;
    const auto look = [&] {
        bool writers = false;
        reader.take(&writers);
        if (writers) writer_came = true;
        if (!writers && writer_came) writers_gone = true;
    };
    // Looks before every call of these kinds that the open makes.
    std::function<void(Sys)> arm = [&](Sys sys) {
        g_before[sys] = [&, sys] {
            look();
            arm(sys);
        };
    };
    for (const Sys sys : {sys_open, sys_fstat, sys_close, sys_flock, sys_poll, sys_fcntl}) arm(sys);
    os::Handle handle = os::no_handle;
    ASSERT_EQ(os::open(path("out").c_str(), Disposition::create_always, handle), 0);
    reset_plans();
    handles.push_back(handle);
    look();
    EXPECT_TRUE(writer_came);
    EXPECT_FALSE(writers_gone);
}

// A FIFO that has a reader is the output once it is open: removed or
// replaced right after, it is still the one written, as with the shell's >;
// nothing is made under the name meanwhile.
TEST_F(Wrapped, AFifoReplacedOrRemovedOnceOpenIsTheOneWritten)
{
    NoHang guard;
    for (const bool replaced : {true, false}) {
        SCOPED_TRACE(replaced ? "replaced" : "removed");
        fs::remove(dir / "out");
        ASSERT_EQ(mkfifo(path("out").c_str(), 0600), 0);
        FifoReader first_reader(path("out"));
        std::optional<FifoReader> second_reader;
        g_before[sys_fstat] = [&] {  // the first look at the opened FIFO
            fs::remove(dir / "out");
            if (!replaced) return;
            ASSERT_EQ(mkfifo(path("out").c_str(), 0600), 0);
            second_reader.emplace(path("out"));
        };
        os::Handle handle = os::no_handle;
        ASSERT_EQ(open("out", Disposition::create_always, sys_count, {}, &handle), 0);
        std::size_t done = 0;
        EXPECT_EQ(os::write(handle, content.data(), content.size(), done), 0);
        EXPECT_EQ(first_reader.take().size(), content.size());
        if (replaced) {
            EXPECT_EQ(second_reader->take(), "");
        }
        EXPECT_EQ(fs::exists(dir / "out"), replaced);
    }
}

// Each call of the open that learns what an existing output is may fail:
// the write-only first open, the look at it, the read-write open again
// through /proc/self/fd (or, where /proc is missing, by name, looked at and
// kept only if it is the same file), and for a FIFO with no reader the open that only
// reaches it and the look at its flags before the wait. Each failure gives
// its code, the output keeps every byte and nothing is made or waited for.
TEST_F(Wrapped, EachStepOfTheOpenThatLearnsTheOutputsKindMayFail)
{
    NoHang guard;
    constexpr int shown = O_ACCMODE | O_CREAT | O_EXCL | O_NOFOLLOW | O_PATH;
    constexpr int first = O_WRONLY | O_CREAT | O_NOFOLLOW;
    // the output, the call that fails (pass, then fail with error), /proc
    // missing, the code, for an open the flags (among `shown`) of the one
    // that fails (the first open is the output's directory's)
    const struct {
        const char* output;
        Sys sys;
        Plan plan;
        bool no_proc;
        io::Code code;
        int flags;
    } cases[] = {
        {"old", sys_open, {2, 1, EACCES}, false, 5, first},
        {"old", sys_fstat, {0, 1, EIO}, false, io::read_fault, 0},
        {"old", sys_open, {3, 1, EACCES}, false, 5, O_RDWR},  // through /proc
        {"old", sys_fstat, {1, 1, EIO}, true, io::read_fault, 0},  // the one opened by name
        {"old", sys_open, {3, 1, EACCES}, true, 5, O_RDWR | O_NOFOLLOW},  // by name
        {"ff", sys_open, {3, 1, EACCES}, false, 5, O_PATH | O_NOFOLLOW},
        {"ff", sys_fstat, {0, 1, EIO}, false, io::read_fault, 0},
        {"ff", sys_fcntl, {0, 1, EIO}, false, io::read_fault, 0},  // its flags: only reached?
    };
    ASSERT_EQ(mkfifo(path("ff").c_str(), 0600), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.output) + ": " + sys_names[c.sys] + " " + std::to_string(c.plan.pass) +
                     (c.no_proc ? " without /proc" : ""));
        write_file(dir / "old", content);
        g_no_proc = c.no_proc;
        std::vector<int> flags;
        g_open_flags = &flags;
        EXPECT_EQ(open(c.output, Disposition::create_always, c.sys, c.plan), c.code);
        g_open_flags = nullptr;
        if (c.sys == sys_open) {
            EXPECT_EQ(flags.back() & shown, c.flags);
        }
        EXPECT_EQ(read_file(dir / "old"), content);
        EXPECT_TRUE(fs::is_fifo(dir / "ff"));
    }
    // Where /proc is missing, the name is opened again: a file put there in
    // between is not the output, and both keep their bytes.
    const Bytes other = {9, 8, 7};
    write_file(dir / "old", content);
    fs::create_hard_link(dir / "old", dir / "first");
    g_no_proc = true;
    std::function<void(int)> before_open = [&](int left) {
        g_before[sys_open] = [&, left] {
            if (left > 0) return before_open(left - 1);
            fs::remove(dir / "old");  // just before the fourth: the open again by name
            write_file(dir / "old", other);
        };
    };
    before_open(3);
    EXPECT_EQ(open("old", Disposition::create_always), 5);
    EXPECT_EQ(read_file(dir / "old"), other);
    EXPECT_EQ(read_file(dir / "first"), content);
}

// A file the run made is removed, after a failure, from the directory it
// was made in, and only if the name there still leads to it: here the
// directory is renamed and another put in its place with a file of that
// name, which stays.
TEST_F(Wrapped, AFileTheRunMadeIsRemovedFromTheDirectoryItWasMadeIn)
{
    fs::create_directory(dir / "sub");
    for (const bool renamed : {false, true}) {
        SCOPED_TRACE(renamed ? "directory renamed meanwhile" : "directory in place");
        g_before[sys_fstat] = [&] {
            if (!renamed) return;
            fs::rename(dir / "sub", dir / "sub.old");
            fs::create_directory(dir / "sub");
            write_file(dir / "sub" / "o.scrn", {'O', 'T', 'H', 'E', 'R'});
        };
        EXPECT_EQ(open("sub/o.scrn", Disposition::create_always, sys_fstat, {0, 1, EIO}), 161);
        if (renamed) {
            EXPECT_EQ(file_bytes::read_text(dir / "sub" / "o.scrn"), "OTHER");
            EXPECT_FALSE(fs::exists(dir / "sub.old" / "o.scrn"));
        } else {
            EXPECT_FALSE(fs::exists(dir / "sub" / "o.scrn"));
        }
    }
    // The name replaced by another file after the failure, before the removal: that file stays.
    fs::remove_all(dir / "sub");
    fs::create_directory(dir / "sub");
    g_before[sys_stat] = [&] {
        fs::remove(dir / "sub" / "o.scrn");
        write_file(dir / "sub" / "o.scrn", {'O', 'T', 'H', 'E', 'R'});
    };
    EXPECT_EQ(open("sub/o.scrn", Disposition::create_always, sys_fstat, {0, 1, EIO}), 161);
    EXPECT_EQ(file_bytes::read_text(dir / "sub" / "o.scrn"), "OTHER");
}

// An output named by a dangling symbolic link gets its target made, as
// with the shell's >; a run refused after that removes the target it made
// (following a chain of links too, up to the longest an open follows) and
// leaves the links, and a target that was there before stays.
TEST_F(Wrapped, ARefusedOutputRemovesTheTargetItMadeForADanglingLink)
{
    fs::create_directory(dir / "sub");
    fs::create_symlink("sub/target", dir / "link");
    fs::create_symlink("../chained", dir / "sub" / "first");
    fs::create_symlink("sub/first", dir / "chain");
    // An absolute target, reached through a link in another directory.
    fs::create_symlink(dir / "absolute", dir / "sub" / "to_absolute");
    fs::create_symlink("sub/to_absolute", dir / "absolute_chain");
    // 40 links, the most Linux follows in one path: long0 -> long1 -> ... -> long39 -> longest.
    for (int i = 0; i < 40; ++i)
        fs::create_symlink(i < 39 ? "long" + std::to_string(i + 1) : "longest", dir / ("long" + std::to_string(i)));
    for (const auto& [name, target] :
         {std::pair{"link", "sub/target"}, std::pair{"chain", "chained"}, std::pair{"absolute_chain", "absolute"},
          std::pair{"long0", "longest"}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(open(name, Disposition::create_always, sys_fstat, {0, 1, EIO}), 161);
        EXPECT_FALSE(fs::exists(dir / target)) << "the target the run made is left";
        EXPECT_TRUE(fs::is_symlink(dir / name));
        write_file(dir / target, {});  // there before the run: not the run's to remove
        EXPECT_EQ(open(name, Disposition::create_always, sys_fstat, {0, 1, EIO}), 161);
        EXPECT_TRUE(fs::exists(dir / target));
    }
}

// Another program cuts the input short while the run reads it: the end test
// finds the position past the end, a failure (a read there would give 100),
// not the end of a complete copy.
TEST_F(Wrapped, AnInputCutShortUnderTheRunIsAFailureAtTheEndTest)
{
    const Bytes big(io::buffer_size + 5000, 0x21);
    write_file(dir / "big", big);
    const std::string name = path("big");
    io::bind(g_file, name.c_str());
    io::open_existing(g_file);
    ASSERT_EQ(io::pending(), 0);
    ASSERT_FALSE(io::at_end(g_file));
    EXPECT_EQ(io::read_run(g_file).size(), io::buffer_size);
    ASSERT_EQ(::truncate(name.c_str(), 1000), 0);
    EXPECT_FALSE(io::at_end(g_file));
    EXPECT_EQ(io::take_code(), io::read_failed);
    io::close(g_file);

    // Cut to exactly where the run is: that is the end, as for any file of that length.
    write_file(dir / "big", big);
    io::bind(g_file, name.c_str());
    io::open_existing(g_file);
    EXPECT_EQ(io::read_run(g_file).size(), io::buffer_size);
    ASSERT_EQ(::truncate(name.c_str(), io::buffer_size), 0);
    EXPECT_TRUE(io::at_end(g_file));
    EXPECT_EQ(io::take_code(), 0);
    io::close(g_file);
}

TEST_F(Wrapped, AFileSystemWithoutLocksLeavesTheFileUsable)
{
    os::Handle handle;
    g_plan[sys_flock] = {0, 1000, ENOLCK};
    ASSERT_EQ(os::open(path("in").c_str(), Disposition::open_existing, handle), 0);
    EXPECT_EQ(g_seen[sys_flock], 1) << "a lock the file system refuses is not asked for again";
    reset_plans();
    handles.push_back(handle);
    std::int64_t size = 0;
    EXPECT_EQ(os::size(handle, size), 0);
    EXPECT_EQ(size, static_cast<std::int64_t>(content.size()));
}

TEST_F(Wrapped, SizeOfADeviceFailsAtEachOfItsMoves)
{
    os::Handle handle = os::no_handle;
    ASSERT_EQ(os::open("/dev/zero", Disposition::open_existing, handle), 0);
    for (int pass = 0; pass < 3; ++pass) {
        SCOPED_TRACE(pass);
        g_plan[sys_lseek] = {pass, 1, EINVAL};
        std::int64_t size = 7;
        EXPECT_EQ(os::size(handle, size), 87);
        EXPECT_EQ(size, 7);
        reset_plans();
    }
    g_plan[sys_fstat] = {0, 1, EBADF};
    std::int64_t size = 0;
    EXPECT_EQ(os::size(handle, size), 6);
    reset_plans();
    EXPECT_EQ(os::close(handle), 0);  // a character device: released, left open
    ::close(static_cast<int>(handle));
}

TEST_F(Wrapped, TransfersAndClosesThatFail)
{
    os::Handle handle;
    ASSERT_EQ(open("in", Disposition::open_existing, sys_count, {}, &handle), 0);
    unsigned char data[16];
    std::size_t done = 9;
    // the call, its errno, the code
    const struct {
        Sys sys;
        int error;
        io::Code code;
    } cases[] = {{sys_read, EIO, 161}, {sys_write, EIO, 160}, {sys_write, ENOSPC, 112}, {sys_write, EFBIG, 223},
                 {sys_write, EPIPE, 232}, {sys_read, EISDIR, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(sys_names[c.sys]) + " " + std::to_string(c.error));
        g_plan[c.sys] = {0, 1, c.error};
        const io::Code code = c.sys == sys_read ? os::read(handle, data, sizeof data, done)
                                                : os::write(handle, data, 1, done);
        reset_plans();
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(done, 0u);
        if (c.sys == sys_write) {
            g_plan[sys_write] = {0, 1, c.error};
            EXPECT_EQ(os::write(os::standard_output(), data, 1, done), c.code);
            reset_plans();
        }
    }
    EXPECT_EQ(read_file(dir / "in"), content);

    // A close that fails is reported, and the file is released all the same.
    g_plan[sys_close] = {0, 1, EIO};
    EXPECT_EQ(os::close(handle), 160);
    reset_plans();
    EXPECT_FALSE(is_open(handle));
    EXPECT_FALSE(held("in"));
}

// A write that meets a descriptor with no room (EAGAIN: a full pipe left
// non-blocking by another program) waits for room and goes on, on standard
// output and on a file of the run alike.
TEST_F(Wrapped, AWriteWithNoRoomWaitsAndGoesOn)
{
    os::Handle handle;
    ASSERT_EQ(open("out", Disposition::create_always, sys_count, {}, &handle), 0);
    const int saved = dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, STDOUT_FILENO);
    for (const os::Handle target : {handle, os::standard_output()}) {
        SCOPED_TRACE(target == handle ? "file" : "standard output");
        g_plan[sys_write] = {0, 2, EAGAIN};
        g_plan[sys_poll] = {0, 1, EINTR};  // the wait for room is interrupted once, and waits again
        std::size_t done = 0;
        EXPECT_EQ(os::write(target, content.data(), content.size(), done), 0);
        EXPECT_EQ(done, content.size());
        EXPECT_EQ(g_seen[sys_write], 3);
        EXPECT_EQ(g_seen[sys_poll], 3);
        reset_plans();
    }
    dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(null);
    EXPECT_EQ(read_file(dir / "out"), content);
}

// An open keeps no descriptor of its own beyond the file's: the directory
// an output is made in is closed again, whether the open succeeds or not,
// and so are the listing of the run's descriptors a FIFO output is checked
// against and, when the FIFO has no reader yet, the descriptor it had before
// the wait.
TEST_F(Wrapped, AnOpenLeavesNoOtherDescriptorOpen)
{
    NoHang guard;
    fs::create_directory(dir / "sub");
    const std::vector<int> before = open_descriptors();
    os::Handle handle;
    ASSERT_EQ(open("sub/out", Disposition::create_always, sys_count, {}, &handle), 0);
    EXPECT_EQ(os::close(handle), 0);
    EXPECT_EQ(open("sub/out", Disposition::create_always, sys_fstat, {0, 1, EIO}), io::read_fault);
    EXPECT_EQ(open("nodir/out", Disposition::create_always), 3);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    {
        FifoReader reader(path("fifo"));
        ASSERT_TRUE(reader.reading());
        ASSERT_EQ(open("fifo", Disposition::create_always, sys_count, {}, &handle), 0);
        EXPECT_EQ(os::close(handle), 0);
    }
    {
        std::optional<FifoReader> reader;
        std::thread later([&, waiting = gettid()] {
            EXPECT_TRUE(waits_in_fifo_open(getpid(), waiting)) << "the open never waited";
            reader.emplace(path("fifo"));
        });
        const io::Code code = os::open(path("fifo").c_str(), Disposition::create_always, handle);
        later.join();
        ASSERT_EQ(code, 0);
        EXPECT_EQ(os::close(handle), 0);
    }
    EXPECT_EQ(open_descriptors(), before);
}

// Finding whether the run reads a FIFO output itself costs what its open
// descriptors cost, not what the descriptor limit allows: with the limit as
// high as this process may set it, the open polls nothing.
TEST_F(Wrapped, TheLookForTheRunsOwnReadersFollowsItsOpenDescriptors)
{
    NoHang guard;
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit high = old;
    for (const rlim_t limit : {rlim_t{1} << 30, rlim_t{1} << 20, old.rlim_max}) {
        high = {limit, std::max(limit, old.rlim_max)};
        if (setrlimit(RLIMIT_NOFILE, &high) == 0) break;
        high = old;
    }
    // A scan up to the limit would poll once for each 1,024 numbers.
    if (high.rlim_cur < 4096) GTEST_SKIP() << "the descriptor limit is only " << high.rlim_cur << " here";
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    FifoReader reader(path("fifo"));
    ASSERT_TRUE(reader.reading());
    const auto start = std::chrono::steady_clock::now();
    os::Handle handle = os::no_handle;
    const io::Code code = os::open(path("fifo").c_str(), Disposition::create_always, handle);
    if (code == 0) handles.push_back(handle);
    const auto took = std::chrono::steady_clock::now() - start;
    const int polls = g_seen[sys_poll];
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(polls, 0) << "with a limit of " << high.rlim_cur;
    EXPECT_LT(took, std::chrono::milliseconds(500));
}

// Where /proc is not mounted, the run's own descriptors are found by the
// scan of every descriptor number, and the wait for a FIFO's reader opens
// the FIFO again by its name.
TEST_F(Wrapped, WithoutProcTheRunStillFindsItsReadersAndWaits)
{
    NoHang guard;
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    // The run's own reader under the number an open gives it, and under the
    // first number of the scan's second batch, where the limit allows it.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit wide = old;
    wide.rlim_cur = std::min<rlim_t>(std::max<rlim_t>(old.rlim_cur, 2048), old.rlim_max);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &wide), 0);
    for (const int at : {-1, 1024}) {
        if (at >= static_cast<int>(wide.rlim_cur)) continue;
        SCOPED_TRACE(at);
        int own = ::open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(own, 0);
        if (at >= 0) {
            ASSERT_EQ(dup3(own, at, O_CLOEXEC), at);
            ::close(own);
            own = at;
        }
        g_no_proc = true;
        EXPECT_EQ(open("fifo", Disposition::create_always), 5);
        ::close(own);
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);

    std::optional<FifoReader> reader;
    std::thread later([&, waiting = gettid()] {
        EXPECT_TRUE(waits_in_fifo_open(getpid(), waiting)) << "the open never waited";
        reader.emplace(path("fifo"));
    });
    g_no_proc = true;
    os::Handle handle = os::no_handle;
    const io::Code code = os::open(path("fifo").c_str(), Disposition::create_always, handle);
    later.join();
    EXPECT_GT(g_seen[sys_poll], 1) << "the scan polls";
    reset_plans();
    ASSERT_EQ(code, 0);
    handles.push_back(handle);
    std::size_t done = 0;
    EXPECT_EQ(os::write(handle, content.data(), content.size(), done), 0);
    EXPECT_EQ(reader->take().size(), content.size());
}

// A look at a link's target that fails other than "no such file" never
// makes the run take an existing target for a file it made: the output
// refused, the target is left as it was.
TEST_F(Wrapped, AFailedLookThroughALinkLeavesItsTargetAsItWas)
{
    ASSERT_EQ(open("in", Disposition::open_existing), 0);
    write_file(dir / "copy", content);  // refused by the content guard
    fs::create_symlink("copy", dir / "link");
    EXPECT_EQ(open("link", Disposition::create_always, sys_stat, {0, 1, EIO}), 5);
    EXPECT_EQ(read_file(dir / "copy"), content);
}

// A loop device that cannot tell its backing file (its ioctl fails) is
// asked of sysfs, or, where sysfs cannot tell either, taken to be backed by
// any file long enough: the image under the input's file system is refused
// either way.
TEST_F(Wrapped, TheImageUnderALoopDeviceThatCannotTellItsBackingFileIsRefused)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!devices::succeeds("command -v losetup && command -v mkfs.ext4")) GTEST_SKIP() << "needs losetup and mkfs.ext4";
    ASSERT_TRUE(devices::make_file_system("ext4", dir / "fs.img", 16 << 20));
    const devices::Loop loop(dir / "fs.img");
    if (loop.name().empty()) GTEST_SKIP() << "losetup could not attach a loop device here";
    const devices::Mount mount("mount " + loop.name() + " " + path("mnt"), dir / "mnt");
    ASSERT_TRUE(mount.mounted());
    write_file(dir / "mnt" / "in", content);
    os::Handle input;
    ASSERT_EQ(open("mnt/in", Disposition::open_existing, sys_count, {}, &input), 0);
    handles.pop_back();  // closed here, before the unmount
    EXPECT_EQ(open("fs.img", Disposition::create_always, sys_ioctl, {0, 100, EIO}), 5);
    EXPECT_EQ(fs::file_size(dir / "fs.img"), 16u << 20) << "the image was cut";
    // Where sysfs tells it, only the image is refused: a file as long is an output.
    if (fs::exists("/sys/dev/block")) {
        write_file(dir / "long.bin", {});
        fs::resize_file(dir / "long.bin", 16 << 20);
        EXPECT_EQ(open("long.bin", Disposition::create_always, sys_ioctl, {0, 100, EIO}), 0);
    }
    EXPECT_EQ(os::close(input), 0);
}

// A close that cannot look at its file reports that and releases the file
// all the same.
TEST_F(Wrapped, ACloseThatCannotLookAtItsFileReleasesIt)
{
    os::Handle handle;
    ASSERT_EQ(open("in", Disposition::open_existing, sys_count, {}, &handle), 0);
    g_plan[sys_fstat] = {0, 1, EIO};
    EXPECT_EQ(os::close(handle), io::read_fault);
    reset_plans();
    EXPECT_FALSE(is_open(handle));
    EXPECT_FALSE(held("in"));
}

// The checked byte file over the real seam: short transfers are continued,
// and one that moves nothing is a failure, not a loop.
TEST_F(Wrapped, ShortTransfersThroughTheByteFile)
{
    const Bytes run(1000, 0x5C);
    const std::string out = path("out");
    io::bind(g_output, out.c_str());
    io::create(g_output);
    ASSERT_EQ(io::pending(), 0);
    g_plan[sys_write] = {0, 50, 0, 7};
    io::write(g_output, run);
    io::close(g_output);
    reset_plans();
    EXPECT_EQ(io::take_code(), 0);
    EXPECT_EQ(read_file(dir / "out"), run);

    io::bind(g_file, out.c_str());
    io::open_existing(g_file);
    g_plan[sys_read] = {0, 3, 0, 1};
    Bytes got;
    while (!io::at_end(g_file)) {
        const std::span<const unsigned char> bytes = io::read_run(g_file);
        got.insert(got.end(), bytes.begin(), bytes.end());
        ASSERT_EQ(io::pending(), 0);
    }
    reset_plans();
    EXPECT_EQ(got, run);
    io::close(g_file);

    io::bind(g_output, out.c_str());
    io::create(g_output);
    g_plan[sys_write] = {0, 1, 0, 0};
    io::write(g_output, run);
    reset_plans();
    EXPECT_EQ(io::take_code(), io::write_fault);
    io::close(g_output);
    EXPECT_EQ(io::take_code(), 0);
}


// Runs a whole conversion in a child whose fail_at-th wrapped call fails;
// its standard output goes to the file "stdout" in dir.
int run_child(int fail_at, const fs::path& dir, const std::vector<std::string>& args)
{
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = ::open((dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        dup2(out, STDOUT_FILENO);
        ::close(out);
        if (chdir(dir.c_str()) != 0) _exit(126);
        std::vector<std::string> words = {"imgstrip"};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        reset_plans();
        *g_log = {};
        g_fail_at = fail_at;
        g_op = op_start;
        const std::span<char* const> arguments = os::start(static_cast<int>(words.size()), argv.data());
        g_op = op_other;
        imgstrip::run(arguments);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

// The code a failing call leaves, as the sweep injects it.
io::Code code_of(const Call& call)
{
    switch (call.sys) {
    case sys_read: return io::read_failed;
    case sys_write: return call.fd == STDOUT_FILENO ? io::console_failed : io::Code{112};
    case sys_close: return 160;
    case sys_lseek: return 87;
    case sys_open: case sys_flock: return 5;
    default: return 161;
    }
}

// What a failing call must give.
enum class Must {
    go_on,           // nothing: the run converts and says Done...
    refuse_input,    // status 2
    refuse_output,   // status 4
    report,          // the fatal report with the call's code
};

Must must(const Call& call)
{
    switch (call.op) {
    case op_start:
        // The look at the standard descriptors: one that cannot be looked at
        // is left as it is.
        return Must::go_on;
    case op_open_input:
    case op_open_output:
        // A standard descriptor that cannot be looked at is not the file; a
        // close within the open (of the directory, or of a descriptor that
        // another replaced) loses nothing. Any other failure refuses the file:
        // a look, a lock, a read of its bytes or any question about it that
        // gets no answer.
        if ((call.sys == sys_fstat && call.fd >= 0 && call.fd <= STDERR_FILENO) || call.sys == sys_close)
            return Must::go_on;
        return call.op == op_open_input ? Must::refuse_input : Must::refuse_output;
    case op_close_input:
        // The input's close is not checked: every byte has been read.
        return Must::go_on;
    case op_close_output:
    case op_other:
        break;
    }
    // The size, the reads and writes, the end tests, the output's close and
    // the message lines.
    return Must::report;
}

using expected::report;

// Every system call of whole conversions failing in turn, against real
// files: the run never reports a failure as success, never dies of a
// signal, never touches the input, and leaves the output absent, untouched
// or holding a prefix of the conversion.
TEST_F(Wrapped, EverySystemCallOfARunFailingInTurn)
{
    g_log = static_cast<SweepLog*>(
        mmap(nullptr, sizeof(SweepLog), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(g_log, MAP_FAILED);
    Bytes large(2 * io::buffer_size + 1000, 0x33);
    large[2] = 16;
    const Bytes four = {9, 9, 8, 5};
    // input, whether an older output is there, the output's name (one in a
    // directory, made through it); each child costs time under the sanitizers
    const struct {
        const Bytes& input;
        bool existing;
        std::string output;
    } runs[] = {{four, true, "out.scrn"}, {four, false, "out.scrn"}, {four, false, "sub/out.scrn"},
                {large, true, "out.scrn"}};
    fs::create_directory(dir / "sub");
    const Bytes old = {'o', 'l', 'd'};
    int points = 0;
    for (const auto& [input, existing, name] : runs) {
        const fs::path output_path = dir / name;
        // A clean run first: nothing fails, everything converts.
        write_file(dir / "in.wbmp", input);
        if (existing) write_file(output_path, old);
        ASSERT_EQ(run_child(0, dir, {"in.wbmp", name}), 0);
        for (int k = 1;; ++k) {
            SCOPED_TRACE(std::to_string(input.size()) + " bytes" + (existing ? " over an old output" : "") +
                         " into " + name + ", call " + std::to_string(k));
            write_file(dir / "in.wbmp", input);
            fs::remove(output_path);
            if (existing) write_file(output_path, old);
            const int status = run_child(k, dir, {"in.wbmp", name});
            const Bytes text = read_file(dir / "stdout");
            const std::string out(text.begin(), text.end());
            const bool exists = fs::exists(output_path);
            const Bytes output = read_file(output_path);
            const Bytes converted(input.begin() + 2, input.end());
            EXPECT_EQ(read_file(dir / "in.wbmp"), input);
            ASSERT_LT(status, 1000) << "died of signal " << status - 1000;
            if (g_log->calls < k) {  // no call left to fail: the clean run
                EXPECT_EQ(status, 0);
                EXPECT_EQ(out, "Done...\r\n");
                EXPECT_EQ(output, converted);
                break;
            }
            ++points;
            const Call call = g_log->at[k - 1];
            SCOPED_TRACE(std::string(sys_names[call.sys]) + " on " + std::to_string(call.fd) + " in operation " +
                         std::to_string(call.op));
            switch (must(call)) {
            case Must::go_on:
                EXPECT_EQ(status, 0);
                EXPECT_EQ(out, "Done...\r\n");
                EXPECT_EQ(output, converted);
                break;
            case Must::refuse_input:
            case Must::refuse_output:
                EXPECT_EQ(status, must(call) == Must::refuse_input ? 2 : 4);
                EXPECT_EQ(out, status == 2 ? "Can't open input file: in.wbmp\r\n"
                                           : "Can't write to output file: " + name + "\r\n");
                if (existing) {
                    EXPECT_EQ(output, old);
                } else if (status == 4 && call.sys == sys_flock) {
                    // Lost to "another run": not this run's to remove, and left empty.
                    EXPECT_TRUE(exists && output.empty());
                } else {
                    EXPECT_FALSE(exists) << "a file the create made is removed";
                }
                break;
            case Must::report: {
                unsigned code = 0, where = 0;
                ASSERT_EQ(std::sscanf(out.c_str(), "Runtime error %u at 0x%8X", &code, &where), 2) << out;
                EXPECT_EQ(out, report(code, where));
                EXPECT_EQ(status, expected::status_for(code));
                EXPECT_EQ(code, code_of(call));
                // Untouched, or holding what was written before the failure.
                const bool untouched = existing ? output == old : !exists;
                const bool prefix = exists && output.size() <= converted.size() &&
                                    std::equal(output.begin(), output.end(), converted.begin());
                EXPECT_TRUE(untouched || prefix);
                break;
            }
            }
        }
    }
    munmap(g_log, sizeof(SweepLog));
    g_log = nullptr;
    std::cout << "system call sweep: " << points << " fault points swept\n";
    RecordProperty("fault_points", points);
}

}  // namespace
