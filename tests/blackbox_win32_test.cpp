// SPDX-License-Identifier: MIT
// Cases only the Windows build meets, run under a runner such as wine: share
// modes, Windows path forms and their length limit, names the code page
// cannot spell, attributes, and identities across file systems.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "blackbox.h"
#include "devices.h"

namespace {

using namespace blackbox;


std::vector<std::string> with_runner(std::vector<std::string> words)
{
    words.insert(words.begin(), g_runner.begin(), g_runner.end());
    return words;
}

// Another Windows program, on the same wine server, holding a file of the
// scratch directory without sharing until it is destroyed.
class Holder {
public:
    Holder(const Scratch& scratch, const std::string& name)
    {
        int to[2], from[2];
        if (pipe(to) != 0 || pipe(from) != 0) return;
        const fs::path holder = fs::path(g_program).parent_path() / "hold_file.exe";
        pid_ = start(scratch.dir(), with_runner({holder.string(), name}), to[0], from[1], -1);
        close(to[0]);
        close(from[1]);
        stdin_ = to[1];
        std::string said;
        char c;
        while (read(from[0], &c, 1) == 1 && c != '\n') said += c;
        close(from[0]);
        held_ = said == "held";
    }
    ~Holder()
    {
        if (stdin_ >= 0) close(stdin_);  // the holder ends when its input does
        if (pid_ > 0) finish(pid_);
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    bool held() const { return held_; }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    bool held_ = false;
};

// Every path under dir, relative to it.
std::set<std::string> tree(const fs::path& dir)
{
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        names.insert(fs::relative(entry.path(), dir).string());
    }
    return names;
}

// The scratch directory as the Windows build sees it, on wine's drive Z:.
std::string z_path(const Scratch& scratch) { return "Z:" + scratch.dir().string(); }

class Win32 : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!windows()) GTEST_SKIP() << "needs the Windows build and a runner such as wine";
        write_file(scratch / "in.wbmp", input);
    }
    void expect_refused_input(const Result& result, const std::string& name)
    {
        blackbox::expect_refused_input(result, name);
        EXPECT_FALSE(fs::exists(scratch / "out.scrn"));
    }
    void expect_refused_output(const Result& result, const std::string& name)
    {
        blackbox::expect_refused_output(result, name);
        EXPECT_EQ(read_file(scratch / "in.wbmp"), input) << "the input changed";
    }
    void expect_converted(const Result& result, const fs::path& output)
    {
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, done);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(read_file(output), tail(input));
    }

    Scratch scratch;
    const Bytes input = wbmp(24, 9);
};

TEST_F(Win32, InputHeldByAnotherProgram)
{
    const Holder holder(scratch, "in.wbmp");
    ASSERT_TRUE(holder.held());
    expect_refused_input(scratch.run({"in.wbmp", "out.scrn"}), "in.wbmp");
}

TEST_F(Win32, OutputHeldByAnotherProgram)
{
    const Bytes old = {1, 2, 3};
    write_file(scratch / "held.scrn", old);
    const Holder holder(scratch, "held.scrn");
    ASSERT_TRUE(holder.held());
    expect_refused_output(scratch.run({"in.wbmp", "held.scrn"}), "held.scrn");
    EXPECT_EQ(read_file(scratch / "held.scrn"), old);
}

TEST_F(Win32, OutputThatIsTheInputUnderAnotherSpelling)
{
    fs::create_directory(scratch / "adir");
    const std::string names[] = {
        "in.wbmp", ".\\in.wbmp", "./in.wbmp", "IN.WBMP", "adir\\..\\in.wbmp", z_path(scratch) + "/in.wbmp",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        expect_refused_output(scratch.run({"in.wbmp", name}), name);
    }
}

// Blanks inside names, both separators, drive and \\?\ forms. In the last,
// Windows takes the rest of the name literally, so it opens only because
// forward slashes reach the system as backslashes.
TEST_F(Win32, PathsInWindowsForms)
{
    fs::create_directories(scratch / "sub dir" / "two  blanks");
    write_file(scratch / "sub dir" / "in put.wbmp", input);
    const std::string z = z_path(scratch);
    struct Row {
        std::string in, out;
        fs::path written;
    };
    const Row rows[] = {
        {"sub dir\\in put.wbmp", "sub dir\\two  blanks\\out put.scrn", "sub dir/two  blanks/out put.scrn"},
        {"sub dir/in put.wbmp", "sub dir/two  blanks/o.scrn", "sub dir/two  blanks/o.scrn"},
        {z + "/sub dir/in put.wbmp", z + "\\sub dir\\a b.scrn", "sub dir/a b.scrn"},
        {"\\\\?\\" + z + "/in.wbmp", "\\\\?\\" + z + "/sub dir/q.scrn", "sub dir/q.scrn"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.in + " -> " + row.out);
        expect_converted(scratch.run({row.in, row.out}), scratch.dir() / row.written);
    }
    expect_refused_input(scratch.run({"sub dir\\no such.wbmp", "out.scrn"}), "sub dir\\no such.wbmp");
}

// A name takes at most MAX_PATH (260) UTF-16 units, as the ANSI file
// functions take it. A longer name is refused, never cut: nothing appears
// under a shorter name, though the directory that a cut name would land in
// exists.
TEST_F(Win32, PathsLongerThanMaxPath)
{
    const std::string dir(200, 'd');
    fs::create_directory(scratch / dir);
    const std::string long_input = dir + "/" + std::string(100, 'i') + ".wbmp";
    const std::string long_output = dir + "/" + std::string(100, 'o') + ".scrn";
    write_file(scratch / long_input, input);
    const std::set<std::string> before = tree(scratch.dir());

    expect_refused_input(scratch.run({long_input, "out.scrn"}), long_input);
    expect_refused_output(scratch.run({"in.wbmp", long_output}), long_output);
    EXPECT_EQ(tree(scratch.dir()), before);

    // Up to the limit the whole name is used, not its first 254 characters.
    for (const std::size_t length : {259, 260}) {
        const std::string near_limit = dir + "/" + std::string(length - 206, 'n') + ".scrn";
        ASSERT_EQ(near_limit.size(), length);
        expect_converted(scratch.run({"in.wbmp", near_limit}), scratch / near_limit);
    }

    // A character beyond U+FFFF takes two units: 259 characters are 260
    // units and convert, 260 are 261 and are refused.
    scratch.prefix = {"env", "LC_ALL=C.UTF-8"};
    const std::string face = "\U0001F600";
    const std::string fits = dir + "/" + face + std::string(52, 'f') + ".scrn";
    expect_converted(scratch.run({"in.wbmp", fits}), scratch / fits);
    const std::set<std::string> with_fits = tree(scratch.dir());
    const Result over = scratch.run({"in.wbmp", dir + "/" + face + std::string(53, 'f') + ".scrn"});
    EXPECT_EQ(over.status, 4);
    EXPECT_EQ(tree(scratch.dir()), with_fits);
}

// Sizes are 64-bit: inputs of 2 GiB and more pass the length check (sparse
// files; the output, a directory, is then refused, so nothing is copied).
// 4 GiB - 1 is a length whose low word is what SetFilePointer also returns
// for a failure.
TEST_F(Win32, InputsOfTwoGigabytesAndMore)
{
    fs::create_directory(scratch / "adir");
    for (const std::uintmax_t length : {0x8000'0002ull, 0xFFFF'FFFFull, 0x1'0000'0002ull}) {
        SCOPED_TRACE(length);
        std::error_code error;
        fs::resize_file(scratch / "in.wbmp", length, error);
        if (error) GTEST_SKIP() << "cannot make a sparse file of " << length << " bytes: " << error.message();
        const Result result = scratch.run({"in.wbmp", "adir"});
        EXPECT_EQ(result.status, 4);
        EXPECT_EQ(result.out, "Can't write to output file: adir\r\n");
        EXPECT_EQ(result.err, "");
    }
}

// Devices: NUL is a character device, left open at the end; a full device
// fails the copy's write.
TEST_F(Win32, Devices)
{
    const Result to_nul = scratch.run({"in.wbmp", "NUL"});
    EXPECT_EQ(to_nul.status, 0);
    EXPECT_EQ(to_nul.out, done);
    EXPECT_EQ(tree(scratch.dir()), std::set<std::string>{"in.wbmp"});
    const Result too_short = scratch.run({"NUL", "out.scrn"});
    EXPECT_EQ(too_short.status, 3);
    EXPECT_EQ(too_short.out, "Input file is too short!\r\n");

    const Result full = scratch.run({"in.wbmp", "/dev/full"});
    EXPECT_EQ(full.status, 112);
    EXPECT_EQ(full.out, report(112, imgstrip::at_width_write));
    EXPECT_EQ(full.err, "");
}

// Names outside the ANSI code page reach the file system whole; a message
// shows the argument as the code page spells it, as a program of the ANSI
// functions shows it: under wine's default code page (1252) a character it
// cannot spell is "?", and one it can is its byte there. Wine reads its
// arguments and the file names in the locale's character set: UTF-8 here.
TEST_F(Win32, NamesOutsideTheCodePage)
{
    scratch.prefix = {"env", "LC_ALL=C.UTF-8"};
    write_file(scratch / "\u65E5\u672C.wbmp", input);
    expect_converted(scratch.run({"\u65E5\u672C.wbmp", "\u65E5\u672C.scrn"}), scratch / "\u65E5\u672C.scrn");
    expect_converted(scratch.run({"\u65E5\u672C.wbmp", "caf\u00E9 \u0100.scrn"}), scratch / "caf\u00E9 \u0100.scrn");
    // The code page would spell the ideographic space as a blank and the
    // full-width quote as ", which would split the argument or open another
    // name; only the characters themselves count.
    const std::string look_alike = "\uFF41\u3000\uFF02b.scrn";
    expect_converted(scratch.run({"\u65E5\u672C.wbmp", look_alike}), scratch / look_alike);

    // the arguments, the status, the message line
    const struct {
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        {{"\u7121\u3044.wbmp", "out.scrn"}, 2, "Can't open input file: ??.wbmp\r\n"},
        {{"caf\u00E9.wbmp", "out.scrn"}, 2, "Can't open input file: caf\xE9.wbmp\r\n"},
        {{"\u65E5\u672C.wbmp", "\u7121/\u65E5.scrn"}, 4, "Can't write to output file: ?/?.scrn\r\n"},
        {{"\u65E5\u672C.wbmp", "\u65E5\u672C.wbmp"}, 4, "Can't write to output file: ??.wbmp\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const Result result = scratch.run(c.args);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, c.message);
        EXPECT_EQ(result.err, "");
    }
    EXPECT_EQ(read_file(scratch / "\u65E5\u672C.wbmp"), input);
}

// An existing hidden or system file is refused as the output, as a create
// with normal attributes refuses it, and keeps its bytes; once the attribute
// is gone it converts. The attributes are set by the runner's attrib.
TEST_F(Win32, HiddenOrSystemOutput)
{
    const auto attrib = [&](const std::string& change) {
        return finish(start(scratch.dir(), with_runner({"attrib", change, "old.scrn"}), -1, -1, -1));
    };
    const Bytes old = {'o', 'l', 'd'};
    for (const std::string attribute : {"h", "s"}) {
        SCOPED_TRACE(attribute);
        write_file(scratch / "old.scrn", old);
        ASSERT_EQ(attrib("+" + attribute), 0) << "the runner's attrib failed";
        expect_refused_output(scratch.run({"in.wbmp", "old.scrn"}), "old.scrn");
        EXPECT_EQ(read_file(scratch / "old.scrn"), old);
        ASSERT_EQ(attrib("-" + attribute), 0);
        expect_converted(scratch.run({"in.wbmp", "old.scrn"}), scratch / "old.scrn");
    }
}

// An ext4 file system of its own in a file, mounted on a directory of the
// scratch directory through a loop device, while the object lives.
devices::Mount ext4(const Scratch& scratch, const std::string& name)
{
    const fs::path image = scratch.root() / (name + ".img");
    write_file(image, Bytes(8 << 20, 0));
    return devices::Mount("mkfs.ext4 -q -F " + image.string() + " && mount -o loop " + image.string() + " " +
                              (scratch / name).string(),
                          scratch / name);
}

ino_t inode(const fs::path& path)
{
    struct stat st = {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Two file systems, each with a file of the same inode number: standard
// output redirected to the one in m1, the file in m2 as the output, then as
// the input. Wine knows the volume of neither, so only what else it knows
// of the two files tells them apart. Needs root, losetup and mkfs.ext4.
TEST_F(Win32, TwoFileSystemsOneInodeNumber)
{
    if (geteuid() != 0 || !on_path("losetup") || !on_path("mkfs.ext4") || !on_path("mount"))
        GTEST_SKIP() << "needs root, losetup, mkfs.ext4 and mount";
    const devices::Mount m1 = ext4(scratch, "m1");
    const devices::Mount m2 = ext4(scratch, "m2");
    if (!m1.mounted() || !m2.mounted()) GTEST_SKIP() << "could not mount two ext4 file systems on loop devices here";
    // The files made first on each file system get the same inode
    // numbers, in the order they are made.
    write_file(scratch / "m1" / "log.txt", {});
    write_file(scratch / "m1" / "second.txt", {});
    write_file(scratch / "m2" / "out.scrn", {'o', 'l', 'd'});
    write_file(scratch / "m2" / "in.wbmp", input);
    ASSERT_EQ(inode(scratch / "m1" / "log.txt"), inode(scratch / "m2" / "out.scrn"));
    ASSERT_EQ(inode(scratch / "m1" / "second.txt"), inode(scratch / "m2" / "in.wbmp"));

    // standard output, the arguments, the file written
    const struct {
        std::string log;
        std::vector<std::string> args;
        std::string written;
    } cases[] = {
        {"m1/log.txt", {"m2/in.wbmp", "m2/out.scrn"}, "m2/out.scrn"},
        {"m1/second.txt", {"m2/in.wbmp", "new.scrn"}, "new.scrn"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " > " + c.log);
        const Result result = scratch.run(c.args, Stdout::output_file, c.log);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(read_text(scratch / c.log), done);
        EXPECT_EQ(read_file(scratch / c.written), tail(input));
    }
}

// Read-only files cannot be opened for writing. Wine lets root open them all
// the same, so as root the case runs as an unprivileged user.
class ReadOnly : public Win32 {
protected:
    void SetUp() override
    {
        Win32::SetUp();
        if (IsSkipped()) return;
        user.emplace(scratch);
        if (!user->skipped().empty()) GTEST_SKIP() << user->skipped();
    }
    void make_read_only(const fs::path& path)
    {
        user->give_away(path);
        fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    }

    std::optional<Unprivileged> user;
};

TEST_F(ReadOnly, InputAndOutput)
{
    const Bytes old = {'o', 'l', 'd'};
    write_file(scratch / "old.scrn", old);
    make_read_only(scratch / "old.scrn");
    const Result output = scratch.run({"in.wbmp", "old.scrn"});
    expect_refused_output(output, "old.scrn");
    EXPECT_EQ(read_file(scratch / "old.scrn"), old);

    make_read_only(scratch / "in.wbmp");
    expect_refused_input(scratch.run({"in.wbmp", "out.scrn"}), "in.wbmp");
}

}  // namespace
