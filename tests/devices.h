// SPDX-License-Identifier: MIT
// Loop devices, partitions and mounts that a test makes for itself (as
// root), each released however the test ends: a mount before the loop
// device under it, when declared after it.
#pragma once

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace devices {

namespace fs = std::filesystem;

// Whether a shell command succeeds, its output and errors discarded.
inline bool succeeds(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A loop device attached to a file of the case's own (losetup's options
// first), detached again however the case ends; name() is empty when
// losetup could not attach one here.
class Loop {
public:
    explicit Loop(const fs::path& file, const std::string& options = "")
    {
        FILE* pipe = popen(("losetup -f --show " + options + " " + file.string() + " 2>/dev/null").c_str(), "r");
        if (pipe == nullptr) return;
        char name[256] = {};
        if (std::fgets(name, sizeof name, pipe) != nullptr) name_.assign(name, std::strcspn(name, "\n"));
        pclose(pipe);
    }
    ~Loop()
    {
        if (!name_.empty()) (void)succeeds("losetup -d " + name_);
    }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;
    const std::string& name() const { return name_; }

private:
    std::string name_;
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
// empty when the system shows no such partition.
inline std::string first_partition(const std::string& device, const fs::path& node)
{
    const fs::path number = fs::path("/sys/class/block") / (fs::path(device).filename().string() + "p1") / "dev";
    if (!fs::exists(number)) (void)succeeds("partx -a " + device);
    unsigned major_number = 0, minor_number = 0;
    FILE* file = std::fopen(number.c_str(), "r");
    const bool read = file != nullptr && std::fscanf(file, "%u:%u", &major_number, &minor_number) == 2;
    if (file != nullptr) std::fclose(file);
    if (!read || mknod(node.c_str(), S_IFBLK | 0600, makedev(major_number, minor_number)) != 0) return "";
    return node.string();
}

}  // namespace devices
