// SPDX-License-Identifier: MIT
// What holds a file's bytes, as only Linux tells: the whole disk of a
// partition, the backing file of a loop device, the devices of btrfs, learnt
// from sysfs where it is mounted, else from the devices' own nodes and
// /proc; and whether two opened files share bytes through them.
#include "io/os_linux.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iterator>

#include <dirent.h>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <linux/major.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace os::on_linux {

namespace {

// Reads a small file of sysfs or /proc into text, zero-terminated (empty
// when it cannot be read).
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

// The lines of a file of /proc, read a buffer at a time. A line longer than
// the buffer is passed over; a read that fails ends the lines.
class Lines {
public:
    explicit Lines(const char* path) : fd_(::open(path, O_RDONLY | O_CLOEXEC)) {}
    ~Lines()
    {
        if (fd_ >= 0) (void)::close(fd_);
    }
    Lines(const Lines&) = delete;
    Lines& operator=(const Lines&) = delete;

    // The next line, without its end and zero-terminated; nullptr after the last.
    char* next()
    {
        bool too_long = false;
        while (fd_ >= 0) {
            char* const line = buffer_ + start_;
            if (char* const end = static_cast<char*>(std::memchr(line, '\n', end_ - start_))) {
                *end = '\0';
                start_ = static_cast<std::size_t>(end + 1 - buffer_);
                if (!too_long) return line;
                too_long = false;
                continue;
            }
            std::memmove(buffer_, line, end_ - start_);
            end_ -= start_;
            start_ = 0;
            if (end_ == sizeof buffer_ - 1) {
                too_long = true;
                end_ = 0;
            }
            const ssize_t n = ::read(fd_, buffer_ + end_, sizeof buffer_ - 1 - end_);
            if (n <= 0) break;
            end_ += static_cast<std::size_t>(n);
        }
        // The last line may lack its end.
        if (end_ == start_ || too_long) return nullptr;
        buffer_[end_] = '\0';
        start_ = end_;
        return buffer_;
    }

private:
    int fd_;
    char buffer_[4096] = {};
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

// The value of `key` (as "KEY=") on a line of text, up to the line's end,
// into value (empty when there is none).
template <std::size_t size>
void value_of(const char* text, const char* key, char (&value)[size])
{
    const char* at = std::strstr(text, key);
    const std::size_t length = at == nullptr ? 0 : std::strcspn(at += std::strlen(key), "\n");
    (void)std::snprintf(value, size, "%.*s", static_cast<int>(length), at == nullptr ? "" : at);
}

// What sysfs tells of a block device: whether it knows the device (sysfs
// is mounted), whether it is a partition, and its name under /dev.
struct Listed {
    bool known = false;
    bool partition = false;
    char name[64] = "";
};

Listed listed(dev_t device)
{
    char path[64];
    (void)std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/uevent", major(device), minor(device));
    char text[512];
    read_small(path, text);
    Listed listed;
    listed.known = std::strstr(text, "MAJOR=") != nullptr;
    listed.partition = std::strstr(text, "DEVTYPE=partition\n") != nullptr;
    value_of(text, "DEVNAME=", listed.name);
    return listed;
}

// Reads "major:minor" (and a line end) from text; false if it is not that.
bool parse_device(const char* text, dev_t& device)
{
    const char* const end = text + std::strlen(text);
    unsigned first = 0;
    unsigned second = 0;
    const auto [colon, bad_first] = std::from_chars(text, end, first);
    if (bad_first != std::errc() || colon == end || *colon != ':') return false;
    const auto [after, bad_second] = std::from_chars(colon + 1, end, second);
    if (bad_second != std::errc() || (after != end && *after != '\n')) return false;
    device = makedev(first, second);
    return true;
}

// Whether name is that of a partition of the disk named disk: the disk's
// name, a "p" if that ends in a digit, the partition's number.
bool partition_of(const char* name, const char* disk)
{
    const std::size_t length = std::strlen(disk);
    if (length == 0 || std::strncmp(name, disk, length) != 0) return false;
    name += length;
    if (std::isdigit(static_cast<unsigned char>(disk[length - 1])) != 0 && *name++ != 'p') return false;
    return *name != '\0' && std::strspn(name, "0123456789") == std::strlen(name);
}

// The whole disk of a device as /proc/partitions tells, where sysfs is not
// mounted: the list names each disk, then its partitions. false if the
// device is not listed.
bool disk_in_proc(dev_t device, dev_t& disk)
{
    Lines list("/proc/partitions");
    unsigned numbers[2] = {0, 0};
    char name[64] = "";
    char disk_name[64] = "";
    bool found = false;
    while (const char* line = found ? nullptr : list.next()) {
        unsigned long long blocks = 0;
        if (std::sscanf(line, "%u %u %llu %63s", &numbers[0], &numbers[1], &blocks, name) != 4) continue;
        if (!partition_of(name, disk_name)) {
            (void)std::snprintf(disk_name, sizeof disk_name, "%s", name);
            disk = makedev(numbers[0], numbers[1]);
        }
        found = makedev(numbers[0], numbers[1]) == device;
    }
    return found;
}

dev_t disk_of(dev_t device, const Listed& listed)
{
    dev_t disk = device;
    if (!listed.known) return disk_in_proc(device, disk) ? disk : device;
    if (!listed.partition) return device;
    char path[64];
    (void)std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/../dev", major(device), minor(device));
    char text[32];
    read_small(path, text);
    return parse_device(text, disk) ? disk : device;
}

}  // namespace

dev_t whole_disk(dev_t device) { return disk_of(device, listed(device)); }

namespace {

// An opened file: its descriptor and what fstat() said of it.
struct OpenFile {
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

// What holds an opened file's bytes, the file itself first: the device its
// file system is on (for a block device the device itself; for btrfs, whose
// files have a number of no device, each of its devices), that device's
// whole disk, for a loop device its backing file, and what holds that in
// turn. Where a loop device's backing file cannot be learnt, the least
// length that file has is kept instead (it is at least as long as the
// device), and so is a holder the list has no room for.
class Holders {
public:
    void add(const Holder& holder)
    {
        if (contains(holder)) return;
        if (count_ == static_cast<int>(std::size(at_))) {
            unknown(1);
        } else {
            at_[count_++] = holder;
        }
    }
    void unknown(std::int64_t length)
    {
        length = std::max<std::int64_t>(length, 1);
        least_ = least_ == 0 ? length : std::min(least_, length);
    }
    [[nodiscard]] bool contains(const Holder& holder) const { return std::find(at_, at_ + count_, holder) != at_ + count_; }
    // The opened file itself.
    [[nodiscard]] const Holder& file() const { return at_[0]; }
    // Whether a file under this one (not a device) holds the other's bytes too.
    [[nodiscard]] bool shares_a_file(const Holders& other) const
    {
        return std::any_of(at_ + 1, at_ + count_, [&](const Holder& h) { return !h.block && other.contains(h); });
    }
    // Whether a device under this one is under the other too.
    [[nodiscard]] bool shares_a_device(const Holders& other) const
    {
        return std::any_of(at_, at_ + count_, [&](const Holder& h) { return h.block && other.contains(h); });
    }
    // The least length of a backing file that could not be learnt; 0 when
    // every one was.
    [[nodiscard]] std::int64_t unknown() const { return least_; }

private:
    Holder at_[64] = {};
    int count_ = 0;
    std::int64_t least_ = 0;
};

// Whether a device number may be a loop device or a partition of one: only
// these lead further up, to a backing file. (A loop device's partitions are
// numbered under the loop devices' major or the extended one.)
bool may_be_loop(dev_t device) { return major(device) == LOOP_MAJOR || major(device) == BLOCK_EXT_MAJOR; }

// Opens path if it is a node of block device `device`; -1 otherwise.
int open_node_at(int dir, const char* path, dev_t device)
{
    const int fd = ::openat(dir, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -1;
    struct stat node;
    if (fstat(fd, &node) == 0 && S_ISBLK(node.st_mode) && node.st_rdev == device) return fd;
    (void)::close(fd);
    return -1;
}

// Undoes the octal escapes of a field of /proc/self/mountinfo, in place.
void unescape(char* field)
{
    char* to = field;
    for (const char* at = field; *at != '\0'; ++to) {
        if (at[0] == '\\' && at[1] >= '0' && at[1] <= '3' && at[2] >= '0' && at[2] <= '7' && at[3] >= '0' && at[3] <= '7') {
            *to = static_cast<char>((at[1] - '0') * 64 + (at[2] - '0') * 8 + (at[3] - '0'));
            at += 4;
        } else {
            *to = *at++;
        }
    }
    *to = '\0';
}

// Each mount, as /proc/self/mountinfo lists it: visit(its number, mount
// point, type, source) until it returns true; whether one did.
// (Part of the walk's recursion through btrfs, below.)
template <typename Visit>
bool any_mount(Visit visit)  // NOLINT(misc-no-recursion)
{
    Lines table("/proc/self/mountinfo");
    bool found = false;
    while (char* line = found ? nullptr : table.next()) {
        // id parent major:minor root point options [optional...] - type source options
        const char* number = "";
        char* point = nullptr;
        const char* type = nullptr;
        char* source = nullptr;
        char* rest = line;
        for (int i = 0; char* word = strsep(&rest, " \n"); ++i) {
            if (i == 2) number = word;
            if (i == 4) point = word;
            if (i > 5 && std::strcmp(word, "-") == 0) {
                type = strsep(&rest, " \n");
                source = strsep(&rest, " \n");
                break;
            }
        }
        dev_t mounted = 0;
        if (source == nullptr || !parse_device(number, mounted)) continue;
        unescape(point);
        unescape(source);
        found = visit(mounted, point, type, source);
    }
    return found;
}

// A node of block device `device`, opened: the one sysfs names, /dev/block's
// link, the source of a mount of it, or any node in /dev; -1 if none.
int open_node(dev_t device, const Listed& listed)
{
    char path[PATH_MAX];
    int fd = -1;
    if (listed.name[0] != '\0') {
        (void)std::snprintf(path, sizeof path, "/dev/%s", listed.name);
        if ((fd = open_node_at(AT_FDCWD, path, device)) >= 0) return fd;
    }
    (void)std::snprintf(path, sizeof path, "/dev/block/%u:%u", major(device), minor(device));
    if ((fd = open_node_at(AT_FDCWD, path, device)) >= 0) return fd;
    if (any_mount([&](dev_t mounted, const char*, const char*, const char* source) {
            return mounted == device && (fd = open_node_at(AT_FDCWD, source, device)) >= 0;
        }))
        return fd;
    const int dev = ::open("/dev", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dev < 0) return -1;
    alignas(dirent64) char entries[4096];
    ssize_t n = 0;
    while (fd < 0 && (n = getdents64(dev, entries, sizeof entries)) > 0) {
        for (ssize_t at = 0; at < n && fd < 0;) {
            const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
            at += entry->d_reclen;
            struct stat node;
            if (entry->d_type == DT_BLK && fstatat(dev, entry->d_name, &node, AT_SYMLINK_NOFOLLOW) == 0 &&
                node.st_rdev == device)
                fd = open_node_at(dev, entry->d_name, device);
        }
    }
    (void)::close(dev);
    return fd;
}

// What the walk learns of a device that may be a loop device.
enum class Backing { none, found, unknown };

// The backing file of the loop device (or partition of one) `device`, asked
// of the device itself: through `node` when the opened file is the device,
// else through a node of it found in /dev or a mount; without a node, as
// sysfs names it.
Backing backing_of(dev_t device, const Listed& listed, const OpenFile* node, Holder& backing)
{
    loop_info64 loop{};
    const int fd = node != nullptr ? node->fd : open_node(device, listed);
    if (fd >= 0) {
        const bool found = ioctl(fd, LOOP_GET_STATUS64, &loop) == 0;
        const int error = errno;
        if (node == nullptr) (void)::close(fd);
        backing = {false, static_cast<dev_t>(loop.lo_device), static_cast<ino_t>(loop.lo_inode)};
        // ENXIO: a loop device with no backing file; ENOTTY, EINVAL: no loop device.
        if (found) return Backing::found;
        if (error == ENXIO || error == ENOTTY || error == EINVAL) return Backing::none;
    }
    if (!listed.known) return Backing::unknown;
    const dev_t disk = disk_of(device, listed);
    char path[PATH_MAX];
    (void)std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/loop/backing_file", major(disk), minor(disk));
    char name[PATH_MAX];
    read_small(path, name);
    if (name[0] == '\0') return major(disk) == LOOP_MAJOR ? Backing::unknown : Backing::none;
    name[std::strcspn(name, "\n")] = '\0';
    const int file = ::open(name, O_PATH | O_CLOEXEC);
    struct stat status;
    const bool found = file >= 0 && fstat(file, &status) == 0;
    if (file >= 0) (void)::close(file);
    if (!found) return Backing::unknown;
    backing = {false, status.st_dev, status.st_ino};
    return Backing::found;
}

// The least length of a backing file under the file system that holds an
// opened file: its size, which no device under it is shorter than.
std::int64_t file_system_length(const struct statfs& fs)
{
    return static_cast<std::int64_t>(fs.f_blocks) * static_cast<std::int64_t>(fs.f_frsize);
}

std::int64_t file_system_length(int fd)
{
    struct statfs fs;
    return fstatfs(fd, &fs) == 0 ? file_system_length(fs) : 1;
}

// btrfs's number, as sysfs tells, of its device that it names `path` (a
// node that may not be there); false if sysfs does not tell.
bool btrfs_member_number(const btrfs_ioctl_fs_info_args& fs, const char* path, dev_t& number)
{
    char fsid[2 * sizeof fs.fsid + 5] = "";
    char* at = fsid;
    for (std::size_t i = 0; i < sizeof fs.fsid; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) *at++ = '-';
        at += std::snprintf(at, 3, "%02x", fs.fsid[i]);
    }
    const char* const slash = std::strrchr(path, '/');
    char sys[PATH_MAX + 64];
    (void)std::snprintf(sys, sizeof sys, "/sys/fs/btrfs/%s/devices/%s/dev", fsid, slash ? slash + 1 : path);
    char text[32];
    read_small(sys, text);
    return parse_device(text, number);
}

// The walk recurses through btrfs: a file system's devices are followed as
// devices in turn, each level one deeper, max_depth at most.
// NOLINTBEGIN(misc-no-recursion)
void follow_btrfs(Holders& holders, int fd, int depth);
void follow_unnumbered(Holders& holders, dev_t device, int depth);

// Follows block device `device` (opened as `node`, or not at all) down the
// chain: its whole disk, a loop device's backing file, what holds that. With
// `devices`, every block device is followed; without, only what may be a
// loop device (when both files are regular, only a loop device can make one
// the other's holder). `least` is the least length of a backing file of
// `device`, should it not be learnt; 0 for the size of the file system on
// it that holds `on`.
void follow(Holders& holders, dev_t device, const OpenFile* node, bool devices, int depth, std::int64_t least,
            const OpenFile* on = nullptr)
{
    for (; depth < max_depth; ++depth, node = nullptr, on = nullptr, least = 1) {
        holders.add({true, device, 0});
        if (major(device) == 0) {
            follow_unnumbered(holders, device, depth);
            return;
        }
        if (!devices && !may_be_loop(device)) return;
        const Listed sys = listed(device);
        const dev_t disk = disk_of(device, sys);
        holders.add({true, disk, 0});
        if (major(disk) != LOOP_MAJOR && (sys.known || !may_be_loop(disk))) return;
        Holder backing{};
        const Backing learnt = backing_of(device, sys, node, backing);
        if (learnt == Backing::unknown) holders.unknown(on != nullptr ? file_system_length(on->fd) : least);
        if (learnt != Backing::found) return;
        holders.add(backing);
        device = backing.device;
    }
}

// btrfs's devices, asked of a file or directory on it (fd): each is followed
// as a device of its own. Another file system (tmpfs, an overlay, FUSE,
// NFS) is not followed. A btrfs that does not answer (under an emulator
// that does not pass its questions on, say) may lie on any file at least as
// long as itself.
void follow_btrfs(Holders& holders, int fd, int depth)
{
    struct statfs on;
    if (fstatfs(fd, &on) != 0) {
        holders.unknown(1);
        return;
    }
    // (f_type is a signed word, and 32 bits wide on some machines.)
    if (static_cast<std::uint32_t>(on.f_type) != BTRFS_SUPER_MAGIC) return;
    btrfs_ioctl_fs_info_args fs{};
    if (ioctl(fd, BTRFS_IOC_FS_INFO, &fs) != 0) {
        holders.unknown(file_system_length(on));
        return;
    }
    for (std::uint64_t id = 1; id <= fs.max_id; ++id) {
        btrfs_ioctl_dev_info_args member{};
        member.devid = id;
        if (ioctl(fd, BTRFS_IOC_DEV_INFO, &member) != 0) {
            if (errno != ENODEV) holders.unknown(1);  // ENODEV: no device has this number
            continue;
        }
        const char* const path = reinterpret_cast<const char*>(member.path);
        // Its node as btrfs names it, else its number as sysfs tells.
        const int node = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        struct stat status;
        if (node >= 0 && fstat(node, &status) == 0 && S_ISBLK(status.st_mode)) {
            const OpenFile opened = {node, status};
            follow(holders, status.st_rdev, &opened, true, depth + 1, static_cast<std::int64_t>(member.total_bytes));
        } else if (dev_t number = 0; btrfs_member_number(fs, path, number)) {
            follow(holders, number, nullptr, true, depth + 1, static_cast<std::int64_t>(member.total_bytes));
        } else {
            holders.unknown(static_cast<std::int64_t>(member.total_bytes));
        }
        if (node >= 0) (void)::close(node);
    }
}

// A file system with a number of no device (a loop device's backing file
// on btrfs, tmpfs, ...), reached by its mount: btrfs is followed to its
// devices. A btrfs is found by its mount point's own number, since the
// number its mount is listed under is not its files' (btrfs numbers each
// subvolume apart); another file system by the number it is listed under.
// One that no mount this process can see shows may be btrfs.
void follow_unnumbered(Holders& holders, dev_t device, int depth)
{
    bool other = false;
    bool btrfs = false;
    (void)any_mount([&](dev_t mounted, const char* point, const char* type, const char*) {
        if (std::strcmp(type, "btrfs") != 0) {
            other = other || mounted == device;
            return false;
        }
        const int fd = ::open(point, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat status;
        btrfs = fd >= 0 && fstat(fd, &status) == 0 && status.st_dev == device;
        if (btrfs) follow_btrfs(holders, fd, depth);
        if (fd >= 0) (void)::close(fd);
        return btrfs;
    });
    if (!other && !btrfs) holders.unknown(1);
}
// NOLINTEND(misc-no-recursion)

// The least length of a btrfs device: its super block ends 68 KiB in.
constexpr std::int64_t btrfs_least = std::int64_t{68} * 1024;

// The holders of an opened file, as far as they can tell whether `other`
// lies under it: all of them when either is a device; else only as far as
// `other` can be a backing file (a backing file is at least as long as the
// device it backs: an empty file backs no file system, a short one no
// btrfs); the file and the device it is on at least.
Holders holders_of(const OpenFile& opened, const OpenFile& other)
{
    const bool devices = S_ISBLK(opened.file.st_mode) || S_ISBLK(other.file.st_mode);
    const std::int64_t other_length = devices ? btrfs_least : other.file.st_size;
    const bool walk = other_length > 0;
    const struct stat& file = opened.file;
    Holders holders;
    if (S_ISBLK(file.st_mode)) {
        holders.add({true, file.st_rdev, 0});
        if (walk) follow(holders, file.st_rdev, &opened, devices, 0, 1);
        return holders;
    }
    holders.add({false, file.st_dev, file.st_ino});
    holders.add({true, file.st_dev, 0});
    if (!walk) return holders;
    if (major(file.st_dev) != 0) {
        follow(holders, file.st_dev, nullptr, devices, 0, 1, &opened);
    } else if (other_length >= btrfs_least) {
        follow_btrfs(holders, opened.fd, 0);
    }
    return holders;
}

// The length of a regular file or block device, or -1.
std::int64_t length_of(const OpenFile& opened)
{
    if (S_ISREG(opened.file.st_mode)) return opened.file.st_size;
    return device_length(opened.fd);
}

// Whether `other` may be the backing file of a loop device under the file
// whose holders are `of`, one this walk could not follow: it is as long as
// that device at least, and lies on no file system over it.
bool may_back(const Holders& of, const OpenFile& other, const Holders& of_other)
{
    return of.unknown() != 0 && !of_other.shares_a_device(of) && length_of(other) >= of.unknown();
}

bool kind(const OpenFile& opened) { return S_ISREG(opened.file.st_mode) || S_ISBLK(opened.file.st_mode); }

}  // namespace

// Whether writing one of two opened files (regular files or block devices)
// may change the other's bytes when they are not one object: one holds the
// other (a loop device and its backing file, a file and the device of its
// file system or that device's disk, a partition and its disk, also through
// loop devices stacked on files), or both are views of one file (two loop
// devices on one backing file). Two files that merely share a file system
// or a disk hold different bytes of it, and so do two files in a file
// system on a loop device: only a device shows the whole backing file.
// Where a loop device's backing file cannot be learnt (no sysfs, no node of
// the device), a file that may be it is taken to be it.
//
// Only what can change the answer is followed (see holders_of()).
bool shares_bytes(int a_fd, const struct stat& a_file, int b_fd, const struct stat& b_file)
{
    const OpenFile a = {a_fd, a_file};
    const OpenFile b = {b_fd, b_file};
    if (!kind(a) || !kind(b)) return false;
    const bool devices = S_ISBLK(a.file.st_mode) || S_ISBLK(b.file.st_mode);
    // No file system lies in a file of its own.
    if (!devices && a.file.st_dev == b.file.st_dev) return false;
    const Holders of_a = holders_of(a, b);
    const Holders of_b = holders_of(b, a);
    return of_a.contains(of_b.file()) || of_b.contains(of_a.file()) || (devices && of_a.shares_a_file(of_b)) ||
           may_back(of_a, b, of_b) || may_back(of_b, a, of_a);
}

}  // namespace os::on_linux
