// SPDX-License-Identifier: MIT
// The Windows seam's size and read rules over a scripted stand-in of the
// kernel32 calls they make, so that each call can be made to fail: the
// black-box tests run the real seam only under wine, which cannot.
#include "io/os_win32_rules.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace win32 = os::win32;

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
};

// Every combination of the three calls of a size query failing, each with
// an error of its own: all three calls are made, the last failure is the
// code, and the move back goes to 0 after a failed position query.
TEST(Win32Rules, SizeMakesItsThreeMovesWhateverFails)
{
    // the error of each call when it fails, and its code
    const std::uint32_t errors[3] = {112, 30, 32};
    const io::Code codes[3] = {112, 161, 5};
    for (unsigned failing = 0; failing < 8; ++failing) {
        SCOPED_TRACE("failing calls (bits): " + std::to_string(failing));
        Script file;
        file.position = 5;
        file.length = 20;
        for (unsigned i = 0; i < 3; ++i) file.fail_moves.push_back((failing >> i & 1U) != 0 ? errors[i] : 0);
        std::int64_t size = -7;
        const io::Code code = win32::size(file, size);

        ASSERT_EQ(file.moves.size(), 3u);
        EXPECT_EQ(file.moves[0].method, win32::file_current);
        EXPECT_EQ(file.moves[0].distance, 0);
        EXPECT_EQ(file.moves[1].method, win32::file_end);
        EXPECT_EQ(file.moves[1].distance, 0);
        EXPECT_EQ(file.moves[2].method, win32::file_begin);
        const bool position_known = (failing & 1U) == 0;
        EXPECT_EQ(file.moves[2].distance, position_known ? 5 : 0);

        io::Code last = 0;
        for (unsigned i = 0; i < 3; ++i)
            if ((failing >> i & 1U) != 0) last = codes[i];
        EXPECT_EQ(code, last);
        EXPECT_EQ(size, failing == 0 ? 20 : -7) << "a size is given only when nothing failed";
        const bool back_failed = (failing & 4U) != 0;
        const bool end_failed = (failing & 2U) != 0;
        EXPECT_EQ(file.position, !back_failed ? (position_known ? 5 : 0) : end_failed ? 5 : 20);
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
