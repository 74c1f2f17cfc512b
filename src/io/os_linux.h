// SPDX-License-Identifier: MIT
// What only Linux tells of files and devices, for the POSIX seam
// (os_posix.cpp): the disks and loop devices under a file's bytes, the
// claim on a block device, pseudo-terminals, the process's own descriptors.
// A port to another POSIX system replaces this file and os_linux.cpp.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

namespace os::on_linux {

// The most symbolic links one path resolution follows; past them an open
// fails with ELOOP.
constexpr int max_links = 40;

// The flags that open a directory only to make files in it (O_PATH: no
// permission to read it is needed).
extern const int directory_flags;

// The flag that opens a file only to reach it (O_PATH): neither for reading
// nor for writing, so that on a FIFO it counts as neither.
extern const int reach_flag;

// The flag that, without O_CREAT, claims a block device for this process
// alone: the open fails with EBUSY while the system uses the device (a
// mounted file system, swap, a member of LVM, dm-crypt or md) or another
// program has claimed it so.
extern const int claim_flag;

// The whole disk of which a block device is a partition, as sysfs tells (or
// /proc/partitions where sysfs is not mounted), or the device itself (also
// when neither can tell). What holds a file's bytes is os_linux_holders.cpp.
dev_t whole_disk(dev_t device);

// Whether writing one of two opened files (a descriptor and its status)
// may change the other's bytes when they are not one object. See
// os_linux_holders.cpp for what is followed.
bool shares_bytes(int a, const struct stat& a_file, int b, const struct stat& b_file);

// The length of a block device; -1 if it cannot be told.
std::int64_t device_length(int fd);

// Whether fd is a pseudo-terminal master (a new one at every open).
bool is_new_terminal(int fd);

// Calls visit for each descriptor the process has open (but the listing's
// own) until it returns true; whether one did. listed is false when the
// descriptors cannot be listed (/proc is not mounted).
bool any_open_descriptor(bool (*visit)(int fd, const void* context), const void* context, bool& listed);

// A name that opens again the very file that descriptor fd has open,
// whatever its own name now leads to (/proc/self/fd/N), in place.
void name_of_descriptor(int fd, char (&name)[32]);

}  // namespace os::on_linux
