// SPDX-License-Identifier: MIT
// The Windows seam's rules over a scripted stand-in of the kernel32 calls
// they make, so that each call can be made to fail: the black-box tests run
// the real seam only under wine, which cannot.
#include "io/os_win32_rules.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace win32 = os::win32;

TEST(Win32Rules, WindowsErrorsMapToCodes)
{
    // Windows error number, code
    const struct {
        std::uint32_t error;
        io::Code code;
    } cases[] = {
        {2, 2}, {3, 3}, {4, 4}, {5, 5}, {18, 18},
        {19, 150}, {21, 152}, {29, 160}, {30, 161}, {31, 162},
        {32, 5},     // sharing violation reads as access denied
        {33, 33}, {112, 112}, {206, 206}, {1921, 1921}, {65535, 65535},
        {0, 162},        // a failure without a number is still a failure
        {65536, 162},    // its low 16 bits would be 0
        {65538, 2},      // only the low 16 bits are kept
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(win32::code_for(c.error), c.code);
    }
}

// A file with a position and a length. The n-th SetFilePointer (counted
// from 0) fails with fail_moves[n] when that is not 0, leaving the position;
// a call that succeeds leaves the last error as it was, as kernel32's does.
class Script final : public win32::Calls {
public:
    struct MoveCall {
        std::uint32_t method;
        std::int64_t distance;
    };
    struct ReadAnswer {
        bool ok;
        std::uint32_t error;  // set when !ok
        std::uint32_t done;   // reported either way
    };

    std::int64_t position = 0;
    std::int64_t length = 0;
    std::vector<std::uint32_t> fail_moves;
    std::vector<MoveCall> moves;
    ReadAnswer answer = {true, 0, 0};
    std::vector<std::uint32_t> read_counts;
    std::uint32_t last_error = 87;  // stale, from an earlier call

    // The file an open finds, and what its calls answer (0: succeeds).
    std::uint32_t create_error = 0;
    bool exists = false;
    std::uint32_t type = win32::file_type_disk;
    bool hidden = false;
    bool standard = false;
    std::uint32_t cut_error = 0;
    std::uint32_t close_error = 0;
    // What the rules did.
    int creates = 0;
    int cuts = 0;
    int closes = 0;

    std::uint32_t set_file_pointer(std::int32_t low, std::int32_t* high, std::uint32_t method) override
    {
        const std::int64_t distance =
            static_cast<std::int64_t>((static_cast<std::uint64_t>(static_cast<std::uint32_t>(*high)) << 32) |
                                      static_cast<std::uint32_t>(low));
        const std::size_t n = moves.size();
        moves.push_back({method, distance});
        if (n < fail_moves.size() && fail_moves[n] != 0) {
            last_error = fail_moves[n];
            return win32::invalid_set_file_pointer;
        }
        const std::int64_t origin = method == win32::file_begin ? 0 : method == win32::file_current ? position : length;
        position = origin + distance;
        *high = static_cast<std::int32_t>(position >> 32);
        return static_cast<std::uint32_t>(position);
    }
    bool read_file(unsigned char*, std::uint32_t count, std::uint32_t& done) override
    {
        read_counts.push_back(count);
        done = answer.done;
        if (!answer.ok) last_error = answer.error;
        return answer.ok;
    }
    std::uint32_t get_last_error() override { return last_error; }
    void set_last_error(std::uint32_t error) override { last_error = error; }
    bool create_file(bool output) override
    {
        ++creates;
        if (create_error != 0) {
            last_error = create_error;
            return false;
        }
        // CreateFileW tells an output that existed by the last error.
        last_error = output && exists ? win32::error_already_exists : win32::no_error;
        return true;
    }
    std::uint32_t get_file_type() override { return type; }
    bool hidden_or_system() override { return hidden; }
    bool reached_by_standard_handle(bool) override { return standard; }
    bool set_end_of_file() override
    {
        ++cuts;
        if (cut_error != 0) last_error = cut_error;
        return cut_error == 0;
    }
    bool close_handle() override
    {
        ++closes;
        if (close_error != 0) last_error = close_error;
        return close_error == 0;
    }
};

// Every combination of the three calls of a size query failing, each with
// an error of its own (112, 30 and 32, whose codes are 112, 161 and 5), on a
// file of 20 bytes at position 5: all three calls are made, the last failure
// is the code, and the move back goes to 0 after a failed position query.
TEST(Win32Rules, SizeMakesItsThreeMovesWhateverFails)
{
    // which calls fail (position query, move to the end, move back), the
    // code, the distance of the move back, the size given (-7: none), the
    // position left
    const struct {
        bool fail[3];
        io::Code code;
        std::int64_t back;
        std::int64_t size;
        std::int64_t position;
    } cases[] = {
        {{false, false, false}, 0, 5, 20, 5},
        {{true, false, false}, 112, 0, -7, 0},
        {{false, true, false}, 161, 5, -7, 5},
        {{false, false, true}, 5, 5, -7, 20},
        {{true, true, false}, 161, 0, -7, 0},
        {{true, false, true}, 5, 0, -7, 20},
        {{false, true, true}, 5, 5, -7, 5},
        {{true, true, true}, 5, 0, -7, 5},
    };
    const std::uint32_t errors[3] = {112, 30, 32};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "failing: " << c.fail[0] << c.fail[1] << c.fail[2]);
        Script file;
        file.position = 5;
        file.length = 20;
        for (int i = 0; i < 3; ++i) file.fail_moves.push_back(c.fail[i] ? errors[i] : 0);
        std::int64_t size = -7;
        EXPECT_EQ(win32::size(file, size), c.code);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(file.position, c.position);
        ASSERT_EQ(file.moves.size(), 3u);
        EXPECT_EQ(file.moves[0].method, win32::file_current);
        EXPECT_EQ(file.moves[0].distance, 0);
        EXPECT_EQ(file.moves[1].method, win32::file_end);
        EXPECT_EQ(file.moves[1].distance, 0);
        EXPECT_EQ(file.moves[2].method, win32::file_begin);
        EXPECT_EQ(file.moves[2].distance, c.back);
    }
}

// INVALID_SET_FILE_POINTER is also the low word of positions such as
// 4 GiB - 1: with no error set by the call itself it is a position, even
// when an earlier call left an error behind. Positions past 4 GiB keep
// their high word, there and back.
TEST(Win32Rules, SizeTellsAPositionFromAFailure)
{
    const std::int64_t gib = std::int64_t{1} << 30;
    // position, length
    const struct {
        std::int64_t position;
        std::int64_t length;
    } cases[] = {
        {0, 4 * gib - 1},
        {4 * gib - 1, 4 * gib + 10},
        {8 * gib - 1, 8 * gib - 1},
        {5 * gib + 3, 6 * gib},
        {3, 0xFFFFFFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.position) + " of " + std::to_string(c.length));
        Script file;
        file.position = c.position;
        file.length = c.length;
        std::int64_t size = -7;
        EXPECT_EQ(win32::size(file, size), 0);
        EXPECT_EQ(size, c.length);
        EXPECT_EQ(file.position, c.position) << "moved back to where it was";
    }
}

TEST(Win32Rules, MoveFailsOnlyWhenTheCallSetsAnError)
{
    Script file;
    file.length = 100;
    file.fail_moves = {0, 1921};
    std::int64_t reached = -7;
    EXPECT_EQ(win32::move(file, 40, win32::file_begin, reached), 0);
    EXPECT_EQ(reached, 40);
    reached = -7;
    EXPECT_EQ(win32::move(file, 10, win32::file_current, reached), 1921);
    EXPECT_EQ(reached, -7) << "no position after a failure";
}

// What a read gives for each answer of ReadFile.
TEST(Win32Rules, ReadAnswers)
{
    // ReadFile's answer, the code, the bytes read
    const struct {
        Script::ReadAnswer answer;
        io::Code code;
        std::size_t done;
    } cases[] = {
        {{true, 0, 7}, 0, 7},
        {{true, 0, 0}, 0, 0},                           // the end of a file
        {{false, win32::error_broken_pipe, 0}, 0, 0},   // a pipe whose writer has gone: the end
        {{false, win32::error_handle_eof, 0}, 0, 0},    // a read at the end: the end
        {{false, 30, 3}, 161, 0},                       // a failure moves nothing, whatever it reported
        {{false, 32, 0}, 5, 0},
        {{false, 112, 0}, 112, 0},
        {{false, 0, 0}, 162, 0},                        // a failure without a number
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.answer.ok) + " " + std::to_string(c.answer.error));
        Script file;
        file.answer = c.answer;
        unsigned char data[16];
        std::size_t done = 99;
        EXPECT_EQ(win32::read(file, data, sizeof data, done), c.code);
        EXPECT_EQ(done, c.done);
        ASSERT_EQ(file.read_counts.size(), 1u);
        EXPECT_EQ(file.read_counts[0], sizeof data);
    }
}

// An open: the name's length, CreateFileW's answer, the checks of what it
// opened, and the cut of an existing output, last.
TEST(Win32Rules, OpenRefusesAndCutsAsTheRulesSay)
{
    // what the row shows; the name's length in UTF-16 units; output or
    // input; CreateFileW's error (0: a handle), whether the file existed,
    // its type, hidden or system, reached by a standard handle,
    // SetEndOfFile's error; then the code, the creates, cuts and closes made
    const struct {
        const char* why;
        std::size_t units;
        bool output;
        std::uint32_t create_error;
        bool exists;
        std::uint32_t type;
        bool hidden;
        bool standard;
        std::uint32_t cut_error;
        io::Code code;
        int creates, cuts, closes;
    } cases[] = {
        {"an input", 6, false, 0, true, 1, false, false, 0, 0, 1, 0, 0},
        {"a missing input", 6, false, 2, false, 1, false, false, 0, 2, 1, 0, 0},
        {"an input another program holds", 6, false, 32, true, 1, false, false, 0, 5, 1, 0, 0},
        {"an input standard output reaches", 6, false, 0, true, 1, false, true, 0, 5, 1, 0, 1},
        {"a hidden input", 6, false, 0, true, 1, true, false, 0, 0, 1, 0, 0},
        {"a new output", 6, true, 0, false, 1, false, false, 0, 0, 1, 0, 0},
        {"an existing output, cut", 6, true, 0, true, 1, false, false, 0, 0, 1, 1, 0},
        {"a hidden or system output", 6, true, 0, true, 1, true, false, 0, 5, 1, 0, 1},
        {"an output a standard handle reaches", 6, true, 0, true, 1, false, true, 0, 5, 1, 0, 1},
        {"a new output a standard handle reaches", 6, true, 0, false, 1, false, true, 0, 5, 1, 0, 1},
        {"an output whose cut fails", 6, true, 0, true, 1, false, false, 19, 150, 1, 1, 1},
        {"an output whose cut fails, disk full", 6, true, 0, true, 1, false, false, 112, 112, 1, 1, 1},
        {"a character device, not cut", 3, true, 0, true, 2, false, false, 0, 0, 1, 0, 0},
        {"a pipe, not cut", 6, true, 0, true, 3, false, false, 0, 0, 1, 0, 0},
        {"an output that cannot be made", 6, true, 5, false, 1, false, false, 0, 5, 1, 0, 0},
        {"a name of MAX_PATH units", 260, true, 0, false, 1, false, false, 0, 0, 1, 0, 0},
        {"an input name longer than MAX_PATH", 261, false, 0, true, 1, false, false, 0, 206, 0, 0, 0},
        {"an output name longer than MAX_PATH", 261, true, 0, true, 1, false, false, 0, 206, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Script file;
        file.create_error = c.create_error;
        file.exists = c.exists;
        file.type = c.type;
        file.hidden = c.hidden;
        file.standard = c.standard;
        file.cut_error = c.cut_error;
        EXPECT_EQ(win32::open(file, c.units, c.output), c.code);
        EXPECT_EQ(file.creates, c.creates);
        EXPECT_EQ(file.cuts, c.cuts);
        EXPECT_EQ(file.closes, c.closes);
    }
}

// A close: a console is left open; any other handle is released, and a
// failing release gives its code.
TEST(Win32Rules, CloseReleasesAllButAConsole)
{
    // the file's type, CloseHandle's error (0: succeeds), the code, the
    // closes made
    const struct {
        std::uint32_t type;
        std::uint32_t close_error;
        io::Code code;
        int closes;
    } cases[] = {
        {1, 0, 0, 1},       // a disk file
        {1, 6, 6, 1},       // an invalid handle
        {1, 30, 161, 1},    // a read fault, mapped
        {3, 109, 109, 1},   // a pipe
        {2, 0, 0, 0},       // a console, left open
        {2, 6, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << ", error " << c.close_error);
        Script file;
        file.type = c.type;
        file.close_error = c.close_error;
        EXPECT_EQ(win32::close(file), c.code);
        EXPECT_EQ(file.closes, c.closes);
    }
}

// An identity with a known or unknown (0) volume; the rest as in a row.
win32::Identity identity(std::uint64_t volume, unsigned char index, std::int64_t created = 100,
                         std::int64_t written = 200, std::int64_t size = 4, std::uint32_t links = 1, bool newer = true)
{
    win32::Identity id;
    id.volume = volume;
    id.index[0] = index;
    id.newer = newer;
    id.created = created;
    id.written = written;
    id.size = size;
    id.links = links;
    return id;
}

// Two handles reach one file when their volume and index agree; a volume of
// 0 is unknown, never equal, and then the times, size and links decide.
TEST(Win32Rules, SameFile)
{
    // what the row shows, the two identities, whether they are one file
    const struct {
        const char* why;
        win32::Identity a, b;
        bool same;
    } cases[] = {
        {"one volume, one index", identity(7, 12), identity(7, 12), true},
        {"one volume, two indexes", identity(7, 12), identity(7, 13), false},
        {"two volumes, one index", identity(7, 12), identity(8, 12), false},
        {"indexes of two kinds", identity(7, 12), identity(7, 12, 100, 200, 4, 1, false), false},
        {"known volumes: times and size not asked", identity(7, 12), identity(7, 12, 1, 2, 3, 4), true},
        {"one volume unknown, all else equal", identity(0, 12), identity(7, 12), true},
        {"the other volume unknown, all else equal", identity(7, 12), identity(0, 12), true},
        {"both volumes unknown, all else equal", identity(0, 12), identity(0, 12), true},
        {"volume unknown, two indexes", identity(0, 12), identity(7, 13), false},
        {"volume unknown, made at other times", identity(0, 12), identity(7, 12, 101), false},
        {"volume unknown, written at other times", identity(7, 12), identity(0, 12, 100, 201), false},
        {"volume unknown, other sizes", identity(0, 12), identity(0, 12, 100, 200, 0), false},
        {"volume unknown, other numbers of links", identity(0, 12), identity(7, 12, 100, 200, 4, 2), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(win32::same_file(c.a, c.b), c.same);
    }
}

TEST(Win32Rules, AReadAsksForAtMostWhatOneCallCanMove)
{
    if constexpr (sizeof(std::size_t) > sizeof(std::uint32_t)) {
        Script file;
        std::size_t done = 0;
        unsigned char byte = 0;
        // The stand-in touches no byte, so the count can exceed the buffer.
        EXPECT_EQ(win32::read(file, &byte, std::size_t{win32::max_dword} + 5, done), 0);
        ASSERT_EQ(file.read_counts.size(), 1u);
        EXPECT_EQ(file.read_counts[0], win32::max_dword);
    } else {
        GTEST_SKIP() << "every count fits one call here";
    }
}

}  // namespace
