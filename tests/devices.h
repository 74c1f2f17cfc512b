// SPDX-License-Identifier: MIT
// Loop devices, partitions and mounts that a test makes for itself (as
// root), each released however the test ends: a mount before the loop
// device under it, when declared after it.
#pragma once

#include <fcntl.h>
#include <linux/loop.h>
#include <linux/major.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace devices {

namespace fs = std::filesystem;

// Whether a shell command succeeds, its output and errors discarded.
inline bool succeeds(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A file system of `type` (made by mkfs.TYPE) in a new sparse file of
// `size` bytes; false if it could not be made.
inline bool make_file_system(const std::string& type, const fs::path& file, std::uintmax_t size)
{
    std::ofstream(file, std::ios::binary | std::ios::trunc).close();
    std::error_code error;
    fs::resize_file(file, size, error);
    return !error && succeeds("mkfs." + type + " -q " + file.string());
}

// A loop device attached to a file of the case's own (losetup's options
// first), detached again however the case ends; name() is empty when
// losetup could not attach one here. Where /dev has no node for the free
// loop device (a container's own /dev), the case makes one beside the file,
// named as the kernel names the device.
class Loop {
public:
    explicit Loop(const fs::path& file, const std::string& options = "")
    {
        FILE* pipe = popen(("losetup -f --show " + options + " " + file.string() + " 2>/dev/null").c_str(), "r");
        if (pipe == nullptr) return;
        char name[256] = {};
        if (std::fgets(name, sizeof name, pipe) != nullptr) name_.assign(name, std::strcspn(name, "\n"));
        pclose(pipe);
        for (int tries = 0; name_.empty() && tries < 5; ++tries) {
            const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
            const int number = control < 0 ? -1 : ioctl(control, LOOP_CTL_GET_FREE);
            if (control >= 0) close(control);
            if (number < 0) return;
            const fs::path node = file.parent_path() / ("loop" + std::to_string(number));
            std::error_code ignored;
            fs::remove(node, ignored);
            if (mknod(node.c_str(), S_IFBLK | 0600, makedev(LOOP_MAJOR, number)) != 0) return;
            if (succeeds("losetup " + options + " " + node.string() + " " + file.string())) {
                name_ = node.string();
                node_ = node;
            } else {
                fs::remove(node, ignored);
            }
        }
    }
    ~Loop()
    {
        if (!name_.empty()) (void)succeeds("losetup -d " + name_);
        std::error_code ignored;
        if (!node_.empty()) fs::remove(node_, ignored);
    }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;
    const std::string& name() const { return name_; }

private:
    std::string name_;
    fs::path node_;  // the case's own node, if it made one
};

// A file system mounted by a command for the case, unmounted however it ends.
class Mount {
public:
    Mount(const std::string& command, const fs::path& at) : at_(at)
    {
        fs::create_directories(at);
        mounted_ = succeeds(command);
    }
    ~Mount()
    {
        if (mounted_) (void)succeeds("umount " + at_.string());
    }
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;
    bool mounted() const { return mounted_; }

private:
    fs::path at_;
    bool mounted_ = false;
};

// The first partition of a loop device attached with -P, as a node of the
// case's own at `node` (no udev may be there to make the one in /dev);
// empty when the system shows no such partition. Its number comes from
// sysfs, or from /proc/partitions where sysfs is not mounted.
inline std::string first_partition(const std::string& device, const fs::path& node)
{
    const std::string name = fs::path(device).filename().string() + "p1";
    const fs::path number = fs::path("/sys/class/block") / name / "dev";
    if (!fs::exists(number)) (void)succeeds("partx -a " + device);
    unsigned major_number = 0, minor_number = 0;
    bool read = false;
    if (FILE* file = std::fopen(number.c_str(), "r")) {
        read = std::fscanf(file, "%u:%u", &major_number, &minor_number) == 2;
        std::fclose(file);
    } else if (FILE* list = std::fopen("/proc/partitions", "r")) {
        char line[256], listed[64];
        unsigned long long blocks = 0;
        while (!read && std::fgets(line, sizeof line, list) != nullptr) {
            read = std::sscanf(line, "%u %u %llu %63s", &major_number, &minor_number, &blocks, listed) == 4 &&
                   name == listed;
        }
        std::fclose(list);
    }
    if (!read || mknod(node.c_str(), S_IFBLK | 0600, makedev(major_number, minor_number)) != 0) return "";
    return node.string();
}

}  // namespace devices
