/*
 * Exercises starting, stopping and cleaning up the external tunnel programs, with real child
 * processes made from sleep and shell scripts. Commands sent through the tools object are only
 * recorded, so a recorded kill ends nothing; the tests compare that record with what the kernel
 * says about the process. A program ends by one of two paths: through the child handle that start
 * left behind, or, without one, through the pid file, whose process must first prove to be the
 * right program. Either way the pid file has to be gone afterwards.
 */
#include "service/src/tunnels/supervised_program.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "common/process.hpp"
#include "service/src/tunnels/openvpn_tunnel.hpp"
#include "service/src/tunnels/proxy_tunnel.hpp"
#include "service/tests/fake_tools.hpp"

namespace corvale::service {
namespace {

using namespace testing::shorthand;

// Blanks around the number and a single plus sign are accepted. The range is that of an unsigned
// 32-bit number: 4294967295 still fits, and one more gives no value instead of wrapping to 0.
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
    // The literal is split because a hex escape swallows the hex digits after it: written as one,
    // the 1 and 2 would join the escape. The byte 0xff is not valid UTF-8, so the file counts as
    // unreadable even though digits follow.
    testing::write_file(dir.path + "/bad",
                        "\xff"
                        "12");
    EXPECT_FALSE(read_pid_file(dir.path + "/bad").readable);
    EXPECT_FALSE(read_pid_file(dir.path + "/missing").readable);
    testing::write_file(dir.path + "/empty", "");
    // An empty file is told apart from a missing one: it was read, but holds no pid.
    auto empty = read_pid_file(dir.path + "/empty");
    EXPECT_TRUE(empty.readable);
    EXPECT_FALSE(empty.pid);
}

// The newline at the end does not open another line, and a carriage return before a newline is
// dropped. Blank lines do count: the last two lines of the fifth case are an empty one and b,
// joined as a newline and b.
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
    std::vector<std::string> dirs{dir.path + "/exe", dir.path + "/lib", dir.path + "/opt"};
    // A symbolic link never qualifies, even to a real file; the search goes on.
    EXPECT_EQ(find_program_in("xray", dirs), dir.path + "/opt/xray");
    // With a regular file now in the first directory, the one in the third loses, so the order of
    // the list is the priority.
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
        // A copy is needed because the kernel names a process after the file it executes, and a
        // link would still lead the exe entry in /proc back to the original program.
        std::string bin = dir.path + "/" + name;
        fs::copy_file(config.empty() ? "/bin/sleep" : "/bin/sh", bin,
                      fs::copy_options::overwrite_existing);
        std::vector<std::string> args{"60"};
        // The colon after sleep keeps the shell from replacing itself with sleep, which would lose
        // the config path from the arguments. The word after the script becomes $0 and the config
        // $1; the script uses neither.
        if (!config.empty()) args = {"-c", "sleep 60; :", "sh", config};
        child = *process::spawn(bin, args, process::Stdio::null(), process::Stdio::null(),
                                process::Stdio::null());
        // Right after exec the kernel may not show the new arguments yet.
        testing::wait_for([this] {
            return !testing::read_file("/proc/" + std::to_string(child.pid()) + "/cmdline").empty();
        });
    }
    ~NamedSleeper() {
        // KILL cannot be ignored, so the wait below is sure to return, and it reaps the child so
        // that no zombie keeps the pid.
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

// Either proof is enough. The shell runs under the name plain-sh, yet passes as xray because the
// exact config path is among its arguments; with another config path the same process fails.
TEST(ProcessIdentity, NameOrConfigArgument) {
    TempDir dir;
    NamedSleeper openvpn(dir, "openvpn");
    NamedSleeper other(dir, "plain-sh", "/var/lib/corvale/xray/xray-config.json");
    EXPECT_TRUE(process_runs_program(openvpn.pid(), "openvpn", "/nowhere"));
    EXPECT_FALSE(process_runs_program(openvpn.pid(), "xray", "/nowhere"));
    EXPECT_TRUE(
        process_runs_program(other.pid(), "xray", "/var/lib/corvale/xray/xray-config.json"));
    EXPECT_FALSE(process_runs_program(other.pid(), "xray", "/var/lib/corvale/xray/other.json"));
    // These two must never match a process: to kill, 0 means the caller's own group, and
    // 4294967295 turns into -1 as a signed pid, which means every process it may signal.
    EXPECT_FALSE(process_runs_program(0, "openvpn", ""));
    EXPECT_FALSE(process_runs_program(4294967295u, "openvpn", ""));
}

// Gives each test its own directory, paths and call record. The specs come from the drivers' own
// functions, so the tests check the file names and messages the service really uses.
class Programs : public ::testing::Test {
  protected:
    TempDir dir;
    RecordingTools tools;
    // The initializer reads dir, so dir has to stay declared above it: members are initialized in
    // the order of their declaration.
    ServicePaths paths = [this] {
        auto p = testing::paths_in(dir);
        fs::create_directories(p.xray_dir());
        fs::create_directories(p.openvpn_dir());
        return p;
    }();

    std::string script(const std::string& name, const std::string& body) {
        std::string path = dir.path + "/" + name;
        testing::write_file(path, "#!/bin/sh\n" + body);
        // Without the execute bit the kernel would refuse to run the script, and start would fail
        // for the wrong reason.
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    // As the drivers set them up, sing-box with a shorter grace after TERM.
    ProgramSpec xray_spec() const { return service::xray_spec(paths); }
    ProgramSpec singbox_spec() const {
        TunnelTimings t;
        // The lower bound in IgnoringTermIsKilledAfterGrace rests on this value; change them
        // together.
        t.singbox_term_grace = std::chrono::milliseconds(1000);
        t.singbox_poll = std::chrono::milliseconds(20);
        return service::singbox_spec(paths, t);
    }
    ProgramSpec openvpn_spec() const { return service::openvpn_spec(paths); }
    // Puts each call on a line of its own, so comparing the result with one line also proves that
    // no other tool ran.
    std::string calls() const {
        std::string all;
        for (const auto& c : tools.calls) all += c + "\n";
        return all;
    }
};

TEST_F(Programs, LogTakesBothStreamsAndStopRemovesPidAndConfig) {
    SupervisedProgram xray(xray_spec(), tools);
    const std::vector<std::string> args{"run", "-c", paths.xray_config()};
    testing::write_file(paths.xray_config(), "{}");
    // The exec makes sleep take over the shell's pid, so the pid that start returns is the process
    // that has to be gone after stop.
    auto prog = script("xray", "echo out; echo err >&2; exec sleep 60\n");
    // First run: no log yet, and both streams must still land in it.
    auto first = xray.start(prog, args);
    ASSERT_TRUE(first) << first.error();
    // Eight bytes are both lines in full: four for out and its newline, four for err and its
    // newline.
    testing::wait_for([&] { return testing::read_file(paths.xray_log()).size() >= 8; });
    EXPECT_EQ(testing::read_file(paths.xray_log()), "out\nerr\n");
    testing::run_sync(xray.stop());
    // The first stop removed the config, so the second run needs a new one.
    testing::write_file(paths.xray_config(), "{}");
    testing::write_file(paths.xray_log(), "old run\n");
    auto pid = xray.start(prog, args);
    ASSERT_TRUE(pid) << pid.error();
    EXPECT_EQ(testing::read_file(paths.xray_pid()), std::to_string(*pid));
    ASSERT_TRUE(xray.child());
    // Waiting for the size would not do here: the old log's text is itself eight bytes long. Both
    // lines are looked for instead.
    testing::wait_for([&] {
        auto log = testing::read_file(paths.xray_log());
        return log.find("out\n") != std::string::npos && log.find("err\n") != std::string::npos;
    });
    std::string log = testing::read_file(paths.xray_log());
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("old run")));
    EXPECT_THAT(log, ::testing::HasSubstr("out\n"));
    EXPECT_THAT(log, ::testing::HasSubstr("err\n"));

    testing::run_sync(xray.stop());
    EXPECT_FALSE(xray.child());
    // Signal 0 only asks whether the pid exists. A zombie still does, so -1 shows that stop also
    // waited for the child.
    EXPECT_EQ(::kill(*pid, 0), -1);  // killed and reaped
    EXPECT_FALSE(fs::exists(paths.xray_pid()));
    EXPECT_FALSE(fs::exists(paths.xray_config()));
    EXPECT_TRUE(fs::exists(paths.xray_log()));  // kept until the next start
}

// A program that cannot be executed has to be reported by start itself, leaving neither a child
// nor a pid file that a later cleanup could act on.
TEST_F(Programs, StartFailureTexts) {
    struct Case {
        ProgramSpec spec;
        const char* prefix;
    } cases[] = {
        {xray_spec(), "Failed to start xray-core: No such file or directory"},
        {singbox_spec(), "Failed to start sing-box: "},
        {openvpn_spec(), "Failed to start OpenVPN: "},
    };
    for (auto& c : cases) {
        SupervisedProgram program(c.spec, tools);
        auto started = program.start(dir.path + "/missing", {});
        ASSERT_FALSE(started);
        EXPECT_TRUE(started.error().starts_with(c.prefix)) << started.error();
        EXPECT_FALSE(program.child());
        EXPECT_FALSE(fs::exists(c.spec.pid_path));
    }
}

TEST_F(Programs, IgnoringTermIsKilledAfterGrace) {
    SupervisedProgram singbox(singbox_spec(), tools);
    testing::write_file(paths.singbox_config(), "{}");
    // The short sleeps matter after the shell is killed: a sleep that outlives it ends within 50
    // ms.
    auto prog = script("sing-box", "trap '' TERM\nwhile :; do sleep 0.05; done\n");
    auto pid = singbox.start(prog, {});
    ASSERT_TRUE(pid);
    EXPECT_TRUE(fs::exists(paths.singbox_log()));
    auto started = std::chrono::steady_clock::now();
    testing::run_sync(singbox.stop());
    // The recording runner delivers no TERM: the grace runs out either way.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
    EXPECT_EQ(::kill(*pid, 0), -1);
    // The KILL that ends the program is not in the record, so it does not pass through the tools
    // as the TERM does.
    EXPECT_EQ(calls(), "kill -TERM " + std::to_string(*pid) + "\n");
    for (const auto& f : {paths.singbox_config(), paths.singbox_pid()}) EXPECT_FALSE(fs::exists(f));
}

// Neither object has started anything, so stop has only the pid files to go by. The process named
// in the sing-box file is a stranger and is left alone, but the file is removed all the same.
TEST_F(Programs, StopWithoutHandleKillsOnlyTheRightProcessFromPidFile) {
    SupervisedProgram xray(xray_spec(), tools);
    SupervisedProgram singbox(singbox_spec(), tools);
    NamedSleeper xray_run(dir, "xray");
    NamedSleeper stranger(dir, "stranger");
    testing::write_file(paths.xray_pid(), std::to_string(xray_run.pid()) + "\n");
    testing::write_file(paths.singbox_pid(), std::to_string(stranger.pid()));
    testing::run_sync(xray.stop());
    testing::run_sync(singbox.stop());
    EXPECT_EQ(calls(), "kill -KILL " + std::to_string(xray_run.pid()) + "\n");
    EXPECT_FALSE(fs::exists(paths.xray_pid()));
    EXPECT_FALSE(fs::exists(paths.singbox_pid()));
}

// Three leftovers, three outcomes: the real openvpn is killed, the stranger behind the xray pid is
// spared, and the garbage names no process at all. The pid file goes in each case.
TEST_F(Programs, StaleCleanupKillsOrphansAndRemovesPidFiles) {
    NamedSleeper openvpn(dir, "openvpn");
    NamedSleeper stranger(dir, "stranger");
    testing::write_file(paths.openvpn_pid(), std::to_string(openvpn.pid()));
    testing::write_file(paths.xray_pid(), std::to_string(stranger.pid()));
    testing::write_file(paths.singbox_pid(), "garbage");
    // The temporary program lasts until the end of the statement, so it outlives the cleanup that
    // run_sync carries through.
    for (const auto& spec : {openvpn_spec(), xray_spec(), singbox_spec()})
        run_sync(SupervisedProgram(spec, tools).clean_stale());
    // Not a group leader: only the process itself.
    EXPECT_EQ(calls(), "kill -KILL " + std::to_string(openvpn.pid()) + "\n");
    for (const auto& f : {paths.openvpn_pid(), paths.xray_pid(), paths.singbox_pid()})
        EXPECT_FALSE(fs::exists(f));
}

TEST_F(Programs, OpenVpnDownEndsItsGroupAndRemovesItsFiles) {
    auto timings = testing::quick_timings();
    RouteManager routes(tools);
    Resolver resolver(paths, tools);
    OpenVpnTunnel tunnel({paths, timings.tunnels, tools, routes, resolver, [] { return false; }});
    for (const auto& f : {paths.openvpn_config(), paths.openvpn_password()})
        testing::write_file(f, "x");
    const std::string helper_file = dir.path + "/helper";
    // The shell starts a helper in the background, notes its pid and then becomes the second
    // sleep. Without job control the helper stays in the shell's process group, which is how
    // ending the group reaches it.
    auto pid = tunnel.program().start(
        script("openvpn", "sleep 60 &\necho $! > '" + helper_file + "'\nexec sleep 60\n"),
        {"--config", paths.openvpn_config()});
    ASSERT_TRUE(pid);
    EXPECT_TRUE(fs::exists(paths.openvpn_pid()));
    // The helper's pid has to be on file before down runs, or there would be nothing to check.
    testing::wait_for([&] { return !testing::read_file(helper_file).empty(); });
    const pid_t helper = std::stoi(testing::read_file(helper_file));
    testing::run_sync(tunnel.down());
    EXPECT_EQ(::kill(*pid, 0), -1);
    // Killed with the group; whoever inherited it reaps it, so a zombie counts as gone.
    auto running = [](pid_t p) {
        // The state letter stands two places after the closing bracket of the name. The last
        // bracket is searched for because the name may contain one itself. In "812 (sleep) Z" the
        // bracket is at 10 and the state at 12; text without a bracket counts as not running.
        std::string stat = testing::read_file("/proc/" + std::to_string(p) + "/stat");
        auto close = stat.rfind(')');
        return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
    };
    testing::wait_for([&] { return !running(helper); });
    EXPECT_FALSE(running(helper));
    for (const auto& f : {paths.openvpn_config(), paths.openvpn_password(), paths.openvpn_pid()})
        EXPECT_FALSE(fs::exists(f));
}

}  // namespace
}  // namespace corvale::service
