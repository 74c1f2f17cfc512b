// SPDX-License-Identifier: MIT
// The POSIX seam's rules for holding an opened file, over a scripted
// stand-in for what the seam learns of it: which questions each kind of
// file meets, in which order, and that a refusal or a failing step ends the
// open before anything later, the cut above all.
#include "io/os_posix_rules.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using os::posix::Kind;
using Names = std::vector<std::string>;

// Answers no to every question and succeeds at every step, but for the one
// named `refused`, which answers yes or fails with failed_code; records
// every question and step.
class Scripted final : public os::posix::Probe {
public:
    Scripted(Kind kind, std::string refused) : kind_(kind), refused_(std::move(refused)) {}
    Names asked;
    static constexpr io::Code failed_code = 1234;

    io::Code look() override { return step("look"); }
    Kind kind() override { return kind_; }
    bool no_room() override { return question("no_room"); }
    bool held_by_run() override { return question("held_by_run"); }
    bool standard_stream() override { return question("standard_stream"); }
    bool shares_bytes() override { return question("shares_bytes"); }
    bool new_terminal() override { return question("new_terminal"); }
    io::Code wait_for_reader() override { return step("wait_for_reader"); }
    io::Code claim() override { return step("claim"); }
    bool locked_elsewhere() override { return question("locked_elsewhere"); }
    io::Code make_blocking() override { return step("make_blocking"); }
    io::Code look_once_held() override { return step("look_once_held"); }
    bool same_content() override { return question("same_content"); }
    io::Code cut() override { return step("cut"); }

private:
    bool question(const char* name)
    {
        asked.push_back(name);
        return refused_ == name;
    }
    io::Code step(const char* name) { return question(name) ? failed_code : 0; }

    Kind kind_;
    std::string refused_;
};

const Names checks = {"look", "no_room", "held_by_run", "standard_stream", "shares_bytes"};

Names with_checks(const Names& rest)
{
    Names all = checks;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
}

// The kind, whether it is the output, everything asked of it in order when
// nothing refuses, and why.
struct Case {
    Kind kind;
    bool output;
    Names asked;
};

const Case cases[] = {
    // A regular file is locked; an output is looked at again once held, its
    // bytes compared with the input's, and cut last. Only a FIFO's or a
    // terminal's transfers are made to wait: O_NONBLOCK does nothing to the
    // others.
    {Kind::regular, false, with_checks({"locked_elsewhere"})},
    {Kind::regular, true, with_checks({"locked_elsewhere", "look_once_held", "same_content", "cut"})},
    // A FIFO output waits for its reader (and is then write-only) before it is
    // locked. A FIFO input is only reached, never read: nothing is done to it.
    {Kind::fifo, false, with_checks({})},
    {Kind::fifo, true, with_checks({"wait_for_reader", "locked_elsewhere", "make_blocking"})},
    // A block device is claimed, not locked, never cut; as the output its bytes
    // are compared with the input's.
    {Kind::block, false, with_checks({"claim"})},
    {Kind::block, true, with_checks({"claim", "same_content"})},
    // A character device as the output may be a new pseudo-terminal.
    {Kind::character, false, with_checks({"make_blocking"})},
    {Kind::character, true, with_checks({"new_terminal", "make_blocking"})},
    {Kind::other, true, with_checks({})},
};

std::string name_of(const Case& c)
{
    const char* const kinds[] = {"regular", "fifo", "character", "block", "other"};
    return std::string(kinds[static_cast<int>(c.kind)]) + (c.output ? " output" : " input");
}

TEST(PosixRules, EachKindOfFileMeetsItsQuestionsInOrder)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(name_of(c));
        Scripted file(c.kind, "");
        EXPECT_EQ(os::posix::hold(file, c.output), 0);
        EXPECT_EQ(file.asked, c.asked);
    }
}

// Every question answered yes and every step failing in turn: the open ends
// there with the refusal's code (4 when the run holds too many files, else
// 5, as Windows' sharing violation) or the step's own, and nothing after it
// is asked or done.
TEST(PosixRules, ARefusalOrAFailingStepEndsTheOpenThere)
{
    const std::vector<std::string> steps = {"look", "wait_for_reader", "claim", "make_blocking", "look_once_held", "cut"};
    int points = 0;
    for (const Case& c : cases) {
        for (std::size_t at = 0; at < c.asked.size(); ++at) {
            const std::string& refused = c.asked[at];
            SCOPED_TRACE(name_of(c) + ": " + refused);
            const bool step = std::find(steps.begin(), steps.end(), refused) != steps.end();
            const io::Code code = step ? Scripted::failed_code : refused == "no_room" ? 4 : 5;
            Scripted file(c.kind, refused);
            EXPECT_EQ(os::posix::hold(file, c.output), code);
            EXPECT_EQ(file.asked, Names(c.asked.begin(), c.asked.begin() + static_cast<std::ptrdiff_t>(at) + 1));
            ++points;
        }
    }
    RecordProperty("fault_points", points);
}

}  // namespace
