// SPDX-License-Identifier: MIT
// Cases only the POSIX build meets: links, descriptors, locks, devices and
// FIFOs for files, missing permissions, resource limits, closed standard
// descriptors, very long paths. Whatever happens, the program answers with
// its own lines and status, never hangs, dies of a signal or damages a file.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "blackbox.h"
#include "devices.h"
#include "fifo_reader.h"

namespace {

using namespace blackbox;
using devices::first_partition;
using devices::Loop;
using devices::Mount;
using devices::succeeds;

const unsigned enough = 30;  // seconds: far more than any case needs

// Words that run the program through the shell with a command first.
std::vector<std::string> shell(const std::string& command)
{
    return {"/bin/sh", "-c", command + " && exec \"$0\" \"$@\""};
}

// Why root-only device cases cannot run here, or empty.
std::string devices_missing()
{
    if (geteuid() != 0) return "needs root";
    if (!on_path("losetup")) return "needs losetup";
    return "";
}

class Posix : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (windows()) GTEST_SKIP() << "provoked only on POSIX, not on the Windows build";
        write_file(scratch / "in.wbmp", input);
        scratch.timeout = enough;
    }
    void TearDown() override
    {
        if (!IsSkipped()) {
            EXPECT_EQ(read_file(scratch / "in.wbmp"), input_after) << "the input changed";
        }
    }
    Scratch scratch;
    const Bytes input = wbmp(16, 200);
    Bytes input_after = input;  // what in.wbmp holds when the case ends
};

TEST_F(Posix, OutputThatIsTheInputByAnotherName)
{
    fs::create_symlink("in.wbmp", scratch / "link.scrn");
    fs::create_hard_link(scratch / "in.wbmp", scratch / "hard.scrn");
    for (const std::string name : {"link.scrn", "hard.scrn", "./in.wbmp", "../work/in.wbmp"}) {
        SCOPED_TRACE(name);
        expect_refused_output(scratch.run({"in.wbmp", name}), name);
    }
}

TEST_F(Posix, FilesHeldByAnotherProgram)
{
    write_file(scratch / "held.scrn", {1, 2, 3});
    // the file another program holds, the output argument, exit status, standard output
    const struct {
        std::string held;
        std::string output;
        int status;
        std::string out;
    } cases[] = {
        {"in.wbmp", "out.scrn", 2, "Can't open input file: in.wbmp\r\n"},
        {"held.scrn", "held.scrn", 4, "Can't write to output file: held.scrn\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.held);
        const Bytes before = read_file(scratch / c.held);
        const int fd = open((scratch / c.held).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
        const Result result = scratch.run({"in.wbmp", c.output});
        close(fd);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(read_file(scratch / c.held), before) << "the held file changed";
        EXPECT_FALSE(fs::exists(scratch / "out.scrn"));
    }
}

TEST_F(Posix, NewOutputGetsTheUsualPermissions)
{
    const mode_t old = umask(027);
    const Result result = scratch.run({"in.wbmp", "out.scrn"});
    umask(old);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(fs::status(scratch / "out.scrn").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(Posix, OutputDeviceThatIsFull)
{
    const Result result = scratch.run({"in.wbmp", "/dev/full"});
    EXPECT_EQ(result.status, 112);
    EXPECT_EQ(result.out, report(112, imgstrip::at_width_write));
    EXPECT_EQ(result.err, "");
}

TEST_F(Posix, InputsThatAreNotRegularFiles)
{
    fs::create_directory(scratch / "adir");
    ASSERT_EQ(mkfifo((scratch / "fifo").c_str(), 0644), 0);
    // input, standard output, exit status
    const struct {
        std::string path;
        std::string out;
        int status;
    } cases[] = {
        {"adir", "Can't open input file: adir\r\n", 2},
        {"/dev/null", "Input file is too short!\r\n", 3},
        {"/dev/zero", "Input file is too short!\r\n", 3},
        {"fifo", report(132, imgstrip::at_size), 132},  // has no size: the report follows at once
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const Result result = scratch.run({c.path, "out.scrn"});
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "");
        EXPECT_FALSE(fs::exists(scratch / "out.scrn"));
    }
}

// Everything that comes out of a descriptor until its writers are gone.
std::string drain(int fd)
{
    std::string got;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
    return got;
}

// What one writer puts in a FIFO, read as cat would, but waiting at most
// ten seconds for the writer to come (a run that refused never does).
std::string read_fifo_once(const fs::path& fifo)
{
    const int from = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (from < 0) return "(not opened)";
    pollfd data = {from, POLLIN, 0};
    std::string got = "(no writer came)";
    if (poll(&data, 1, 10'000) == 1 && fcntl(from, F_SETFL, 0) == 0) got = drain(from);
    close(from);
    return got;
}

// Starts the program on args in the scratch directory, standard output to
// the file `out` beside it.
pid_t start_run(const Scratch& scratch, const std::vector<std::string>& args, const std::string& out_name = "run.out")
{
    std::vector<std::string> words = scratch.prefix;
    words.insert(words.end(), g_runner.begin(), g_runner.end());
    words.push_back(g_program);
    words.insert(words.end(), args.begin(), args.end());
    const int out = open((scratch.root() / out_name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t pid = start(scratch.dir(), words, -1, out, -1, enough);
    close(out);
    return pid;
}

// A FIFO as the output waits for its reader, as the shell's > does: the
// reader may start before the run or after it, and gets the whole conversion
// either way.
TEST_F(Posix, OutputFifoWhoseReaderStartsBeforeOrAfterTheRun)
{
    const fs::path fifo = scratch / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    for (const bool reader_first : {true, false}) {
        SCOPED_TRACE(reader_first ? "reader first" : "run first");
        std::string got;
        std::thread reader;
        const auto read_fifo = [&] { got = read_fifo_once(fifo); };
        if (reader_first) reader = std::thread(read_fifo);
        const pid_t run = start_run(scratch, {"in.wbmp", "fifo"});
        if (!reader_first) {
            EXPECT_TRUE(waits_in_fifo_open(run)) << "the run never waited";
            reader = std::thread(read_fifo);
        }
        EXPECT_EQ(finish(run), 0);
        reader.join();
        EXPECT_EQ(read_text(scratch.root() / "run.out"), done);
        EXPECT_TRUE(got == std::string(input.begin() + 2, input.end())) << got.size() << " bytes read";
    }
}

// A signal ends the wait for a reader, and leaves the FIFO and the input as
// they were, with nothing said.
TEST_F(Posix, ASignalEndsTheWaitForAFifosReader)
{
    const fs::path fifo = scratch / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        const pid_t run = start_run(scratch, {"in.wbmp", "fifo"});
        EXPECT_TRUE(waits_in_fifo_open(run)) << "the run never waited";
        EXPECT_EQ(kill(run, signal), 0);
        EXPECT_EQ(finish(run), 1000 + signal);
        EXPECT_EQ(read_text(scratch.root() / "run.out"), "");
        EXPECT_TRUE(fs::is_fifo(fifo));
    }
    // Nothing was left in the FIFO: a reader now finds no writer.
    const int from = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(from, 0);
    char byte;
    EXPECT_EQ(read(from, &byte, 1), 0);
    close(from);
}

// Standard output as the output, by its own name or reached by another: a
// write there would mix the image with the message lines. Refused unless
// standard output is a character device, which takes both unharmed.
TEST_F(Posix, OutputThatIsItsOwnStandardOutputReachedByAName)
{
    ASSERT_EQ(mkfifo((scratch / "fifo").c_str(), 0644), 0);
    enum class Kind { file, pipe, fifo, socket, dev_null };
    // what standard output is, the output argument, exit status
    const struct {
        Kind kind;
        std::string output;
        int status;
    } cases[] = {
        {Kind::file, "out.scrn", 4},      {Kind::file, "/dev/stdout", 4},
        {Kind::pipe, "/dev/stdout", 4},   {Kind::pipe, "/proc/self/fd/1", 4}, {Kind::fifo, "fifo", 4},
        {Kind::fifo, "/dev/stdout", 4},   {Kind::socket, "/dev/stdout", 4},   {Kind::dev_null, "/dev/stdout", 0},
        {Kind::dev_null, "/dev/null", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.kind)) + " " + c.output);
        int ends[2] = {-1, -1};  // what the program writes to, where the test reads
        switch (c.kind) {
        case Kind::file:  // standard output is the file out.scrn, as after `> out.scrn`
            ends[0] = open((scratch / "out.scrn").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ends[1] = open((scratch / "out.scrn").c_str(), O_RDONLY | O_CLOEXEC);
            break;
        case Kind::pipe: ASSERT_EQ(pipe(ends), 0); std::swap(ends[0], ends[1]); break;
        case Kind::fifo:
            ends[1] = open((scratch / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ends[0] = open((scratch / "fifo").c_str(), O_WRONLY | O_CLOEXEC);
            break;
        case Kind::socket: ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0); break;
        case Kind::dev_null: ends[0] = open("/dev/null", O_WRONLY | O_CLOEXEC); break;
        }
        ASSERT_GE(ends[0], 0);
        scratch.stdout_descriptor = ends[0];
        const Result result = scratch.run({"in.wbmp", c.output}, Stdout::descriptor);
        close(ends[0]);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, "");
        if (ends[1] >= 0) {
            fcntl(ends[1], F_SETFL, 0);
            EXPECT_EQ(drain(ends[1]), "Can't write to output file: " + c.output + "\r\n") << "the image came out too";
            close(ends[1]);
        }
    }
}

// A block device reached by two names is one object: converting it onto
// itself would shift its bytes by two. Needs root and a loop device. (Its
// bytes past the image are converted too, as any trailing bytes.)
TEST_F(Posix, BlockDeviceThatIsTheInputUnderAnotherName)
{
    if (const std::string why = devices_missing(); !why.empty()) GTEST_SKIP() << why;
    Bytes image = wbmp(16, 200);
    image.resize(64 * 1024, 0x5A);
    const fs::path backing = scratch.root() / "backing";
    write_file(backing, image);
    std::optional<Loop> loop(std::in_place, backing);
    const std::string device = loop->name();
    if (device.empty()) GTEST_SKIP() << "losetup could not attach a loop device here";
    struct stat node;
    ASSERT_EQ(stat(device.c_str(), &node), 0);
    ASSERT_EQ(mknod((scratch / "other-node").c_str(), S_IFBLK | 0600, node.st_rdev), 0);

    for (const std::string& output : {device, std::string("other-node")}) {
        SCOPED_TRACE(output);
        expect_refused_output(scratch.run({device, output}), output);
    }
    // Into a file it converts whole: measuring the device leaves its position
    // alone. Into a character device or a FIFO too: those hold no bytes of it.
    ASSERT_EQ(mkfifo((scratch / "fifo").c_str(), 0644), 0);
    for (const std::string& output : {std::string("out.scrn"), std::string("/dev/null"), std::string("fifo")}) {
        SCOPED_TRACE(output);
        std::string got;
        std::thread reader([&] {
            if (output == "fifo") got = read_fifo_once(scratch / "fifo");
        });
        const Result result = scratch.run({device, output});
        reader.join();
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, done);
        if (output == "out.scrn") {
            EXPECT_EQ(read_file(scratch / "out.scrn"), tail(image));
        }
        if (output == "fifo") {
            EXPECT_EQ(got.size(), image.size() - 2);
        }
    }
    loop.reset();
    EXPECT_EQ(read_file(backing), image) << "the device's bytes changed";
}

TEST_F(Posix, DanglingSymbolicLinkAsOutputCreatesItsTarget)
{
    fs::create_symlink("target.scrn", scratch / "link.scrn");
    const Result result = scratch.run({"in.wbmp", "link.scrn"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, done);
    EXPECT_EQ(read_file(scratch / "target.scrn"), tail(input));
    EXPECT_TRUE(fs::is_symlink(scratch / "link.scrn"));
}

TEST_F(Posix, FileSizeLimit)
{
    const Bytes big(200'000, 0x08);
    write_file(scratch / "big.wbmp", big);
    scratch.prefix = shell("ulimit -f 64");  // 32 KiB or 64 KiB, as the shell counts blocks
    const Result result = scratch.run({"big.wbmp", "out.scrn"});
    // Not killed by SIGXFSZ: the write that passes the limit is a failure like any other.
    EXPECT_EQ(result.status, 223);
    EXPECT_EQ(result.out, report(223, imgstrip::at_copy_write));
    EXPECT_EQ(result.err, "");
    const Bytes output = read_file(scratch / "out.scrn");
    EXPECT_GE(output.size(), 32'768u);
    EXPECT_LT(output.size(), big.size() - 2);
    EXPECT_TRUE(std::equal(output.begin(), output.end(), big.begin() + 2)) << "not a prefix of the conversion";
    EXPECT_EQ(read_file(scratch / "big.wbmp"), big);
}

TEST_F(Posix, TooFewFileDescriptors)
{
    if (emulated()) {
        GTEST_SKIP() << "under qemu-user, whose own descriptor for the program counts against the limit";
    }
    // descriptors allowed, whether the output exists, exit status, standard
    // output. The input is reached, then opened again read-write: two
    // descriptors at once; so is an existing output, written first.
    const struct {
        int limit;
        bool existing;
        int status;
        std::string out;
    } cases[] = {
        {3, false, 2, "Can't open input file: in.wbmp\r\n"},
        {4, false, 2, "Can't open input file: in.wbmp\r\n"},
        {5, true, 4, "Can't write to output file: out.scrn\r\n"},
    };
    const Bytes old = {'o', 'l', 'd'};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        if (c.existing) write_file(scratch / "out.scrn", old);
        scratch.prefix = shell("ulimit -n " + std::to_string(c.limit));
        const Result result = scratch.run({"in.wbmp", "out.scrn"});
        if (result.status == 127 && result.err.find("while loading shared libraries") != std::string::npos) {
            // A dynamically linked build: the loader needs a descriptor before the program runs.
            GTEST_SKIP() << "the limit of " << c.limit << " descriptors stops the dynamic loader: " << result.err;
        }
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, c.out);
        if (c.existing) {
            EXPECT_EQ(read_file(scratch / "out.scrn"), old);
        } else {
            EXPECT_FALSE(fs::exists(scratch / "out.scrn"));
        }
    }
}

TEST_F(Posix, ClosedStandardDescriptors)
{
    // Closed at the start, the descriptors are occupied, so that the output
    // never lands on one of them and takes the message lines as well.
    scratch.prefix = {"/bin/sh", "-c", "exec \"$0\" \"$@\" <&- 2>&-"};
    Result result = scratch.run({"in.wbmp", "out.scrn"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, done);
    EXPECT_EQ(read_file(scratch / "out.scrn"), tail(input));

    fs::remove(scratch / "out.scrn");
    scratch.prefix = {"/bin/sh", "-c", "exec \"$0\" \"$@\" <&- >&- 2>&-"};
    result = scratch.run({"in.wbmp", "out.scrn"});
    EXPECT_EQ(result.status, 101);
    EXPECT_EQ(read_file(scratch / "out.scrn"), tail(input));
}

TEST_F(Posix, PathsAreNeverCut)
{
    // Three directories of 200 characters: far past any fixed name field.
    fs::path deep = scratch.dir();
    std::string relative;
    for (const char c : {'a', 'b', 'c'}) {
        const std::string part(200, c);
        deep /= part;
        relative += part + "/";
    }
    fs::create_directories(deep);
    Result result = scratch.run({"in.wbmp", relative + "out.scrn"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, done);
    EXPECT_EQ(read_file(deep / "out.scrn"), tail(input));

    // Past the system's own limit: refused by the system, shown whole.
    std::string too_long;
    while (too_long.size() < 5000) too_long += std::string(200, 'x') + "/";
    result = scratch.run({too_long + "in.wbmp", "out.scrn"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "Can't open input file: " + too_long + "in.wbmp\r\n");
}

// As an unprivileged user, so that permissions count even when the tests
// run as root.
class Permissions : public Posix {
protected:
    void SetUp() override
    {
        Posix::SetUp();
        if (IsSkipped()) return;
        user.emplace(scratch);
        if (!user->skipped().empty()) GTEST_SKIP() << user->skipped();
    }
    void give_away(const fs::path& path) { user->give_away(path); }

    std::optional<Unprivileged> user;
};

TEST_F(Permissions, ConvertsWhereAllowedAndRefusesWhereNot)
{
    // The same user converts where it may: the refusals below are the permissions'.
    Result result = scratch.run({"in.wbmp", "out.scrn"});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(read_file(scratch / "out.scrn"), tail(input));

    fs::create_directory(scratch / "locked");
    give_away(scratch / "locked");
    fs::permissions(scratch / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    result = scratch.run({"in.wbmp", "locked/out.scrn"});
    EXPECT_EQ(result.status, 4);
    EXPECT_EQ(result.out, "Can't write to output file: locked/out.scrn\r\n");
    EXPECT_FALSE(fs::exists(scratch / "locked" / "out.scrn"));

    const Bytes old = {'o', 'l', 'd'};
    write_file(scratch / "old.scrn", old);
    give_away(scratch / "old.scrn");
    fs::permissions(scratch / "old.scrn", fs::perms::owner_read);
    result = scratch.run({"in.wbmp", "old.scrn"});
    EXPECT_EQ(result.status, 4);
    EXPECT_EQ(result.out, "Can't write to output file: old.scrn\r\n");
    EXPECT_EQ(read_file(scratch / "old.scrn"), old);

    fs::remove(scratch / "out.scrn");
    fs::permissions(scratch / "in.wbmp", fs::perms::owner_read);
    result = scratch.run({"in.wbmp", "out.scrn"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "Can't open input file: in.wbmp\r\n");
    EXPECT_FALSE(fs::exists(scratch / "out.scrn"));
    fs::permissions(scratch / "in.wbmp", fs::perms::owner_read | fs::perms::owner_write);
}

// A parent may leave standard output non-blocking: the flag belongs to the
// open file description it shares with the program. With that pipe full and
// its reader coming only later, the lines wait for room instead of failing,
// and the flag is still the parent's when the run ends.
TEST_F(Posix, FullNonBlockingStandardOutputIsWaitedFor)
{
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
    std::string filler;
    const char block[4096] = {};
    for (std::size_t size : {sizeof block, std::size_t{1}})
        while (write(ends[1], block, size) == static_cast<ssize_t>(size)) filler.append(size, '\0');
    ASSERT_EQ(errno, EAGAIN);
    std::string got;
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        got = drain(ends[0]);
    });
    scratch.stdout_descriptor = ends[1];
    const Result result = scratch.run({"in.wbmp", "out.scrn"}, Stdout::descriptor);
    const int flags = fcntl(ends[1], F_GETFL);
    close(ends[1]);
    reader.join();
    close(ends[0]);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(got.size(), filler.size() + done.size());
    EXPECT_EQ(got.substr(filler.size()), done);
    EXPECT_NE(flags & O_NONBLOCK, 0) << "the shared description's flags changed";
    EXPECT_EQ(read_file(scratch / "out.scrn"), tail(input));
}

}  // namespace

namespace {

// An output the run itself holds, or that nobody reads: written, the image
// would mix with its own messages, be read back by the run (possibly its
// only reader: then it waits for ever) or land among another program's
// messages; a new pseudo-terminal has no reader at all. Refused at once,
// whatever name reaches it. A character device as a standard descriptor
// (here /dev/null as standard input) takes anything unharmed.
TEST_F(Posix, OutputThatTheRunItselfHoldsOrNobodyReads)
{
    ASSERT_EQ(mkfifo((scratch / "ff").c_str(), 0644), 0);
    const Bytes big = wbmp(120, 255);  // with its trailing bytes, far more than a pipe holds
    Bytes image = big;
    image.resize(300'000, 0x5A);
    write_file(scratch / "big.wbmp", image);
    // the shell's words before the program, the output argument, exit status
    const struct {
        std::vector<std::string> prefix;
        std::string output;
        int status;
    } cases[] = {
        {shell("exec 0<>ff"), "ff", 4},          // standard input is the FIFO, its only reader
        {shell("exec 0<>ff"), "/dev/stdin", 4},
        {{"/bin/sh", "-c", "true | \"$0\" \"$@\""}, "/dev/stdin", 4},  // a pipe nobody else reads
        {shell("exec 3<>ff"), "ff", 4},          // an inherited descriptor reads the FIFO
        {shell("exec 2>err.scrn"), "err.scrn", 4},
        {shell("exec 2>err.scrn"), "/dev/stderr", 4},
        {{}, "/dev/ptmx", 4},
        {{}, "/dev/stdin", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.prefix.empty() ? std::string() : c.prefix[2].substr(0, c.prefix[2].find(" && "))) + " " +
                     c.output);
        write_file(scratch / "err.scrn", {});
        scratch.prefix = c.prefix;
        scratch.timeout = 10;
        const Result result = scratch.run({"big.wbmp", c.output});
        EXPECT_EQ(result.status, c.status);
        if (c.status == 4) {
            EXPECT_EQ(result.out, "Can't write to output file: " + c.output + "\r\n");
            EXPECT_TRUE(read_file(scratch / "err.scrn").empty());
        } else {
            EXPECT_EQ(result.out, done);
        }
    }
}

// Two runs into one FIFO: the first holds it as it would a file, so the
// second is refused while the first writes, and the reader gets exactly the
// first image, not stretches of both.
TEST_F(Posix, TwoRunsIntoOneFifo)
{
    const fs::path fifo = scratch / "ff";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    Bytes first = wbmp(8, 200), second = wbmp(16, 200);
    first.resize(1'000'000, 0x11);
    second.resize(1'000'000, 0x22);
    write_file(scratch / "first.wbmp", first);
    write_file(scratch / "second.wbmp", second);

    // The reader opens its end at once but reads only when asked.
    FifoReader reader(fifo.string());
    ASSERT_TRUE(reader.reading());
    // The first run waits on the full pipe, holding the FIFO; the lock shows when it has it.
    const pid_t first_run = start_run(scratch, {"first.wbmp", "ff"});
    bool held = false;
    for (int tries = 0; tries < 1000 && !held; ++tries) {
        const int probe = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        held = probe >= 0 && flock(probe, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        if (probe >= 0) close(probe);
        if (!held) usleep(10'000);
    }
    EXPECT_TRUE(held) << "the first run never held the FIFO";

    const Result second_result = scratch.run({"second.wbmp", "ff"});
    EXPECT_EQ(second_result.status, 4);
    EXPECT_EQ(second_result.out, "Can't write to output file: ff\r\n");

    // Read until the first run has ended, and what it left in the pipe.
    std::string got;
    int status = 0;
    for (int tries = 0; tries < 3000 && waitpid(first_run, &status, WNOHANG) != first_run; ++tries) {
        got += reader.take();
        usleep(1'000);
    }
    got += reader.take();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(read_text(scratch.root() / "run.out"), done);
    EXPECT_TRUE(got == std::string(first.begin() + 2, first.end())) << "the reader got " << got.size() << " bytes";
}

// Whether process pid has ended; its exit status (as finish() gives it) in status.
bool ended(pid_t pid, int& status)
{
    int raw = 0;
    if (waitpid(pid, &raw, WNOHANG) != pid) return false;
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 1000 + WTERMSIG(raw);
    return true;
}

// Two runs into one FIFO that nobody reads yet both wait: no open a run
// makes counts as the FIFO's reader, so the second never ends the first's
// wait. Once a reader comes, both opens end and the lock decides: the images
// here are far larger than the pipe and the reader reads nothing until one
// run has ended, so the first to take the lock still holds it when the
// other reaches it. That one is refused (4) and writes nothing; the reader
// gets exactly the image of the run that says Done..., whole.
TEST_F(Posix, TwoRunsIntoOneUnreadFifoBothWaitThenOneWritesItsWholeImage)
{
    const fs::path fifo = scratch / "ff";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    Bytes images[2] = {wbmp(8, 200), wbmp(16, 200)};
    images[0].resize(1'000'000, 0x11);
    images[1].resize(1'000'000, 0x22);
    write_file(scratch / "a.wbmp", images[0]);
    write_file(scratch / "b.wbmp", images[1]);

    const pid_t a = start_run(scratch, {"a.wbmp", "ff"}, "a.out");
    ASSERT_TRUE(waits_in_fifo_open(a)) << "the first run never waited";
    const pid_t b = start_run(scratch, {"b.wbmp", "ff"}, "b.out");
    EXPECT_TRUE(waits_in_fifo_open(b)) << "the second run never waited";
    EXPECT_TRUE(waits_in_fifo_open(a, 0, 1)) << "the second run ended the first one's wait";

    FifoReader reader(fifo.string());
    ASSERT_TRUE(reader.reading());
    const pid_t runs[2] = {a, b};
    int statuses[2] = {-1, -1};
    int first_ended = -1;
    for (int tries = 0; tries < 20'000 && first_ended < 0; ++tries) {
        for (int i = 0; i < 2 && first_ended < 0; ++i)
            if (ended(runs[i], statuses[i])) first_ended = i;
        if (first_ended < 0) usleep(1'000);
    }
    ASSERT_GE(first_ended, 0) << "no run ended";
    const int refused = first_ended, writer = 1 - first_ended;
    const std::string names[2] = {"a.out", "b.out"};
    EXPECT_EQ(statuses[refused], 4);
    EXPECT_EQ(read_text(scratch.root() / names[refused]), "Can't write to output file: ff\r\n");

    std::string got;
    for (int tries = 0; tries < 20'000 && !ended(runs[writer], statuses[writer]); ++tries) {
        got += reader.take();
        usleep(1'000);
    }
    got += reader.take();
    EXPECT_EQ(statuses[writer], 0);
    EXPECT_EQ(read_text(scratch.root() / names[writer]), done);
    const Bytes& image = images[writer];
    EXPECT_TRUE(got == std::string(image.begin() + 2, image.end())) << "the reader got " << got.size() << " bytes";
}

// A FIFO named as the input is never opened for reading: that would count
// as its reader and end the wait of a run writing to it, whose image would
// then go to a reader that leaves at once. The input has no size all the
// same (132), and the waiting run goes on waiting until a real reader comes.
TEST_F(Posix, AFifoAsTheInputEndsNoWaitForItsReader)
{
    const fs::path fifo = scratch / "ff";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const pid_t run = start_run(scratch, {"in.wbmp", "ff"});
    ASSERT_TRUE(waits_in_fifo_open(run)) << "the run never waited";

    const Result as_input = scratch.run({"ff", "x.scrn"});
    EXPECT_EQ(as_input.status, 132);
    EXPECT_EQ(as_input.out, report(132, imgstrip::at_size));
    EXPECT_FALSE(fs::exists(scratch / "x.scrn"));
    EXPECT_TRUE(waits_in_fifo_open(run, 0, 1)) << "the input's open ended the wait";

    const std::string got = read_fifo_once(fifo);
    EXPECT_EQ(finish(run), 0);
    EXPECT_EQ(read_text(scratch.root() / "run.out"), done);
    EXPECT_TRUE(got == std::string(input.begin() + 2, input.end())) << got.size() << " bytes read";
}

// A loop device and its backing file are one set of bytes, and so are two
// loop devices on one file (here at different offsets, so that their sizes
// differ): writing one as the output would overwrite the input.
TEST_F(Posix, LoopDevicesAndTheirBackingFile)
{
    if (const std::string why = devices_missing(); !why.empty()) GTEST_SKIP() << why;
    Bytes image = wbmp(16, 200);
    image.resize(64 * 1024, 0x5A);
    write_file(scratch / "lo.img", image);
    const Loop loop(scratch / "lo.img");
    const Loop shifted(scratch / "lo.img", "-o 512");
    if (loop.name().empty() || shifted.name().empty()) GTEST_SKIP() << "losetup could not attach loop devices here";
    // the input, the output
    const std::pair<std::string, std::string> pairs[] = {
        {"lo.img", loop.name()},         {loop.name(), "lo.img"},         {loop.name(), shifted.name()},
        {shifted.name(), loop.name()},   {shifted.name(), "lo.img"},
    };
    for (const auto& [in, out] : pairs) {
        SCOPED_TRACE(in + " into " + out);
        expect_refused_output(scratch.run({in, out}), out);
    }
    EXPECT_EQ(read_file(scratch / "lo.img"), image) << "the backing file changed";
}

// The input on a file system in a loop device (on the device itself, or on
// a partition of it): the device, its disk and the image file under it all
// hold the input's bytes, and a device with a mounted file system is the
// system's. Refused as outputs, and a mounted device as an input too.
TEST_F(Posix, TheFileSystemThatHoldsTheInput)
{
    if (const std::string why = devices_missing(); !why.empty()) GTEST_SKIP() << why;
    if (!on_path("mkfs.ext4")) GTEST_SKIP() << "needs mkfs.ext4";
    for (const bool partitioned : {false, true}) {
        SCOPED_TRACE(partitioned ? "on a partition" : "on the whole device");
        if (partitioned && !on_path("sfdisk")) GTEST_SKIP() << "needs sfdisk (package fdisk) for partitions";
        const fs::path file = scratch.root() / "fs.img";
        fs::remove(file);
        write_file(file, Bytes(16 << 20, 0));
        if (partitioned) {
            ASSERT_TRUE(succeeds("echo ',,L' | sfdisk -q " + file.string()));
        }
        const Loop loop(file, partitioned ? "-P" : "");
        ASSERT_FALSE(loop.name().empty());
        const std::string device = partitioned ? first_partition(loop.name(), scratch.root() / "p1") : loop.name();
        ASSERT_FALSE(device.empty()) << "no partition on " << loop.name();
        const fs::path at = scratch.root() / "mnt";
        ASSERT_TRUE(succeeds("mkfs.ext4 -q " + device));
        const Mount mount("mount " + device + " " + at.string(), at);
        ASSERT_TRUE(mount.mounted());
        write_file(at / "in.wbmp", input);
        for (const std::string& output : {file.string(), loop.name(), device}) {
            SCOPED_TRACE(output);
            expect_refused_output(scratch.run({(at / "in.wbmp").string(), output}), output);
        }
        // Another file on that file system holds other bytes of the image: an output like any other.
        EXPECT_EQ(scratch.run({(at / "in.wbmp").string(), (at / "out.scrn").string()}).status, 0);
        EXPECT_EQ(read_file(at / "out.scrn"), Bytes(input.begin() + 2, input.end()));
        // Mounted, the device is refused whatever the other file.
        expect_refused_output(scratch.run({"in.wbmp", device}), device);
        expect_refused_input(scratch.run({device, "out.scrn"}), device);
        EXPECT_FALSE(fs::exists(scratch / "out.scrn"));
        EXPECT_EQ(read_file(at / "in.wbmp"), input);
        EXPECT_EQ(fs::file_size(file), 16u << 20) << "the image file was cut";
    }
}

// An output that holds exactly the input's bytes is refused before it is
// cut, whatever its identity: a plain copy, and the one file seen through
// two file systems (an overlay's merged directory and its upper layer, a
// FUSE mirror and the directory it mirrors), where no identity and no lock
// crosses. Each pair both ways.
TEST_F(Posix, AnOutputThatHoldsTheInputsBytes)
{
    write_file(scratch / "copy.wbmp", input);
    expect_refused_output(scratch.run({"in.wbmp", "copy.wbmp"}), "copy.wbmp");
    EXPECT_EQ(read_file(scratch / "copy.wbmp"), input);
    // A file of the same length with other bytes is an output like any other.
    Bytes other = input;
    other.back() ^= 1;
    write_file(scratch / "other.wbmp", other);
    EXPECT_EQ(scratch.run({"in.wbmp", "other.wbmp"}).status, 0);

    if (geteuid() != 0) GTEST_SKIP() << "the overlay and FUSE cases need root";
    const fs::path root = scratch.root();
    for (const char* layer : {"lower", "upper", "work"}) fs::create_directories(root / layer);
    // the file system, its mount command, the two names of one file, why it is skipped
    struct View {
        std::string kind;
        std::string command;
        fs::path seen, real;
        std::string missing;
    };
    const View views[] = {
        {"overlay",
         "mount -t overlay overlay -o lowerdir=" + (root / "lower").string() + ",upperdir=" + (root / "upper").string() +
             ",workdir=" + (root / "work").string() + " " + (root / "merged").string(),
         root / "merged" / "a.wbmp", root / "upper" / "a.wbmp", ""},
        {"bindfs", "bindfs " + (root / "upper").string() + " " + (root / "mirror").string(), root / "mirror" / "a.wbmp",
         root / "upper" / "a.wbmp",
         !on_path("bindfs") ? "needs bindfs" : !fs::exists("/dev/fuse") ? "needs /dev/fuse" : ""},
    };
    std::string skipped;
    for (const View& view : views) {
        SCOPED_TRACE(view.kind);
        if (!view.missing.empty()) {
            skipped += view.kind + ": " + view.missing + "; ";
            continue;
        }
        const Mount mount(view.command, view.kind == "overlay" ? root / "merged" : root / "mirror");
        if (!mount.mounted()) {
            skipped += view.kind + ": could not mount here; ";
            continue;
        }
        for (const bool through_view : {true, false}) {
            SCOPED_TRACE(through_view ? "input seen through it" : "output seen through it");
            write_file(view.seen, input);
            const fs::path in = through_view ? view.seen : view.real;
            const fs::path out = through_view ? view.real : view.seen;
            expect_refused_output(scratch.run({in.string(), out.string()}), out.string());
            EXPECT_EQ(read_file(view.real), input);
        }
    }
    if (!skipped.empty()) GTEST_SKIP() << skipped << "(the plain copy ran)";
}

// btrfs gives its files a number of no device: its devices are asked of
// btrfs itself, and followed as any other (here a loop device, to its image
// file, which another loop device shows too). The mounted device is refused
// by the claim as well.
TEST_F(Posix, TheBtrfsThatHoldsTheInput)
{
    if (const std::string why = devices_missing(); !why.empty()) GTEST_SKIP() << why;
    if (!on_path("mkfs.btrfs")) GTEST_SKIP() << "needs mkfs.btrfs (package btrfs-progs)";
    const fs::path file = scratch.root() / "btrfs.img";
    write_file(file, Bytes(128 << 20, 0));
    const Loop loop(file);
    ASSERT_FALSE(loop.name().empty());
    ASSERT_TRUE(succeeds("mkfs.btrfs -q " + loop.name()));
    const fs::path at = scratch.root() / "mnt";
    const Mount mount("mount " + loop.name() + " " + at.string(), at);
    if (!mount.mounted()) GTEST_SKIP() << "this kernel could not mount btrfs";
    const Loop second(file);
    ASSERT_FALSE(second.name().empty());
    write_file(at / "in.wbmp", input);
    for (const std::string& output : {loop.name(), file.string(), second.name()}) {
        SCOPED_TRACE(output);
        expect_refused_output(scratch.run({(at / "in.wbmp").string(), output}), output);
    }
    expect_refused_output(scratch.run({"in.wbmp", loop.name()}), loop.name());
    expect_refused_output(scratch.run({file.string(), (at / "out.scrn").string()}), (at / "out.scrn").string());
    EXPECT_EQ(read_file(at / "in.wbmp"), input);
    EXPECT_EQ(fs::file_size(file), 128u << 20) << "the image file was cut";
    // Other files of that btrfs, and files elsewhere, are outputs like any other.
    EXPECT_EQ(scratch.run({(at / "in.wbmp").string(), (at / "out.scrn").string()}).status, 0);
    EXPECT_EQ(read_file(at / "out.scrn"), Bytes(input.begin() + 2, input.end()));
    EXPECT_EQ(scratch.run({(at / "in.wbmp").string(), "out.scrn"}).status, 0);
}

// An image file on btrfs, loop-mounted, holds the input: the chain goes
// from the loop device to that file, then through btrfs to its device and
// the btrfs image file under it; both image files are refused. btrfs is
// found by its mount point, since the number its mount is listed under in
// /proc/self/mountinfo is not its files'. A file elsewhere, not empty, is an
// output like any other.
TEST_F(Posix, AnImageOnBtrfsThatHoldsTheInput)
{
    if (const std::string why = devices_missing(); !why.empty()) GTEST_SKIP() << why;
    if (!on_path("mkfs.btrfs") || !on_path("mkfs.ext4")) GTEST_SKIP() << "needs mkfs.btrfs and mkfs.ext4";
    const fs::path file = scratch.root() / "btrfs.img";
    ASSERT_TRUE(devices::make_file_system("btrfs", file, 128 << 20));
    const fs::path at = scratch.root() / "mnt";
    const Mount mount("mount -o loop " + file.string() + " " + at.string(), at);
    if (!mount.mounted()) GTEST_SKIP() << "this kernel could not mount btrfs";
    const fs::path image = at / "ext4.img";
    ASSERT_TRUE(devices::make_file_system("ext4", image, 16 << 20));
    const fs::path inner = scratch.root() / "inner";
    const Mount inner_mount("mount -o loop " + image.string() + " " + inner.string(), inner);
    ASSERT_TRUE(inner_mount.mounted());
    write_file(inner / "in.wbmp", input);
    const std::string in = (inner / "in.wbmp").string();
    for (const fs::path& output : {image, file}) {
        SCOPED_TRACE(output.string());
        expect_refused_output(scratch.run({in, output.string()}), output.string());
    }
    EXPECT_EQ(fs::file_size(file), 128u << 20) << "the btrfs image was cut";
    EXPECT_EQ(fs::file_size(image), 16u << 20) << "the ext4 image was cut";
    write_file(scratch / "elsewhere.scrn", {'o', 'l', 'd'});
    EXPECT_EQ(scratch.run({in, "elsewhere.scrn"}).status, 0);
    EXPECT_EQ(read_file(scratch / "elsewhere.scrn"), Bytes(input.begin() + 2, input.end()));
    EXPECT_EQ(read_file(inner / "in.wbmp"), input);
}

// A btrfs device whose node, as btrfs names it, is gone is found by its
// name in /sys/fs/btrfs: the image file is refused, and a file as long as
// the device elsewhere is an output like any other (without sysfs, it is
// refused as one that may back the device).
TEST_F(Posix, TheBtrfsThatHoldsTheInputWhoseNodeIsGone)
{
    if (const std::string why = devices_missing(); !why.empty()) GTEST_SKIP() << why;
    if (!on_path("mkfs.btrfs")) GTEST_SKIP() << "needs mkfs.btrfs (package btrfs-progs)";
    const fs::path file = scratch.root() / "btrfs.img";
    write_file(file, {});
    fs::resize_file(file, 128 << 20);
    const Loop loop(file);
    ASSERT_FALSE(loop.name().empty());
    ASSERT_TRUE(succeeds("mkfs.btrfs -q " + loop.name()));
    struct stat device;
    ASSERT_EQ(stat(loop.name().c_str(), &device), 0);
    // A node of the device's kernel name, which the mount names, removed once mounted.
    const fs::path node = scratch.root() / "gone" / fs::path(loop.name()).filename();
    fs::create_directory(node.parent_path());
    ASSERT_EQ(mknod(node.c_str(), S_IFBLK | 0600, device.st_rdev), 0);
    const fs::path at = scratch.root() / "mnt";
    const Mount mount("mount " + node.string() + " " + at.string(), at);
    if (!mount.mounted()) GTEST_SKIP() << "this kernel could not mount btrfs";
    fs::remove(node);
    write_file(at / "in.wbmp", input);
    write_file(scratch / "long.bin", {});
    fs::resize_file(scratch / "long.bin", 128 << 20);
    const std::string in = (at / "in.wbmp").string();
    expect_refused_output(scratch.run({in, file.string()}), file.string());
    EXPECT_EQ(fs::file_size(file), 128u << 20) << "the image file was cut";
    // Under an emulator that does not pass btrfs's questions on, the program
    // cannot learn its devices at all, and refuses the long file as well.
    if (fs::exists("/sys/fs/btrfs") && native()) {
        EXPECT_EQ(scratch.run({in, "long.bin"}).status, 0);
    } else {
        expect_refused_output(scratch.run({in, "long.bin"}), "long.bin");
    }
    EXPECT_EQ(read_file(at / "in.wbmp"), input);
}

// Where nothing tells the backing file of the loop device under the input
// (no sysfs, no node of the device in /dev), an output that may be that file
// is refused: one as long as the file system at least, on no file system
// over the device. Other outputs convert as anywhere. A node that the mount
// names (here one of the case's own) still tells it, and then only the
// backing file itself is refused.
TEST_F(Posix, AChainNothingTellsRefusesWhatMayBackIt)
{
    if (const std::string why = devices_missing(); !why.empty()) GTEST_SKIP() << why;
    if (!on_path("mkfs.ext4") || !on_path("unshare")) GTEST_SKIP() << "needs mkfs.ext4 and unshare";
    if (!native()) GTEST_SKIP() << "mounts in a namespace of its own, which an emulator need not follow";
    const fs::path file = scratch.root() / "fs.img";
    write_file(file, Bytes(16 << 20, 0));
    const Loop loop(file);
    ASSERT_FALSE(loop.name().empty());
    ASSERT_TRUE(succeeds("mkfs.ext4 -q " + loop.name()));
    struct stat device;
    ASSERT_EQ(stat(loop.name().c_str(), &device), 0);
    const fs::path node = scratch.root() / "node";
    ASSERT_EQ(mknod(node.c_str(), S_IFBLK | 0600, device.st_rdev), 0);
    // Each mount on a private copy of the one it covers (also in a chroot,
    // whose root unshare cannot make private); a /sys not mounted is hidden.
    scratch.prefix = {"unshare", "-m", "--propagation", "unchanged", "/bin/sh", "-c",
                      "for hidden in /sys /dev; do ! mountpoint -q $hidden || "
                      "{ mount --make-rprivate $hidden && mount -t tmpfs none $hidden; } || exit; done; "
                      "exec \"$0\" \"$@\""};
    const fs::path at = scratch.root() / "mnt";
    const std::string in = (at / "in.wbmp").string();
    for (const std::string& source : {loop.name(), node.string()}) {
        SCOPED_TRACE("mounted through " + source);
        // The run hides /dev: a node there tells nothing (the loop device's
        // own is elsewhere where /dev had no node for it).
        const bool told = source.rfind("/dev/", 0) != 0;
        const Mount mount("mount " + source + " " + at.string(), at);
        ASSERT_TRUE(mount.mounted());
        write_file(at / "in.wbmp", input);
        write_file(scratch / "small.scrn", Bytes(100, 1));
        write_file(scratch / "long.bin", Bytes(16 << 20, 1));
        write_file(at / "old.scrn", Bytes(100, 1));
        expect_refused_output(scratch.run({in, file.string()}), file.string());
        expect_refused_output(scratch.run({file.string(), (at / "new.scrn").string()}), (at / "new.scrn").string());
        EXPECT_EQ(fs::file_size(file), 16u << 20) << "the image file was cut";
        EXPECT_FALSE(fs::exists(at / "new.scrn"));
        if (!told) {
            expect_refused_output(scratch.run({in, "long.bin"}), "long.bin");
        }
        for (const std::string& output : {(at / "out.scrn").string(), (at / "old.scrn").string(),
                                          (scratch / "small.scrn").string(), (scratch / "new.scrn").string(),
                                          told ? (scratch / "long.bin").string() : std::string("/dev/null")}) {
            SCOPED_TRACE(output);
            EXPECT_EQ(scratch.run({in, output}).status, 0);
            if (output != "/dev/null") {
                EXPECT_EQ(read_file(output), Bytes(input.begin() + 2, input.end()));
            }
        }
        EXPECT_EQ(read_file(at / "in.wbmp"), input);
        fs::remove(scratch / "new.scrn");
    }
}

}  // namespace
