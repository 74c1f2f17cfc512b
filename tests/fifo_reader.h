// SPDX-License-Identifier: MIT
// Another process that reads a FIFO: a FIFO output needs a reader other
// than the process that opens it, which refuses a FIFO it reads itself.
//
// The child opens the FIFO for reading (without waiting) before the
// constructor returns, and on each take() hands back what the FIFO holds.
// It reads, writes, opens and closes through raw system calls, so that the
// calls a test wraps or counts never see it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

// Waits until thread tid of process pid (its main thread by default) is
// blocked in the open of a FIFO that waits for its other end, as the
// kernel's wchan for it tells; a process under qemu-user blocks in the
// host's open just the same. False when it is not so within `seconds` (or
// the process has gone). Raw system calls, as the reader's.
inline bool waits_in_fifo_open(pid_t pid, pid_t tid = 0, int seconds = 20)
{
    const std::string file =
        "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid != 0 ? tid : pid) + "/wchan";
    for (int tries = 0; tries < seconds * 500; ++tries) {
        char name[64] = {};
        const long fd = syscall(SYS_openat, AT_FDCWD, file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const long n = syscall(SYS_read, fd, name, sizeof name - 1);
        (void)syscall(SYS_close, fd);
        if (n > 0 && std::strcmp(name, "wait_for_partner") == 0) return true;
        (void)usleep(2'000);
    }
    return false;
}

class FifoReader {
public:
    explicit FifoReader(const std::string& path)
    {
        int ask[2], answer[2];
        if (pipe2(ask, O_CLOEXEC) != 0 || pipe2(answer, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            raw_close(ask[1]);
            raw_close(answer[0]);
            serve(path.c_str(), ask[0], answer[1]);
        }
        raw_close(ask[0]);
        raw_close(answer[1]);
        ask_ = ask[1];
        answer_ = answer[0];
        char ready = 0;
        if (pid_ < 0 || !raw_read_all(answer_, &ready, 1) || ready != 'R') stop();
    }
    ~FifoReader() { stop(); }
    FifoReader(const FifoReader&) = delete;
    FifoReader& operator=(const FifoReader&) = delete;

    // Whether the child has the FIFO open for reading.
    bool reading() const { return pid_ > 0; }

    // What the FIFO holds now, read by the child without waiting. With
    // `writers`, whether the FIFO then had a writer (a read of nothing that
    // would wait, not an end of file).
    std::string take(bool* writers = nullptr)
    {
        std::string got;
        Answer answer;
        if (!reading() || syscall(SYS_write, ask_, "t", 1) != 1 || !raw_read_all(answer_, &answer, sizeof answer))
            return got;
        got.resize(answer.size);
        if (!raw_read_all(answer_, got.data(), answer.size)) got.clear();
        if (writers != nullptr) *writers = answer.writers != 0;
        return got;
    }

    // Ends the child: its read end of the FIFO is closed once this returns.
    void stop()
    {
        if (ask_ >= 0) raw_close(ask_);
        if (answer_ >= 0) raw_close(answer_);
        ask_ = answer_ = -1;
        if (pid_ > 0) {
            int status = 0;
            (void)waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }

private:
    struct Answer {
        std::uint32_t size = 0;
        std::uint32_t writers = 0;
    };

    static void raw_close(int fd) { (void)syscall(SYS_close, fd); }

    static bool raw_read_all(int fd, void* data, std::size_t count)
    {
        char* at = static_cast<char*>(data);
        while (count > 0) {
            const long n = syscall(SYS_read, fd, at, count);
            if (n <= 0) return false;
            at += n;
            count -= static_cast<std::size_t>(n);
        }
        return true;
    }

    [[noreturn]] static void serve(const char* path, int ask, int answer)
    {
        (void)alarm(60);  // never outlives a test that forgot it
        const long fifo = syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_NONBLOCK);
        if (fifo < 0 || syscall(SYS_write, answer, "R", 1) != 1) syscall(SYS_exit_group, 1);
        static char buffer[1 << 20];
        char request;
        while (syscall(SYS_read, ask, &request, 1) == 1) {
            Answer reply;
            long n = 0;
            while (reply.size < sizeof buffer &&
                   (n = syscall(SYS_read, fifo, buffer + reply.size, sizeof buffer - reply.size)) > 0)
                reply.size += static_cast<std::uint32_t>(n);
            reply.writers = n < 0 ? 1 : 0;  // EAGAIN: a writer, with nothing written yet
            if (syscall(SYS_write, answer, &reply, sizeof reply) != sizeof reply ||
                syscall(SYS_write, answer, buffer, reply.size) != static_cast<long>(reply.size))
                break;
        }
        syscall(SYS_exit_group, 0);
        __builtin_unreachable();
    }

    pid_t pid_ = -1;
    int ask_ = -1;
    int answer_ = -1;
};
