/*
 * Tests the handling of the VPN helper programs: reading PID files, finding programs, recognising
 * a process and starting and stopping children. Real processes stand in for the helpers, either
 * shell scripts or copies of system programs under another name, while FakeTools records the
 * `kill` commands that are run. The tests then compare that record, the files left on disk and
 * whether the PID still exists. The central rule is that a PID file alone is no proof: a process
 * is signalled only if it is the expected program, but the file goes away either way.
 */
#include "service/src/tunnels/child_processes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "common/process.hpp"
#include "service/tests/fake_tools.hpp"

namespace corvale::service {
namespace {

using namespace testing::shorthand;

// White space around the number and a single plus sign are accepted; a minus, a second number or a
// second sign is not. 4294967295 is the largest 32-bit value, so one more must be refused and not
// wrap to 0.
TEST(PidFiles, ParseTable) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> pid;
    } cases[] = {{"4242", 4242u},
                 {"4242\n", 4242u},
                 {" +4242 ", 4242u},
                 {"-1", std::nullopt},
                 {"abc", std::nullopt},
                 {"", std::nullopt},
                 {"4294967295", 4294967295u},
                 {"4294967296", std::nullopt},
                 {"42 42", std::nullopt},
                 {"++1", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(parse_pid(c.text), c.pid) << c.text;

    TempDir dir;
    // A byte that is not valid UTF-8 makes the whole file unreadable. The literal is split because
    // "\xff12" would be taken as one long hex escape.
    testing::write_file(dir.path + "/bad",
                        "\xff"
                        "12");
    EXPECT_FALSE(read_pid_file(dir.path + "/bad").readable);
    EXPECT_FALSE(read_pid_file(dir.path + "/missing").readable);
    testing::write_file(dir.path + "/empty", "");
    // An empty file could be read but holds no PID, which callers can tell apart from a missing
    // file.
    auto empty = read_pid_file(dir.path + "/empty");
    EXPECT_TRUE(empty.readable);
    EXPECT_FALSE(empty.pid);
}

// A final line feed does not start another line, so "a\nb\nc\n" cut to 2 gives b and c. Carriage
// returns are dropped, and an empty line counts: the last two lines of "a\n\nb\n" are the empty
// one and b.
TEST(TailLines, Table) {
    EXPECT_EQ(tail_lines("a\nb\nc\n", 2), "b\nc");
    EXPECT_EQ(tail_lines("a\r\nb\r\nc", 2), "b\nc");
    EXPECT_EQ(tail_lines("a\nb", 5), "a\nb");
    EXPECT_EQ(tail_lines("", 3), "");
    EXPECT_EQ(tail_lines("a\n\nb\n", 2), "\nb");
}

TEST(ProgramLookup, OrderAndSymlinks) {
    TempDir dir;
    for (const char* d : {"/exe", "/lib", "/opt"}) fs::create_directories(dir.path + d);
    testing::write_file(dir.path + "/opt/xray", "");
    fs::create_symlink(dir.path + "/opt/xray", dir.path + "/lib/xray");
    // The directories are searched in this order. At first only /lib and /opt have an entry, and
    // the one in /lib is a link, so /opt wins; a regular file in /exe then beats both.
    std::vector<std::string> dirs{dir.path + "/exe", dir.path + "/lib", dir.path + "/opt"};
    // A symbolic link never qualifies, even to a real file; the search goes on.
    EXPECT_EQ(find_program_in("xray", dirs), dir.path + "/opt/xray");
    testing::write_file(dir.path + "/exe/xray", "");
    EXPECT_EQ(find_program_in("xray", dirs), dir.path + "/exe/xray");
    EXPECT_EQ(find_program_in("sing-box", dirs), std::nullopt);
    fs::create_directories(dir.path + "/exe/sing-box");  // a directory is not a program
    EXPECT_EQ(find_program_in("sing-box", dirs), std::nullopt);
}

// A copy of sleep under the given name, running until killed.
struct NamedSleeper {
    // With a config path, a shell that keeps that path among its arguments while it waits.
    NamedSleeper(const TempDir& dir, const std::string& name, const std::string& config = "") {
        // The kernel names a process after the file it runs, so a copy called "openvpn" looks like
        // openvpn.
        std::string bin = dir.path + "/" + name;
        fs::copy_file(config.empty() ? "/bin/sleep" : "/bin/sh", bin,
                      fs::copy_options::overwrite_existing);
        std::vector<std::string> args{"60"};
        // "sh" fills $0 and the path becomes $1, so it stays visible in the command line. The ":"
        // after sleep keeps the shell from replacing itself with sleep, which would lose those
        // arguments.
        if (!config.empty()) args = {"-c", "sleep 60; :", "sh", config};
        child = *process::spawn(bin, args, process::Stdio::null(), process::Stdio::null(),
                                process::Stdio::null());
        // Right after exec the kernel may not show the new arguments yet.
        for (int i = 0;
             i < 200 &&
             testing::read_file("/proc/" + std::to_string(child.pid()) + "/cmdline").empty();
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Waits after the kill so that no zombie outlives the test; the signal does no harm if the
    // process has already ended.
    ~NamedSleeper() {
        child.send_signal(SIGKILL);
        (void)child.wait();
    }
    bool alive() {
        auto r = child.try_wait();
        return r && !*r;
    }
    std::uint32_t pid() const { return static_cast<std::uint32_t>(child.pid()); }
    process::Child child;
};

// Either sign is enough: "openvpn" matches by name although its config path does not, and
// "plain-sh" passes as xray only through the exact config path among its arguments. 0 and
// 4294967295, which is -1 as a signed PID, name no single process and must never match.
TEST(ProcessIdentity, NameOrConfigArgument) {
    TempDir dir;
    NamedSleeper openvpn(dir, "openvpn");
    NamedSleeper other(dir, "plain-sh", "/var/lib/corvale/xray/xray-config.json");
    EXPECT_TRUE(process_runs_program(openvpn.pid(), "openvpn", "/nowhere"));
    EXPECT_FALSE(process_runs_program(openvpn.pid(), "xray", "/nowhere"));
    EXPECT_TRUE(
        process_runs_program(other.pid(), "xray", "/var/lib/corvale/xray/xray-config.json"));
    EXPECT_FALSE(process_runs_program(other.pid(), "xray", "/var/lib/corvale/xray/other.json"));
    EXPECT_FALSE(process_runs_program(0, "openvpn", ""));
    EXPECT_FALSE(process_runs_program(4294967295u, "openvpn", ""));
}

// Gives each test its own directory, paths and fake tools. The order of the members matters:
// `paths` is built from `dir`, so `dir` has to be declared before it.
class Children : public ::testing::Test {
  protected:
    TempDir dir;
    FakeTools tools;
    ServicePaths paths = [this] {
        auto p = testing::paths_in(dir);
        fs::create_directories(p.xray_dir());
        fs::create_directories(p.openvpn_dir());
        return p;
    }();
    ServiceTimings timings = [] {
        auto t = testing::quick_timings();
        // Long enough to be measured; the bounds in the SIGTERM test are chosen around this value.
        t.singbox_term_grace = std::chrono::milliseconds(1000);
        return t;
    }();

    // The file needs the execute permission, as it is started directly and its first line names
    // the shell.
    std::string script(const std::string& name, const std::string& body) {
        std::string path = dir.path + "/" + name;
        testing::write_file(path, "#!/bin/sh\n" + body);
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
};

TEST_F(Children, XrayStartWritesLogAndPidThenStopRemovesFiles) {
    ChildProcesses children(paths, timings);
    testing::write_file(paths.xray_config(), "{}");
    // exec lets sleep take over the script's PID, so killing that PID leaves no sleep behind.
    auto prog = script("xray", "echo out; echo err >&2; exec sleep 60\n");
    // First run: no log yet, and both streams must still land in it.
    auto first = children.start_xray(prog);
    ASSERT_TRUE(first) << first.error();
    // "out\n" and "err\n" make 8 bytes. Waits for them up to 100 times 10 ms, since start_xray can
    // return before the script has written.
    for (int i = 0; i < 100 && testing::read_file(paths.xray_log()).size() < 8; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(testing::read_file(paths.xray_log()), "out\nerr\n");
    testing::run_sync(children.stop_xray());
    // stop_xray removed the config, so the second run needs a new one.
    testing::write_file(paths.xray_config(), "{}");
    // Also 8 bytes long: if the start did not empty the log, the wait below would end at once and
    // the old text would be found.
    testing::write_file(paths.xray_log(), "old run\n");
    auto pid = children.start_xray(prog);
    ASSERT_TRUE(pid) << pid.error();
    EXPECT_EQ(testing::read_file(paths.xray_pid()), std::to_string(*pid));
    ASSERT_TRUE(children.xray_child());
    for (int i = 0; i < 100 && testing::read_file(paths.xray_log()).size() < 8; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string log = testing::read_file(paths.xray_log());
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("old run")));
    EXPECT_THAT(log, ::testing::HasSubstr("out\n"));
    EXPECT_THAT(log, ::testing::HasSubstr("err\n"));

    testing::run_sync(children.stop_xray());
    EXPECT_FALSE(children.xray_child());
    // Signal 0 only asks whether the PID exists. A killed child nobody waited for would still
    // exist as a zombie, so -1 shows that it was reaped too.
    EXPECT_EQ(::kill(*pid, 0), -1);  // killed and reaped
    EXPECT_FALSE(fs::exists(paths.xray_pid()));
    EXPECT_FALSE(fs::exists(paths.xray_config()));
    EXPECT_TRUE(fs::exists(paths.xray_log()));  // kept until the next start
}

// Each start reports its own prefix followed by the reason, and a failed start must leave no PID
// file that a later cleanup could act on.
TEST_F(Children, StartFailureTexts) {
    ChildProcesses children(paths, timings);
    auto x = children.start_xray(dir.path + "/missing-xray");
    ASSERT_FALSE(x);
    EXPECT_TRUE(x.error().starts_with("Failed to start xray-core: No such file or directory"))
        << x.error();
    auto s = children.start_singbox(dir.path + "/missing");
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().starts_with("Failed to start sing-box: ")) << s.error();
    auto o = children.start_openvpn(dir.path + "/missing", {});
    ASSERT_FALSE(o);
    EXPECT_TRUE(o.error().starts_with("Failed to start OpenVPN: ")) << o.error();
    EXPECT_FALSE(fs::exists(paths.xray_pid()));
}

TEST_F(Children, SingboxIgnoringTermIsKilledAfterGrace) {
    ChildProcesses children(paths, timings);
    testing::write_file(paths.singbox_config(), "{}");
    // The script ignores SIGTERM and loops, so only SIGKILL can end it.
    auto prog = script("sing-box", "trap '' TERM\nwhile :; do sleep 0.05; done\n");
    auto pid = children.start_singbox(prog);
    ASSERT_TRUE(pid);
    EXPECT_TRUE(fs::exists(paths.singbox_log()));
    auto started = std::chrono::steady_clock::now();
    testing::run_sync(children.stop_singbox());
    auto took = std::chrono::steady_clock::now() - started;
    // The grace is 1000 ms. 900 leaves room for timing while still proving that the stop waited,
    // and 3000 proves that it did not wait for the process to leave by itself.
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::milliseconds(3000));
    EXPECT_EQ(::kill(*pid, 0), -1);
    EXPECT_THAT(tools.log(), ::testing::HasSubstr("kill -TERM " + std::to_string(*pid)));
    for (const auto& f : {paths.singbox_config(), paths.singbox_log(), paths.singbox_pid()})
        EXPECT_FALSE(fs::exists(f));
}

// Nothing was started through `children`, so it holds no handles and has only the PID files to go
// by, as after a daemon restart.
TEST_F(Children, StopWithoutHandleKillsOnlyTheRightProcessFromPidFile) {
    ChildProcesses children(paths, timings);
    NamedSleeper xray(dir, "xray");
    NamedSleeper stranger(dir, "stranger");
    testing::write_file(paths.xray_pid(), std::to_string(xray.pid()) + "\n");
    testing::write_file(paths.singbox_pid(), std::to_string(stranger.pid()));
    testing::run_sync(children.stop_singbox());  // also stops Xray-core
    std::string calls = tools.log();
    EXPECT_THAT(calls, ::testing::HasSubstr("kill -KILL " + std::to_string(xray.pid())));
    // The file named this PID, but the process is not sing-box, so no command may mention it. Its
    // PID file is removed all the same.
    EXPECT_THAT(calls, ::testing::Not(::testing::HasSubstr(std::to_string(stranger.pid()))));
    EXPECT_FALSE(fs::exists(paths.xray_pid()));
    EXPECT_FALSE(fs::exists(paths.singbox_pid()));
}

TEST_F(Children, StaleCleanupKillsOrphansAndRemovesPidFiles) {
    ChildProcesses children(paths, timings);
    NamedSleeper openvpn(dir, "openvpn");
    NamedSleeper stranger(dir, "stranger");
    testing::write_file(paths.openvpn_pid(), std::to_string(openvpn.pid()));
    testing::write_file(paths.xray_pid(), std::to_string(stranger.pid()));
    // Holds no number, so there is nothing to kill and the file is just removed.
    testing::write_file(paths.singbox_pid(), "garbage");
    for (auto program : {ChildProcesses::Program::OpenVpn, ChildProcesses::Program::Xray,
                         ChildProcesses::Program::SingBox})
        children.cleanup_stale_pid(program);
    std::string calls = tools.log();
    // Compares the whole record, so a second kill of any kind fails the test. Of the three files
    // only openvpn's names a process that runs the matching program.
    EXPECT_EQ(calls, "kill -KILL " + std::to_string(openvpn.pid()) + "\n");
    for (const auto& f : {paths.openvpn_pid(), paths.xray_pid(), paths.singbox_pid()})
        EXPECT_FALSE(fs::exists(f));
}

TEST_F(Children, OpenVpnStopRemovesItsFiles) {
    ChildProcesses children(paths, timings);
    // The contents do not matter, because the script never reads them; the test is about
    // stop_openvpn removing the password file along with the config and the PID file.
    for (const auto& f : {paths.openvpn_config(), paths.openvpn_password()})
        testing::write_file(f, "x");
    auto pid = children.start_openvpn(script("openvpn", "exec sleep 60\n"),
                                      {"--config", paths.openvpn_config()});
    ASSERT_TRUE(pid);
    EXPECT_TRUE(fs::exists(paths.openvpn_pid()));
    testing::run_sync(children.stop_openvpn());
    EXPECT_EQ(::kill(*pid, 0), -1);
    for (const auto& f : {paths.openvpn_config(), paths.openvpn_password(), paths.openvpn_pid()})
        EXPECT_FALSE(fs::exists(f));
}

}  // namespace
}  // namespace corvale::service
