/*
 * Starts real child processes through run and spawn and checks what comes back: output and exit
 * status, the stage at which a failed run stopped, and the signal that ended a child. The file
 * check at the end needs no child of its own. The tests rely on sh with the usual tools and on a
 * mounted /proc.
 */
#include "common/process.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "tests/support/files.hpp"

namespace corvale::process {
namespace {

TEST(Run, CapturesOutputStatusAndInput) {
    std::vector<std::string> args{"-c", "cat; echo oops >&2; exit 3"};
    auto r = run("sh", args, {.input = std::string_view("hello")});
    ASSERT_TRUE(r);
    // cat returns only at end of input, so run has to close the child's stdin after the five
    // bytes. Exit code 3 still counts as a completed run, reported in status and not as an error.
    EXPECT_EQ(r->out, "hello");
    EXPECT_EQ(r->err, "oops\n");
    EXPECT_TRUE(r->status.exited);
    EXPECT_EQ(r->status.code, 3);
}

TEST(Run, MissingProgramIsStartError) {
    auto r = run("corvale-no-such-program", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().stage, RunStage::Start);
    EXPECT_THAT(r.error().message, ::testing::HasSubstr("No such file or directory"));
}

TEST(Run, ToolThatIgnoresInputGivesWriteErrorNotSignal) {
    // One mebibyte exceeds the 64 KiB a Linux pipe holds by default, so the write cannot complete
    // before sh exits. An unhandled SIGPIPE would kill the test program itself.
    std::string big(1 << 20, 'x');
    std::vector<std::string> args{"-c", "exit 0"};
    auto r = run("sh", args, {.input = std::string_view(big)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().stage, RunStage::Write);
}

TEST(Run, NoDescriptorLeaksIntoChild) {
    // Deliberately without O_CLOEXEC, at a number the listing itself will not use.
    int fd = ::dup2(::open("/dev/null", O_RDONLY), 57);
    ASSERT_EQ(fd, 57);
    std::vector<std::string> args{"-c", "ls /proc/self/fd"};
    auto r = run("sh", args);
    ::close(fd);
    ASSERT_TRUE(r);
    EXPECT_THAT(r->out, ::testing::Not(::testing::HasSubstr(std::to_string(fd) + "\n"))) << r->out;
}

TEST(Spawn, FileStreamsAndSignals) {
    test_support::TempDir dir;
    std::string log = dir.path + "/out.log";
    std::vector<std::string> args{"-c", "echo started; exec sleep 30"};
    auto child = spawn("sh", args, Stdio::null(), Stdio::file(log, O_WRONLY | O_CREAT | O_TRUNC),
                       Stdio::null());
    ASSERT_TRUE(child) << child.error();
    auto running = child->try_wait();
    ASSERT_TRUE(running);
    // The shell was asked to exec sleep, so the signal and the wait concern one and the same
    // process.
    child->send_signal(SIGKILL);
    auto st = child->wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->signal, SIGKILL);
    EXPECT_TRUE(child->reaped());
}

TEST(Files, RegularFileCheckDoesNotFollowLinks) {
    test_support::TempDir dir;
    std::string file = dir.path + "/f", link = dir.path + "/l";
    ASSERT_EQ(std::system(("touch " + file + " && ln -s " + file + " " + link).c_str()), 0);
    EXPECT_TRUE(is_regular_file_no_follow(file));
    // The link leads to a regular file, so a check that followed it would return true.
    EXPECT_FALSE(is_regular_file_no_follow(link));
    EXPECT_FALSE(is_regular_file_no_follow(dir.path));
}

}  // namespace
}  // namespace corvale::process
