// SPDX-License-Identifier: MIT
#include "blackbox.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

namespace blackbox {

// Absolute path of the program under test, set by --program; g_runner holds one word per --runner,
// put before the program on every command line.
std::string g_program;
std::vector<std::string> g_runner;

// Forks and returns the child's pid without waiting. The child moves to dir, gets in, out and err
// as descriptors 0 to 2 (a negative one becomes /dev/null; out -2 leaves 1 closed), then execs
// words. It exits 126 if the directory change fails and 127 if exec fails.
pid_t start(const fs::path& dir, std::vector<std::string> words, int in, int out, int err, unsigned timeout)
{
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Restores the default action, so a write to a reader-less pipe kills the program unless
        // it changes that itself.
        signal(SIGPIPE, SIG_DFL);
        if (chdir(dir.c_str()) != 0) _exit(126);
        const int null = open("/dev/null", O_RDWR);
        // out == -2: standard output closed.
        dup2(in >= 0 ? in : null, 0);
        if (out == -2) close(1);
        else dup2(out >= 0 ? out : null, 1);
        dup2(err >= 0 ? err : null, 2);
        // Only the three standard descriptors reach the program; anything else the test process
        // held open is closed.
        for (int fd = 3; fd < 64; ++fd) close(fd);
        // A nonzero timeout ends a hung program by SIGALRM, which run() reports as 1000 plus the
        // signal.
        if (timeout != 0) alarm(timeout);  // kept across exec
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Polls every 100 ms, 1200 times (about two minutes), then kills the child. Exit statuses stay
// 0..255 and a signal gives 1000 plus its number, so the two never collide.
int finish(pid_t pid)
{
    int status = 0;
    for (int i = 0; i < 1200; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return 1000 + SIGKILL;
}

Scratch::Scratch()
{
    root_ = file_bytes::scratch_directory("imgstrip-");
    fs::create_directory(root_ / "work");
}

Scratch::~Scratch()
{
    std::error_code ignored;
    // A test may take away the work directory's permissions; they are restored so remove_all can
    // enter it.
    fs::permissions(root_ / "work", fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(root_, ignored);
}

Result Scratch::run(const std::vector<std::string>& args, Stdout how, const std::string& output_name) const
{
    // A named output is made in dir() under output_name; any other file output goes to
    // root/stdout, which is read back only for Stdout::file.
    const bool named = how == Stdout::output_file || how == Stdout::appended_file;
    const fs::path out_path = named ? dir() / output_name : root_ / "stdout";
    const fs::path err_path = root_ / "stderr";
    int pipe_fds[2] = {-1, -1};
    if (how == Stdout::broken_pipe) {
        EXPECT_EQ(pipe(pipe_fds), 0);
        close(pipe_fds[0]);  // the reader is gone before the first write
    }
    // The order is prefix (setpriv and env when run as nobody), the runners, the program, then
    // args.
    std::vector<std::string> words = prefix;
    words.insert(words.end(), g_runner.begin(), g_runner.end());
    words.push_back(program.empty() ? g_program : program);
    words.insert(words.end(), args.begin(), args.end());

    int out = -1;
    switch (how) {
    case Stdout::file:
    case Stdout::output_file: out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); break;
    // No O_CREAT: the test must have made the file beforehand.
    case Stdout::appended_file: out = open(out_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC); break;
    case Stdout::dev_full: out = open("/dev/full", O_WRONLY | O_CLOEXEC); break;
    case Stdout::closed: out = -2; break;
    case Stdout::broken_pipe: out = pipe_fds[1]; break;
    case Stdout::descriptor: out = dup(stdout_descriptor); break;
    }
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t pid = start(dir(), words, -1, out, err, timeout);
    // The parent drops its copies at once, so only the child holds the output and the pipe's write
    // end.
    if (out >= 0) close(out);
    close(err);
    int status = 0;
    // No limit here: a hang is ended by the alarm set in start().
    waitpid(pid, &status, 0);
    Result result;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    if (how == Stdout::file) result.out = read_text(out_path);
    result.err = read_text(err_path);
    return result;
}

void expect_refused_input(const Result& result, const std::string& name)
{
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "Can't open input file: " + name + "\r\n");
    EXPECT_EQ(result.err, "");
}

void expect_refused_output(const Result& result, const std::string& name)
{
    EXPECT_EQ(result.status, 4);
    EXPECT_EQ(result.out, "Can't write to output file: " + name + "\r\n");
    EXPECT_EQ(result.err, "");
}

bool on_path(const std::string& name)
{
    const char* path = std::getenv("PATH");
    const std::string dirs = path != nullptr ? path : "";
    // Checks each PATH entry, including an empty one after a trailing colon. For "a:b" it tries
    // a/name, then b/name.
    for (std::size_t begin = 0, end; begin <= dirs.size(); begin = end + 1) {
        end = dirs.find(':', begin);
        if (end == std::string::npos) end = dirs.size();
        if (access((dirs.substr(begin, end - begin) + "/" + name).c_str(), X_OK) == 0) return true;
    }
    return false;
}

Unprivileged::Unprivileged(Scratch& scratch) : scratch_(scratch)
{
    const fs::path top = scratch.root();
    // Without root, the tests that need refusals only make sense if a read-only file really
    // refuses a write open; skipped_ records when it does not.
    if (geteuid() != 0) {
        // A probe: a file without write permission must refuse to be opened for writing.
        const fs::path probe = top / "probe";
        write_file(probe, {});
        fs::permissions(probe, fs::perms::owner_read);
        const int fd = open(probe.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            close(fd);
            skipped_ = "permissions are not enforced for this user";
        }
        return;
    }
    // As root, the program runs as nobody through setpriv, from a copy in a home that nobody owns.
    if (!on_path("setpriv")) {
        skipped_ = "running as root and setpriv is missing";
        return;
    }
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) {
        skipped_ = "running as root and there is no user nobody";
        return;
    }
    as_root_ = true;
    uid_ = nobody->pw_uid;
    gid_ = nobody->pw_gid;

    const fs::path home = top / "home";
    // Lets nobody pass through the scratch root to reach home and the work directory.
    fs::permissions(top, fs::perms::others_exec, fs::perm_options::add);
    fs::create_directory(home);
    const fs::path program = home / fs::path(g_program).filename();
    fs::copy_file(g_program, program);
    fs::permissions(program, fs::perms::all & ~fs::perms::group_write & ~fs::perms::others_write);
    give_away(home);
    give_away(program);
    give_away(scratch.dir());
    for (const auto& entry : fs::directory_iterator(scratch.dir())) give_away(entry.path());
    scratch.program = program.string();
    scratch.prefix = {"setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
                      "--clear-groups", "env", "HOME=" + home.string()};
    if (windows()) {
        scratch.prefix.push_back("WINEPREFIX=" + (home / "prefix").string());
        std::vector<std::string> boot = scratch.prefix;
        boot.insert(boot.end(), {"wineboot", "-i"});
        // Makes the wine prefix for nobody in advance; a failure skips the tests instead of
        // failing each one.
        if (finish(start(home, boot, -1, -1, -1)) != 0) skipped_ = "wineboot failed for user nobody";
    }
}

Unprivileged::~Unprivileged()
{
    // Stops the wine server started for nobody's prefix, which would otherwise outlive the tests.
    if (!as_root_ || !windows()) return;
    std::vector<std::string> stop = scratch_.prefix;
    stop.insert(stop.end(), {"wineserver", "-k"});
    (void)finish(start(scratch_.dir(), stop, -1, -1, -1));
}

void Unprivileged::give_away(const fs::path& path) const
{
    if (as_root_) {
        EXPECT_EQ(chown(path.c_str(), uid_, gid_), 0) << path;
    }
}

}  // namespace blackbox

using namespace blackbox;

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Runs after InitGoogleTest has taken its own flags out. The i + 1 < argc bound ignores a flag
    // given last without a value.
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--program") g_program = fs::absolute(argv[++i]).string();
        else if (flag == "--runner") g_runner.push_back(argv[++i]);
    }
    // Listing the tests needs no program.
    if (g_program.empty() && !::testing::GTEST_FLAG(list_tests)) {
        fprintf(stderr, "usage: blackbox_tests --program PATH [--runner CMD]...\n");
        return 2;
    }
    return RUN_ALL_TESTS();
}
