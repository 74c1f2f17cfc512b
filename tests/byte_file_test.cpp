// SPDX-License-Identifier: MIT
// Checked byte files over the stand-in seam.
#include "io/byte_file.h"

#include <gtest/gtest.h>

#include "fake_os.h"
#include "io/console.h"

namespace {

using Bytes = std::vector<unsigned char>;
using fake::Call;

io::Reader f;  // large: kept out of the stack
io::Writer w;

class ByteFileTest : public ::testing::Test {
protected:
    void SetUp() override { fake::reset(); }
    fake::World& world() { return fake::world(); }
    std::size_t calls() { return world().calls.size(); }

    void open(const char* path, Bytes data)
    {
        fake::put_file(path, std::move(data));
        io::bind(f, path);
        io::open_existing(f);
        ASSERT_EQ(io::pending(), 0);
    }
};

TEST_F(ByteFileTest, EndTestAndReadAtTheEnd)
{
    open("empty", {});
    EXPECT_TRUE(io::at_end(f));
    unsigned char target = 42;
    io::read(f, target);
    EXPECT_EQ(io::take_code(), io::read_failed);
    EXPECT_EQ(target, 42);

    open("two", {7, 9});
    EXPECT_FALSE(io::at_end(f));
    io::read(f, target);
    const std::size_t before = calls();
    EXPECT_FALSE(io::at_end(f));  // a byte is buffered: no call needed
    EXPECT_EQ(calls(), before);
    io::read(f, target);
    EXPECT_EQ(target, 9);
    EXPECT_TRUE(io::at_end(f));
    io::read(f, target);
    EXPECT_EQ(io::take_code(), io::read_failed);
    EXPECT_EQ(target, 9);
}

// A size query that fails at the end test is no end: the run must not
// finish as if the copy were complete, whatever the position.
TEST_F(ByteFileTest, AnEndTestWhoseSizeQueryFailsIsNoEnd)
{
    open("empty", {});
    world().fault = {static_cast<int>(calls()) + 1, false, 0};
    EXPECT_FALSE(io::at_end(f));
    EXPECT_EQ(world().calls.back(), Call::size);
    EXPECT_EQ(io::take_code(), fake::usual_code(Call::size));
}

TEST_F(ByteFileTest, NothingHappensWhileACodeIsPending)
{
    open("in", {1, 2, 3, 4});
    io::bind(w, "out");
    io::fail(300);
    io::fail(7);  // the first failure counts
    const std::size_t before = calls();
    unsigned char target = 0;
    EXPECT_EQ(io::size(f), 0);
    EXPECT_FALSE(io::at_end(f));
    io::read(f, target);
    EXPECT_TRUE(io::read_run(f).empty());
    io::write(w, Bytes{1, 2});
    io::close(f);
    io::close(w);
    io::open_existing(f);
    io::create(w);
    io::write_text("text");
    io::end_line();
    EXPECT_EQ(calls(), before);
    EXPECT_EQ(target, 0);
    EXPECT_EQ(io::take_code(), 300);
    EXPECT_EQ(io::take_code(), 0);
    EXPECT_TRUE(world().console.empty());
}

TEST_F(ByteFileTest, AWriteThatStoresNothingIsAWriteFault)
{
    io::bind(w, "out");
    io::create(w);
    ASSERT_EQ(io::take_code(), 0);
    world().transfer_limit = 0;
    io::write(w, Bytes{1, 2, 3});
    EXPECT_EQ(io::take_code(), io::write_fault);

    io::write_text("x");
    io::end_line();
    EXPECT_EQ(io::take_code(), io::console_failed);
}

}  // namespace
