// SPDX-License-Identifier: MIT
// Support for the black-box tests: the built program run as a user runs it,
// in a scratch directory per case, with its exit status, standard output
// and standard error captured.
//
//   blackbox_tests --program PATH [--runner CMD]...
//
// With a runner the same cases run against a Windows build (under wine) or a
// Linux build for another machine (under qemu-user); cases that only the
// native platform can provoke are skipped there.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "expected.h"
#include "file_bytes.h"

namespace blackbox {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

extern std::string g_program;           // absolute path of the program under test
extern std::vector<std::string> g_runner;  // words put before it, such as "wine"

// No runner: the program is a build for this machine, run as it is.
inline bool native() { return g_runner.empty(); }
// A Windows build (imgstrip.exe), run by a runner such as wine.
inline bool windows() { return g_program.ends_with(".exe"); }
// A Linux build for another machine, run by an emulator such as
// qemu-aarch64-static: cases that need what qemu-user cannot give it are
// skipped, with the reason.
inline bool emulated() { return !native() && !windows(); }

using file_bytes::read_file;
using file_bytes::read_text;
using file_bytes::write_file;

// The messages, the report and the fixtures every case compares against.
using namespace expected;

// Starts words (a program and its arguments, looked up on PATH) in dir with
// the given standard descriptors (-1: /dev/null) and no other descriptor
// inherited. With a time limit in seconds (0: none), the process is ended by
// SIGALRM when it passes.
pid_t start(const fs::path& dir, std::vector<std::string> words, int in, int out, int err, unsigned timeout = 0);

// Whether an executable of that name is on PATH.
bool on_path(const std::string& name);

// Waits up to two minutes for pid to end, then kills it; its exit status,
// or 1000 + the signal that ended it.
int finish(pid_t pid);

// Where the program's standard output goes.
// output_file and appended_file name a file of the scratch directory, as
// `> name` and `>> name` would; descriptor is Scratch::stdout_descriptor,
// which the caller opened and closes.
enum class Stdout { file, dev_full, closed, broken_pipe, output_file, appended_file, descriptor };

struct Result {
    int status = -1;  // exit status, or 1000 + signal number
    std::string out;  // standard output (captured with Stdout::file only)
    std::string err;
};

// A refusal of the input (status 2) or of the output (status 4): its one
// message line naming the argument, and nothing on standard error.
void expect_refused_input(const Result& result, const std::string& name);
void expect_refused_output(const Result& result, const std::string& name);

// A scratch directory for one case; the program runs inside it, with
// standard input from /dev/null.
class Scratch {
public:
    Scratch();
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    fs::path dir() const { return root_ / "work"; }
    fs::path operator/(const std::string& name) const { return dir() / name; }

    // Runs the program with args; with Stdout::output_file, standard output
    // is the file output_name in the directory.
    Result run(const std::vector<std::string>& args, Stdout how = Stdout::file,
               const std::string& output_name = "") const;

    // Options for run(): words put before the runner and the program (such
    // as setpriv and its options); the program to run instead of g_program;
    // a time limit in seconds (0: none), after which the program is ended by
    // SIGALRM and the status is 1000 + SIGALRM.
    std::vector<std::string> prefix;
    std::string program;
    unsigned timeout = 0;
    int stdout_descriptor = -1;

    // The directory that holds dir(), the captured streams and nothing else.
    fs::path root() const { return root_; }

private:
    fs::path root_;
};

// Makes a scratch directory's runs those of an unprivileged user (nobody),
// so that permissions count even when the tests run as root: then a copy of
// the program that user can reach runs through setpriv, and with a runner
// (wine) in a home and a wine prefix of that user's own. skipped() tells why
// this cannot be arranged here.
class Unprivileged {
public:
    explicit Unprivileged(Scratch& scratch);
    ~Unprivileged();
    Unprivileged(const Unprivileged&) = delete;
    Unprivileged& operator=(const Unprivileged&) = delete;

    const std::string& skipped() const { return skipped_; }
    // Hands path to the user, as the files of the scratch directory are.
    void give_away(const fs::path& path) const;

private:
    Scratch& scratch_;
    std::string skipped_;
    bool as_root_ = false;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

}  // namespace blackbox
