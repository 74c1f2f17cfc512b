// SPDX-License-Identifier: MIT
#include "io/os_posix_rules.h"

#include <iterator>

namespace os::posix {

namespace {

// The kinds a rule applies to.
enum Kinds : unsigned {
    regular = 1U << static_cast<unsigned>(Kind::regular),
    fifo = 1U << static_cast<unsigned>(Kind::fifo),
    character = 1U << static_cast<unsigned>(Kind::character),
    block = 1U << static_cast<unsigned>(Kind::block),
    any = ~0U,
};

enum class For { both, output };

// A rule refuses the file with its code when its question says so, or takes
// a step that may fail with the step's own code.
struct Rule {
    For applies;
    unsigned kinds;
    bool (Probe::*refuses)();
    io::Code code;
    io::Code (Probe::*step)();
};

constexpr io::Code too_many = 4;  // too many open files
constexpr io::Code denied = 5;    // access denied, as a sharing violation is on Windows

// In order. Every check comes before anything changes the file, and the
// cut comes last, once nothing else can fail: a refused output keeps every
// byte.
constexpr Rule rules[] = {
    {For::both, any, &Probe::no_room, too_many, nullptr},
    // A file the run has open already, under another name: the output would
    // cut or overwrite the input.
    {For::both, any, &Probe::held_by_run, denied, nullptr},
    // The run's own standard streams: the image would mix with the message
    // lines, be read back by the run or land among another program's lines.
    {For::both, any, &Probe::standard_stream, denied, nullptr},
    // Another way to the same bytes: a loop device and its backing file, a
    // disk and the file system on it, a partition and its disk.
    {For::both, any, &Probe::shares_bytes, denied, nullptr},
    // Every open of a new pseudo-terminal makes one that nobody reads.
    {For::output, character, &Probe::new_terminal, denied, nullptr},
    // A FIFO is written through a write-only end of its own, never one the
    // run reads itself; it waits for its reader.
    {For::output, fifo, nullptr, 0, &Probe::wait_for_reader},
    // A block device the system uses (mounted, swap, a member of a stack).
    {For::both, block, nullptr, 0, &Probe::claim},
    // Another run (or any program that locks) holds it.
    {For::both, regular, &Probe::locked_elsewhere, denied, nullptr},
    {For::output, fifo, &Probe::locked_elsewhere, denied, nullptr},
    // Every open is made without waiting (O_NONBLOCK); transfers of a
    // terminal or a FIFO must wait as usual. On a regular file or a block
    // device the flag has no effect. (A FIFO as the input is only reached,
    // never opened for reading: it has no size.)
    {For::both, character, nullptr, 0, &Probe::make_blocking},
    {For::output, fifo, nullptr, 0, &Probe::make_blocking},
    // The size that decides the cut is the one the file has once it is held.
    {For::output, regular, nullptr, 0, &Probe::look_once_held},
    // The input's bytes under an identity that does not show it (another file
    // system's view of it, or a copy): a cut would lose them.
    {For::output, regular | block, &Probe::same_content, denied, nullptr},
    {For::output, regular, nullptr, 0, &Probe::cut},
};

}  // namespace

io::Code hold(Probe& file, bool output)
{
    // What the file is decides which rules apply.
    if (const io::Code code = file.look()) return code;
    const unsigned kind = 1U << static_cast<unsigned>(file.kind());
    for (const Rule& rule : rules) {
        if ((rule.applies == For::output && !output) || (rule.kinds & kind) == 0) continue;
        if (rule.refuses != nullptr && (file.*rule.refuses)()) return rule.code;
        if (rule.step != nullptr) {
            if (const io::Code code = (file.*rule.step)()) return code;
        }
    }
    return 0;
}

}  // namespace os::posix
