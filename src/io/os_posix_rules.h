// SPDX-License-Identifier: MIT
// The POSIX seam's rules for making an opened file the run's input or
// output, written over what the seam learns of the file and the steps it
// takes on it. os_posix.cpp hands in the real calls; the tests hand in a
// scripted stand-in, so that every answer and every failure can be swept on
// any platform.
#pragma once

#include "io/codes.h"

namespace os::posix {

// What an opened file is, as its status tells.
enum class Kind { regular, fifo, character, block, other };

// One opened file, as the seam sees it. Each question is asked only when
// its rule applies, in the order of the rules.
class Probe {
public:
    // The file's status, looked at once the file is open.
    virtual io::Code look() = 0;
    virtual Kind kind() = 0;
    // The run holds as many files as it can.
    virtual bool no_room() = 0;
    // The run has this file open already, under any name.
    virtual bool held_by_run() = 0;
    // It is one of the run's standard descriptors that the open must not
    // reach: for the output any of the three, for the input standard
    // output; a character device takes either unharmed.
    virtual bool standard_stream() = 0;
    // Writing it may change the bytes of a file the run holds, or theirs its.
    virtual bool shares_bytes() = 0;
    // A new pseudo-terminal: nobody has its other end.
    virtual bool new_terminal() = 0;
    // Refuses a FIFO the run reads itself, and waits for a reader while
    // there is none; the FIFO is then open write-only.
    virtual io::Code wait_for_reader() = 0;
    // Claims a block device for the run alone.
    virtual io::Code claim() = 0;
    // Another holder has the file's lock (the open's own, for a file the run
    // made, counts as the run's).
    virtual bool locked_elsewhere() = 0;
    // Makes transfers wait, as usual.
    virtual io::Code make_blocking() = 0;
    // Looks at the held file again: its size now is the one that counts.
    virtual io::Code look_once_held() = 0;
    // An existing output may hold what a file the run holds holds: the
    // same length as that file has now, the same bytes at its start and
    // end, or a length or bytes that cannot be read.
    virtual bool same_content() = 0;
    // Cuts the output to length 0 (nothing to do if it is empty).
    virtual io::Code cut() = 0;

protected:
    ~Probe() = default;
};

// Makes the opened file the run's input (output false) or output: every
// check first, then the steps that change the file, the cut last. 0, or
// the code of the first rule that refuses it or the first step that fails.
io::Code hold(Probe& file, bool output);

}  // namespace os::posix
