// SPDX-License-Identifier: MIT
// The POSIX seam against real files, links, devices and FIFOs.
#include "io/os.h"
#include "io/posix_files.h"
#include "io/os_linux.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "devices.h"
#include "fifo_reader.h"
#include "file_bytes.h"
#include "no_hang.h"
#include "open_descriptors.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;
using os::Disposition;

TEST(CodeFor, MapsErrnoToTheCodeAWindowsBuildGives)
{
    // errno, whether writing, code
    const struct {
        int error;
        bool writing;
        io::Code code;
    } cases[] = {
        {ENOENT, false, 2},     {ENOTDIR, false, 3},       {EMFILE, false, 4},  {ENFILE, false, 4},
        {EACCES, false, 5},     {EPERM, false, 5},         {EISDIR, false, 5},  {ETXTBSY, false, 5},
        {EWOULDBLOCK, false, 5}, {EAGAIN, false, 5},       {EBADF, false, 6},   {ENOMEM, false, 8},
        {EEXIST, false, 80},    {EINVAL, false, 87},       {ENOSPC, true, 112}, {EDQUOT, true, 112},
        {ESPIPE, false, 132},   {EROFS, false, 150},       {EIO, true, 160},    {EIO, false, 161},
        {EBUSY, false, 170},    {ENAMETOOLONG, false, 206}, {EFBIG, true, 223}, {EPIPE, true, 232},
        {ELOOP, false, 1921},   {ENXIO, false, 162},       {EOVERFLOW, false, 162}, {0, false, 162},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.error) + (c.writing ? " writing" : ""));
        EXPECT_EQ(os::posix::code_for(c.error, c.writing), c.code);
    }
}

// Every block device the system lists: a partition's whole disk is the
// device of the directory above it in sysfs, and a whole disk is its own.
TEST(WholeDisk, IsTheDiskOfAPartitionAndADiskItself)
{
    const auto device_of = [](const fs::path& dev_file) {
        unsigned major_number = 0, minor_number = 0;
        FILE* file = std::fopen(dev_file.c_str(), "r");
        const bool read = file != nullptr && std::fscanf(file, "%u:%u", &major_number, &minor_number) == 2;
        if (file != nullptr) std::fclose(file);
        return read ? makedev(major_number, minor_number) : dev_t{0};
    };
    int partitions = 0, disks = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/sys/class/block", error)) {
        const fs::path device = fs::canonical(entry.path(), error);
        const dev_t number = device_of(device / "dev");
        if (error || number == 0) continue;
        SCOPED_TRACE(device.string());
        if (fs::exists(device / "partition")) {
            ++partitions;
            EXPECT_EQ(os::on_linux::whole_disk(number), device_of(device.parent_path() / "dev"));
        } else {
            ++disks;
            EXPECT_EQ(os::on_linux::whole_disk(number), number);
        }
    }
    EXPECT_EQ(os::on_linux::whole_disk(makedev(4095, 4095)), makedev(4095, 4095)) << "a device sysfs does not know";
    if (partitions == 0) GTEST_SKIP() << "no partition here to find the disk of (" << disks << " whole disks checked)";
}

// A partition made for the test: a partitioned image on a loop device.
TEST(WholeDisk, OfAPartitionOnALoopDevice)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!devices::succeeds("command -v losetup && command -v sfdisk")) GTEST_SKIP() << "needs losetup and sfdisk";
    const fs::path dir = file_bytes::scratch_directory("imgstrip-disk-");
    ASSERT_FALSE(dir.empty());
    std::vector<unsigned char> empty;
    file_bytes::write_file(dir / "disk.img", empty);
    fs::resize_file(dir / "disk.img", 8 << 20);
    ASSERT_TRUE(devices::succeeds("echo ',,L' | sfdisk -q " + (dir / "disk.img").string()));
    {
        const devices::Loop loop(dir / "disk.img", "-P");
        ASSERT_FALSE(loop.name().empty()) << "losetup could not attach a loop device here";
        const std::string partition = devices::first_partition(loop.name(), dir / "p1");
        ASSERT_FALSE(partition.empty()) << "no partition on " << loop.name();
        struct stat disk, part;
        ASSERT_EQ(stat(loop.name().c_str(), &disk), 0);
        ASSERT_EQ(stat(partition.c_str(), &part), 0);
        EXPECT_NE(part.st_rdev, disk.st_rdev);
        EXPECT_EQ(os::on_linux::whole_disk(part.st_rdev), disk.st_rdev);
        EXPECT_EQ(os::on_linux::whole_disk(disk.st_rdev), disk.st_rdev);
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

using file_bytes::read_file;
using file_bytes::write_file;

// A scratch directory; every handle the seam gives out is closed at the end.
class Seam : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = file_bytes::scratch_directory("imgstrip-os-");
        ASSERT_FALSE(dir.empty());
        write_file(dir / "in", content);
    }
    void TearDown() override
    {
        for (const os::Handle h : handles) EXPECT_EQ(os::close(h), 0);
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    std::string path(const std::string& name) const { return (dir / name).string(); }

    // Opens through the seam; returns the code and keeps the handle for closing.
    io::Code open(const std::string& p, Disposition how, os::Handle* out = nullptr)
    {
        os::Handle handle = os::no_handle;
        const io::Code code = os::open(p.c_str(), how, handle);
        EXPECT_EQ(handle == os::no_handle, code != 0) << "a handle is set exactly on success";
        if (code == 0) handles.push_back(handle);
        if (out != nullptr) *out = handle;
        return code;
    }

    void close(os::Handle handle)
    {
        std::erase(handles, handle);
        EXPECT_EQ(os::close(handle), 0);
    }

    fs::path dir;
    std::vector<os::Handle> handles;
    const Bytes content = {0, 0, 8, 1, 2, 3, 4};
};

TEST_F(Seam, OpenFailures)
{
    fs::create_directory(dir / "adir");
    fs::create_symlink("loop", dir / "loop");
    // path, code for open existing, code for create
    const struct {
        std::string path;
        io::Code existing;
        io::Code created;
    } cases[] = {
        {path("missing"), 2, 0},
        {path("nodir/x"), 3, 3},             // a missing directory on the path
        {path("nodir/deeper/x"), 3, 3},
        {path("in/x"), 3, 3},                // a file where a directory should be
        {path("adir"), 5, 5},
        {path("adir/"), 5, 5},
        {path("loop"), 1921, 1921},
        {path("loop/x"), 1921, 1921},        // the directory part cannot be resolved: not a missing one
        {path(std::string(300, 'n')), 206, 206},
        // A directory part too long for any path: refused whole, never copied in part.
        {path(std::string(PATH_MAX, 'd') + "/x"), 206, 206},
        {path(std::string(PATH_MAX - dir.string().size() - 1, 'd') + "/x"), 206, 206},
        {"", 2, 2},                          // the system refuses an empty name
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.substr(0, 80));
        EXPECT_EQ(open(c.path, Disposition::open_existing), c.existing);
        EXPECT_EQ(open(c.path, Disposition::create_always), c.created);
    }
    EXPECT_TRUE(fs::exists(dir / "missing"));
    // Right under the root directory, which exists: not found, not path not found.
    EXPECT_EQ(open("/imgstrip-no-such-file", Disposition::open_existing), 2);
    EXPECT_FALSE(fs::exists(dir / "nodir"));
}

TEST_F(Seam, AHeldFileCannotBeOpenedAgain)
{
    os::Handle first;
    ASSERT_EQ(open(path("in"), Disposition::open_existing, &first), 0);
    EXPECT_EQ(open(path("in"), Disposition::open_existing), 5);
    // Released by close: it opens again.
    close(first);
    EXPECT_EQ(open(path("in"), Disposition::open_existing), 0);
}

TEST_F(Seam, AFileLockedThroughAnotherDescriptionIsRefusedAndNotCut)
{
    const int other = ::open(path("in").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(open(path("in"), Disposition::open_existing), 5);
    EXPECT_EQ(open(path("in"), Disposition::create_always), 5);
    ::close(other);
    EXPECT_EQ(read_file(dir / "in"), content);
}

TEST_F(Seam, CreateRefusesAFileThisProcessHoldsUnderAnyName)
{
    ASSERT_EQ(open(path("in"), Disposition::open_existing), 0);
    fs::create_symlink("in", dir / "symlink");
    fs::create_hard_link(dir / "in", dir / "hardlink");
    fs::create_directory(dir / "sub");
    for (const std::string name : {"in", "symlink", "hardlink", "./in", "sub/../in"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(open(path(name), Disposition::create_always), 5);
        EXPECT_EQ(read_file(dir / "in"), content);
    }
}

// A device is one object whatever node reaches it: it is told by its device
// number.
TEST_F(Seam, CreateRefusesADeviceThisProcessHasOpenUnderAnyName)
{
    os::Handle zero;
    ASSERT_EQ(open("/dev/zero", Disposition::open_existing, &zero), 0);
    std::vector<std::string> names = {"/dev/zero"};
    if (geteuid() == 0) {
        struct stat device;
        ASSERT_EQ(stat("/dev/zero", &device), 0);
        ASSERT_EQ(mknod(path("zero").c_str(), S_IFCHR | 0600, device.st_rdev), 0);
        names.push_back(path("zero"));
    }
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(open(name, Disposition::create_always), 5);
    }
    os::Handle null;
    EXPECT_EQ(open("/dev/null", Disposition::create_always, &null), 0);  // another device
    for (const os::Handle handle : {zero, null}) {
        close(handle);
        ::close(static_cast<int>(handle));  // a character device is left open
    }
}

// An output that is one of the run's standard descriptors would mix with
// its messages, be read back by the run or land among another program's
// messages; an input that is standard output would get the messages.
TEST_F(Seam, OpensRefuseTheRunsOwnStandardDescriptors)
{
    // the standard descriptor that is the file, how the file is opened, the code
    const struct {
        int standard;
        Disposition how;
        io::Code code;
    } cases[] = {
        {STDIN_FILENO, Disposition::create_always, 5},  {STDOUT_FILENO, Disposition::create_always, 5},
        {STDERR_FILENO, Disposition::create_always, 5}, {STDOUT_FILENO, Disposition::open_existing, 5},
        {STDIN_FILENO, Disposition::open_existing, 0},  {STDERR_FILENO, Disposition::open_existing, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.standard) + (c.how == Disposition::create_always ? " create" : " open"));
        write_file(dir / "file", content);
        const int saved = dup(c.standard);
        ASSERT_GE(saved, 0);
        std::fflush(nullptr);
        const int file = ::open(path("file").c_str(), (c.standard == STDIN_FILENO ? O_RDONLY : O_WRONLY | O_APPEND) | O_CLOEXEC);
        ASSERT_GE(file, 0);
        dup2(file, c.standard);
        ::close(file);
        os::Handle handle = os::no_handle;
        const io::Code code = os::open(path("file").c_str(), c.how, handle);
        dup2(saved, c.standard);
        ::close(saved);
        if (code == 0) {
            EXPECT_EQ(os::close(handle), 0);
        }

        EXPECT_EQ(code, c.code);
        EXPECT_EQ(read_file(dir / "file"), content);
    }
}

TEST_F(Seam, CreateCutsAnExistingFileInPlace)
{
    write_file(dir / "out", content);
    struct stat before, after;
    ASSERT_EQ(stat(path("out").c_str(), &before), 0);
    os::Handle handle;
    ASSERT_EQ(open(path("out"), Disposition::create_always, &handle), 0);
    ASSERT_EQ(stat(path("out").c_str(), &after), 0);
    EXPECT_EQ(after.st_size, 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // the same file, not a new one in its place
    std::int64_t size = -1;
    EXPECT_EQ(os::size(handle, size), 0);
    EXPECT_EQ(size, 0);
}

// An existing output of the held input's length that holds the input's
// bytes, as far as its start and its end show, is refused and keeps them;
// one that differs at either end is an output like any other and is cut.
// The input is longer than the part looked at at each end.
TEST_F(Seam, CreateRefusesACopyOfAHeldFileButNotOneThatDiffersAtAnEnd)
{
    Bytes input(70000);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<unsigned char>(i % 251);
    write_file(dir / "big", input);
    ASSERT_EQ(open(path("big"), Disposition::open_existing), 0);
    // the byte changed in the output (none: a copy), the code
    const struct {
        std::optional<std::size_t> changed;
        io::Code code;
    } cases[] = {{std::nullopt, 5}, {0, 0}, {input.size() - 1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.changed ? "byte " + std::to_string(*c.changed) + " differs" : "a copy");
        Bytes output = input;
        if (c.changed) output[*c.changed] ^= 1;
        write_file(dir / "out", output);
        os::Handle handle;
        EXPECT_EQ(open(path("out"), Disposition::create_always, &handle), c.code);
        if (c.code == 0) close(handle);
        EXPECT_EQ(read_file(dir / "out"), c.code == 0 ? Bytes{} : output);
    }
}

// The guard judges by the input's length as it is when the output is
// opened, not as it was when the input was: another program may write the
// input meanwhile (one that does not lock, or through another view of it).
// A copy of the input as it is now is refused; one of the input as it was
// is an output like any other.
TEST_F(Seam, CreateRefusesACopyOfTheHeldFileAsItIsNow)
{
    ASSERT_EQ(open(path("in"), Disposition::open_existing), 0);
    Bytes grown = content;
    grown.push_back('x');
    for (const auto& [output, code] : {std::pair{grown, io::Code{5}}, std::pair{content, io::Code{0}}}) {
        SCOPED_TRACE(output.size());
        write_file(dir / "in", grown);  // in place, as `>>` would
        write_file(dir / "out", output);
        os::Handle handle;
        EXPECT_EQ(open(path("out"), Disposition::create_always, &handle), code);
        if (code == 0) close(handle);
        EXPECT_EQ(read_file(dir / "out"), code == 0 ? Bytes{} : output);
        EXPECT_EQ(read_file(dir / "in"), grown);
    }
}

// Files in a file system on a loop device hold different bytes of its
// image file: one file there is an output for another, and a device node
// there an output for the image itself; another loop device on the image
// shows every byte of it, the input's too, and a loop device on an image
// inside it shows some of the image's bytes.
TEST_F(Seam, FilesInAnImageOnALoopDeviceAreOutputsForEachOther)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!devices::succeeds("command -v losetup && command -v mkfs.ext4")) GTEST_SKIP() << "needs losetup and mkfs.ext4";
    ASSERT_TRUE(devices::make_file_system("ext4", dir / "fs.img", 16 << 20));
    const devices::Loop loop(dir / "fs.img");
    const devices::Loop second(dir / "fs.img");
    if (loop.name().empty() || second.name().empty()) GTEST_SKIP() << "losetup could not attach loop devices here";
    const devices::Mount mount("mount " + loop.name() + " " + path("mnt"), dir / "mnt");
    ASSERT_TRUE(mount.mounted());
    write_file(dir / "mnt" / "in", content);
    struct stat null;
    ASSERT_EQ(stat("/dev/null", &null), 0);
    ASSERT_EQ(mknod(path("mnt/null").c_str(), S_IFCHR | 0600, null.st_rdev), 0);
    write_file(dir / "mnt" / "inner.img", Bytes(64 * 1024, 0));
    const devices::Loop inner(dir / "mnt" / "inner.img");
    ASSERT_FALSE(inner.name().empty());
    // the input, the output, the code
    const struct {
        std::string in, out;
        io::Code code;
    } cases[] = {
        {path("mnt/in"), path("mnt/out"), 0},
        {path("fs.img"), path("mnt/null"), 0},
        {path("mnt/in"), second.name(), 5},
        {path("fs.img"), inner.name(), 5},
    };
    // The walk under each file asks a loop device's node and closes it again.
    const std::vector<int> before = open_descriptors();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in + " into " + c.out);
        os::Handle in, out;
        ASSERT_EQ(open(c.in, Disposition::open_existing, &in), 0);
        const io::Code code = open(c.out, Disposition::create_always, &out);
        EXPECT_EQ(code, c.code);
        if (code == 0) {
            close(out);
            ::close(static_cast<int>(out));  // a character device is left open; the mount must go
        }
        close(in);
    }
    EXPECT_EQ(open_descriptors(), before);
    EXPECT_EQ(read_file(dir / "mnt" / "in"), content);
}

TEST_F(Seam, NewFilesGetTheUsualPermissions)
{
    // umask, mode of the new file
    const struct {
        mode_t mask;
        mode_t mode;
    } cases[] = {{022, 0644}, {027, 0640}, {077, 0600}, {0, 0666}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask);
        const std::string name = path("new" + std::to_string(c.mask));
        const mode_t old = umask(c.mask);
        os::Handle handle;
        const io::Code code = open(name, Disposition::create_always, &handle);
        umask(old);
        ASSERT_EQ(code, 0);
        struct stat file;
        ASSERT_EQ(stat(name.c_str(), &file), 0);
        EXPECT_EQ(file.st_mode & 07777, c.mode);
        close(handle);
    }
}

TEST_F(Seam, AFullTableOfHeldFilesRefusesAndRemovesTheNewFile)
{
    int held = 0;
    for (;; ++held) {
        const std::string name = path("held" + std::to_string(held));
        write_file(name, {});
        if (open(name, Disposition::open_existing) != 0) break;
        ASSERT_LT(held, 1000);
    }
    EXPECT_GE(held, 2);  // the run needs two
    EXPECT_EQ(open(path("new"), Disposition::create_always), 4);
    EXPECT_FALSE(fs::exists(dir / "new"));
}

TEST_F(Seam, SizesAndPositionsAre64Bit)
{
    const std::int64_t length = (std::int64_t{5} << 30) + 3;  // sparse: no disk used
    fs::resize_file(dir / "in", static_cast<std::uintmax_t>(length));
    os::Handle handle;
    ASSERT_EQ(open(path("in"), Disposition::open_existing, &handle), 0);
    std::int64_t size = 0;
    EXPECT_EQ(os::size(handle, size), 0);
    EXPECT_EQ(size, length);

    // Reads and writes past 4 GiB land where they should.
    const std::int64_t far = (std::int64_t{4} << 30) + 1;
    const int fd = static_cast<int>(handle);
    const unsigned char byte = 0xA7;
    std::size_t done = 0;
    ASSERT_EQ(lseek(fd, far, SEEK_SET), far);
    ASSERT_EQ(os::write(handle, &byte, 1, done), 0);
    EXPECT_EQ(done, 1u);
    unsigned char back[2] = {};
    ASSERT_EQ(lseek(fd, far - 1, SEEK_SET), far - 1);
    ASSERT_EQ(os::read(handle, back, 2, done), 0);
    EXPECT_EQ(done, 2u);
    EXPECT_EQ(back[0], 0);
    EXPECT_EQ(back[1], byte);
    EXPECT_EQ(pread(fd, back, 1, far), 1);
    EXPECT_EQ(back[0], byte);
}

TEST_F(Seam, EndOfFileIsAReadOfNothing)
{
    os::Handle handle;
    ASSERT_EQ(open(path("in"), Disposition::open_existing, &handle), 0);
    unsigned char data[64];
    std::size_t done = 99;
    ASSERT_EQ(os::read(handle, data, sizeof data, done), 0);
    EXPECT_EQ(done, content.size());
    ASSERT_EQ(os::read(handle, data, sizeof data, done), 0);
    EXPECT_EQ(done, 0u);
}

TEST_F(Seam, AFifoOpensAtOnceAndHasNoSize)
{
    NoHang guard;
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    os::Handle handle;
    ASSERT_EQ(open(path("fifo"), Disposition::open_existing, &handle), 0);
    std::int64_t size = 7;
    EXPECT_EQ(os::size(handle, size), 132);
    EXPECT_EQ(size, 7);
}

// A FIFO output with no reader yet waits for one, as the shell's > does,
// and then notices a reader that leaves.
TEST_F(Seam, AFifoAsOutputWaitsForAReaderAndNoticesOneThatLeaves)
{
    NoHang guard;
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    std::optional<FifoReader> reader;
    std::thread later([&, waiting = gettid()] {
        EXPECT_TRUE(waits_in_fifo_open(getpid(), waiting)) << "the open never waited";
        reader.emplace(path("fifo"));
    });
    os::Handle handle = os::no_handle;
    const io::Code code = open(path("fifo"), Disposition::create_always, &handle);
    later.join();
    ASSERT_EQ(code, 0);
    ASSERT_TRUE(reader->reading());
    const unsigned char bytes[3] = {1, 2, 3};
    std::size_t done = 0;
    EXPECT_EQ(os::write(handle, bytes, sizeof bytes, done), 0);
    EXPECT_EQ(reader->take(), "\1\2\3");
    reader->stop();

    struct sigaction old{}, ignore{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    EXPECT_EQ(os::write(handle, bytes, sizeof bytes, done), 232);
    sigaction(SIGPIPE, &old, nullptr);
    EXPECT_EQ(done, 0u);
}

// A FIFO whose pipe is full is busy, not unread: it is kept, and writes wait
// for its reader.
TEST_F(Seam, AFullFifoWithAReaderIsAFineOutput)
{
    NoHang guard;
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    FifoReader reader(path("fifo"));
    ASSERT_TRUE(reader.reading());
    const int filler = ::open(path("fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(filler, 0);
    const std::vector<char> block(4096, 'x');
    while (::write(filler, block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
    EXPECT_EQ(open(path("fifo"), Disposition::create_always), 0);
    ::close(filler);
}

// A FIFO that the run itself reads, under a descriptor it inherited, may
// have no other reader: a write that fills its pipe would wait for ever on
// the run. Refused, with or without another reader, which nobody can tell.
TEST_F(Seam, AFifoThisProcessReadsIsRefused)
{
    NoHang guard;
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    for (const int access : {O_RDONLY, O_RDWR}) {
        SCOPED_TRACE(access == O_RDONLY ? "read-only" : "read-write");
        const int own = ::open(path("fifo").c_str(), access | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(own, 0);
        EXPECT_EQ(open(path("fifo"), Disposition::create_always), 5);
        FifoReader other(path("fifo"));
        EXPECT_EQ(open(path("fifo"), Disposition::create_always), 5);
        ::close(own);
        EXPECT_EQ(open(path("fifo"), Disposition::create_always), 0) << "with only the other reader";
        for (const os::Handle h : handles) EXPECT_EQ(os::close(h), 0);
        handles.clear();
    }
}

// A FIFO output is held as a regular file is: another run that locks (a
// second imgstrip) cannot write into it meanwhile and mix the two images.
TEST_F(Seam, AFifoOutputIsHeld)
{
    NoHang guard;
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    FifoReader reader(path("fifo"));
    ASSERT_TRUE(reader.reading());
    os::Handle handle;
    ASSERT_EQ(open(path("fifo"), Disposition::create_always, &handle), 0);
    const int other = ::open(path("fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0) << "the run's lock is taken";
    EXPECT_EQ(errno, EWOULDBLOCK);
    ::close(other);
}

// Every open of a pseudo-terminal master makes a new terminal whose other
// end nobody has: nothing would ever read the output, so it is refused at
// once rather than written until it is full and then waited on for ever.
TEST_F(Seam, ANewTerminalIsNoOutput)
{
    NoHang guard;
    if (::access("/dev/ptmx", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/ptmx here";
    EXPECT_EQ(open("/dev/ptmx", Disposition::create_always), 5);
}

TEST_F(Seam, CharacterDevicesHaveSizeZeroAndStayOpen)
{
    for (const char* device : {"/dev/null", "/dev/zero"}) {
        SCOPED_TRACE(device);
        for (const Disposition how : {Disposition::open_existing, Disposition::create_always}) {
            os::Handle handle = os::no_handle;
            ASSERT_EQ(os::open(device, how, handle), 0);
            std::int64_t size = 7;
            EXPECT_EQ(os::size(handle, size), 0);
            EXPECT_EQ(size, 0);
            EXPECT_EQ(os::close(handle), 0);
            const int fd = static_cast<int>(handle);
            EXPECT_NE(fcntl(fd, F_GETFD), -1) << "left open";
            ::close(fd);
        }
    }
}

TEST_F(Seam, TransfersReportSystemFailures)
{
    os::Handle handle = os::no_handle;
    ASSERT_EQ(os::open("/dev/full", Disposition::create_always, handle), 0);
    const unsigned char byte = 1;
    std::size_t done = 9;
    EXPECT_EQ(os::write(handle, &byte, 1, done), 112);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(os::close(handle), 0);  // a character device: released, left open
    ::close(static_cast<int>(handle));

    const int write_only = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(write_only, 0);
    unsigned char data[4];
    EXPECT_EQ(os::read(write_only, data, sizeof data, done), 6);
    ::close(write_only);
}

// In a child: closes the named standard descriptors, starts, and reports
// through its exit status what it finds (0 when all is well).
int start_with_closed(const std::vector<int>& closed, const std::string& file)
{
    const std::vector<int> open_before = open_descriptors();
    for (const int fd : closed) ::close(fd);
    char name[] = "imgstrip";
    char* argv[] = {name, nullptr};
    if (!os::start(1, argv).empty()) return 10;
    if (open_descriptors() != open_before) return 12;  // the closed ones again, and no other
    struct stat null_device;
    if (stat("/dev/null", &null_device) != 0) return 11;
    for (int fd = 0; fd <= 2; ++fd) {
        struct stat got;
        if (fstat(fd, &got) != 0) return 20 + fd;
        const bool closed_before = std::find(closed.begin(), closed.end(), fd) != closed.end();
        if (closed_before && (got.st_rdev != null_device.st_rdev || (fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDONLY))
            return 30 + fd;
    }
    os::Handle handle = os::no_handle;
    if (os::open(file.c_str(), Disposition::create_always, handle) != 0) return 40;
    if (handle <= 2) return 41;
    struct sigaction pipe_action{};
    sigaction(SIGPIPE, nullptr, &pipe_action);
    if (pipe_action.sa_handler != SIG_IGN) return 50;
    // A console write to a descriptor that was closed fails rather than landing anywhere.
    if (std::find(closed.begin(), closed.end(), 1) != closed.end()) {
        std::size_t done = 0;
        if (os::write(os::standard_output(), reinterpret_cast<const unsigned char*>("x"), 1, done) == 0) return 60;
    }
    return 0;
}

TEST_F(Seam, StartOccupiesClosedStandardDescriptors)
{
    const std::vector<int> cases[] = {{0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}};
    for (const std::vector<int>& closed : cases) {
        std::string trace;
        for (const int fd : closed) trace += std::to_string(fd) + " ";
        SCOPED_TRACE("closed: " + trace);
        std::fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) _exit(start_with_closed(closed, path("out" + std::to_string(closed.size()))));
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

}  // namespace
