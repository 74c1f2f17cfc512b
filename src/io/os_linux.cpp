// SPDX-License-Identifier: MIT
// What only Linux tells: sysfs, loop devices, block device sizes,
// pseudo-terminals and /proc.
#include "io/os_linux.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iterator>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <linux/major.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace os::on_linux {

const int directory_flags = O_PATH | O_DIRECTORY;
const int reach_flag = O_PATH;
const int claim_flag = O_EXCL;

namespace {

// Reads a small file of sysfs into text, zero-terminated (empty when it
// cannot be read).
template <std::size_t size>
void read_small(const char* path, char (&text)[size])
{
    ssize_t n = -1;
    if (const int fd = ::open(path, O_RDONLY | O_CLOEXEC); fd >= 0) {
        n = ::read(fd, text, size - 1);
        (void)::close(fd);
    }
    text[n > 0 ? n : 0] = '\0';
}

}  // namespace

dev_t whole_disk(dev_t device)
{
    char path[64];
    (void)std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/partition", major(device), minor(device));
    if (access(path, F_OK) != 0) return device;
    (void)std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/../dev", major(device), minor(device));
    char text[32];
    read_small(path, text);
    unsigned numbers[2] = {0, 0};
    const char* at = text;
    const char* const end = text + std::strlen(text);
    for (unsigned& number : numbers) {
        const auto [next, error] = std::from_chars(at, end, number);
        if (error != std::errc() || next == end) return device;
        at = next + 1;  // past the colon, then the line end
    }
    return makedev(numbers[0], numbers[1]);
}

namespace {

// An opened file: its descriptor and what fstat() said of it.
struct Opened {
    int fd;
    const struct stat& file;
};

// One thing that holds bytes: a block device (by its number) or a file (by
// device and inode).
struct Holder {
    bool block;
    dev_t device;
    ino_t inode;
};

bool operator==(const Holder& a, const Holder& b)
{
    return a.block == b.block && a.device == b.device && a.inode == b.inode;
}

// How deep loop devices are followed: a file on a loop device, its backing
// file on another, and so on.
constexpr int max_depth = 8;

// What holds an opened file's bytes, the file itself first: for a regular
// file the block device its file system is on, for a block device itself;
// then that device's whole disk, and for a loop device its backing file and
// what holds that in turn.
class Holders {
public:
    void add(const Holder& holder)
    {
        if (count_ < static_cast<int>(std::size(at_)) && !contains(holder)) at_[count_++] = holder;
    }
    [[nodiscard]] bool contains(const Holder& holder) const { return std::find(at_, at_ + count_, holder) != at_ + count_; }
    // The opened file itself.
    [[nodiscard]] const Holder& file() const { return at_[0]; }
    // Whether a file under this one (not a device) holds the other's bytes too.
    [[nodiscard]] bool shares_a_file(const Holders& other) const
    {
        return std::any_of(at_ + 1, at_ + count_, [&](const Holder& h) { return !h.block && other.contains(h); });
    }

private:
    // The file, then at each depth a device, its disk and a loop device's
    // backing file: room for every holder, none is left out.
    Holder at_[1 + 3 * max_depth] = {};
    int count_ = 0;
};

// Whether a device number may be a loop device or a partition of one: only
// these lead further up, to a backing file. (A loop device's partitions are
// numbered under the loop devices' major or the extended one.)
bool may_be_loop(dev_t device) { return major(device) == LOOP_MAJOR || major(device) == BLOCK_EXT_MAJOR; }

// The backing file of the loop device `disk`, asked of the device itself:
// through fd when the opened file is that device, else through its node in
// /dev, named as sysfs tells and checked to be the device.
bool backing_file(dev_t disk, const Opened& opened, loop_info64& loop)
{
    if (S_ISBLK(opened.file.st_mode) && opened.file.st_rdev == disk)
        return ioctl(opened.fd, LOOP_GET_STATUS64, &loop) == 0;
    char path[64];
    (void)std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/uevent", major(disk), minor(disk));
    char text[512];
    read_small(path, text);
    const char* name = std::strstr(text, "DEVNAME=");
    if (name == nullptr) return false;
    name += std::strlen("DEVNAME=");
    (void)std::snprintf(path, sizeof path, "/dev/%.*s", static_cast<int>(std::strcspn(name, "\n")), name);
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    struct stat node;
    const bool found = fstat(fd, &node) == 0 && S_ISBLK(node.st_mode) && node.st_rdev == disk &&
                       ioctl(fd, LOOP_GET_STATUS64, &loop) == 0;
    (void)::close(fd);
    return found;
}

// With `devices`, every block device under the file is followed; without,
// only a loop device's (when both files are regular, only a loop device can
// make one the other's holder).
Holders holders_of(const Opened& opened, bool devices)
{
    const struct stat& file = opened.file;
    Holders holders;
    const bool block = S_ISBLK(file.st_mode);
    holders.add(block ? Holder{true, file.st_rdev, 0} : Holder{false, file.st_dev, file.st_ino});
    dev_t device = block ? file.st_rdev : file.st_dev;
    for (int depth = 0; depth < max_depth && (devices || may_be_loop(device)); ++depth) {
        const dev_t disk = whole_disk(device);
        holders.add({true, device, 0});
        holders.add({true, disk, 0});
        loop_info64 loop{};
        if (major(disk) != LOOP_MAJOR || !backing_file(disk, opened, loop)) break;
        device = static_cast<dev_t>(loop.lo_device);
        holders.add({false, device, static_cast<ino_t>(loop.lo_inode)});
    }
    return holders;
}

}  // namespace

// Whether writing one of two opened files (regular files or block devices)
// may change the other's bytes when they are not one object: one holds the
// other (a loop device and its backing file, a file and the device of its
// file system or that device's disk, a partition and its disk, also through
// loop devices stacked on files), or both are views of one file (two loop
// devices on one backing file). Two files that merely share a file system
// or a disk hold different bytes of it, and so do two files in a file
// system on a loop device: only a device shows the whole backing file.
bool shares_bytes(int a_fd, const struct stat& a_file, int b_fd, const struct stat& b_file)
{
    const Opened a = {a_fd, a_file};
    const Opened b = {b_fd, b_file};
    const auto kind = [](const Opened& o) { return S_ISREG(o.file.st_mode) || S_ISBLK(o.file.st_mode); };
    if (!kind(a) || !kind(b)) return false;
    const bool devices = S_ISBLK(a.file.st_mode) || S_ISBLK(b.file.st_mode);
    const Holders of_a = holders_of(a, devices);
    const Holders of_b = holders_of(b, devices);
    return of_a.contains(of_b.file()) || of_b.contains(of_a.file()) || (devices && of_a.shares_a_file(of_b));
}

std::int64_t device_length(int fd)
{
    std::uint64_t bytes = 0;
    return ioctl(fd, BLKGETSIZE64, &bytes) == 0 ? static_cast<std::int64_t>(bytes) : -1;
}

bool is_new_terminal(int fd)
{
    unsigned number = 0;
    return ioctl(fd, TIOCGPTN, &number) == 0;
}

bool any_open_descriptor(bool (*visit)(int fd, const void* context), const void* context, bool& listed)
{
    const int list = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    listed = list >= 0;
    if (!listed) return false;
    alignas(dirent64) char entries[4096];
    bool found = false;
    ssize_t n = 0;
    while (!found && (n = getdents64(list, entries, sizeof entries)) > 0) {
        for (ssize_t at = 0; at < n && !found;) {
            const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
            at += entry->d_reclen;
            const char* const name = entry->d_name;
            int fd = -1;
            const auto [end, error] = std::from_chars(name, name + std::strlen(name), fd);
            if (error != std::errc() || *end != '\0' || fd == list) continue;
            found = visit(fd, context);
        }
    }
    (void)::close(list);
    listed = found || n == 0;
    return found;
}

void name_of_descriptor(int fd, char (&name)[32]) { (void)std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd); }

}  // namespace os::on_linux
