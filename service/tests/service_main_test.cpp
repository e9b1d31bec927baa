#include "service/src/daemon/service_main.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "common/process.hpp"
#include "common/text.hpp"
#include "service/src/base/paths.hpp"
#include "service/tests/fake_tools.hpp"

namespace corvale::service {
namespace {

using namespace testing::shorthand;

TEST(CommandLine, OnlyKnownWordsAndNothingAfterThem) {
    struct Case {
        std::vector<const char*> args;
        std::optional<ServiceMode> mode;  // nothing: refused
        std::string error;
    };
    // Words match whole and by case: "-help" and "--Console" are refused although "-h" and
    // "--console" pass. An empty argument is an error, not the same as no argument. When a known
    // word is followed by another, the message names the second one.
    const Case cases[] = {
        {{}, ServiceMode::Run, ""},
        {{"--console"}, ServiceMode::Console, ""},
        {{"--install"}, ServiceMode::Install, ""},
        {{"--uninstall"}, ServiceMode::Uninstall, ""},
        {{"--apply-lockdown"}, ServiceMode::ApplyLockdown, ""},
        {{"-h"}, ServiceMode::Help, ""},
        {{"--help"}, ServiceMode::Help, ""},
        {{"-V"}, ServiceMode::Version, ""},
        {{"--version"}, ServiceMode::Version, ""},
        {{"-help"}, std::nullopt, "Error: unknown argument '-help'"},
        {{"--Console"}, std::nullopt, "Error: unknown argument '--Console'"},
        {{"--install=yes"}, std::nullopt, "Error: unknown argument '--install=yes'"},
        {{""}, std::nullopt, "Error: unknown argument ''"},
        {{"console"}, std::nullopt, "Error: unknown argument 'console'"},
        {{"--console", "x"}, std::nullopt, "Error: unexpected argument 'x' after --console"},
    };
    for (const auto& c : cases) {
        // The program name fills argv[0], so the empty case calls with argc 1 and the last case
        // with argc 3. No null pointer follows the words as it would in main, so service_mode has
        // to stop at argc.
        std::vector<const char*> argv{"corvale-service"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto mode = service_mode(static_cast<int>(argv.size()), argv.data());
        if (c.mode) {
            ASSERT_TRUE(mode) << mode.error();
            EXPECT_EQ(*mode, *c.mode);
        } else {
            ASSERT_FALSE(mode);
            EXPECT_EQ(mode.error(), c.error);
        }
    }
}

TEST(CommandLine, TimingsForTestsOnlyFromTheKnownWords) {
    using std::chrono::milliseconds;
    EXPECT_EQ(timings_from("")->supervisor.rate_limit, ServiceTimings{}.supervisor.rate_limit);
    auto t = timings_from("rate_limit=0,disconnect_pause=10,tunnel_poll=20");
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->supervisor.rate_limit, milliseconds(0));
    EXPECT_EQ(t->supervisor.disconnect_pause, milliseconds(10));
    EXPECT_EQ(t->tunnels.tunnel_poll, milliseconds(20));
    EXPECT_EQ(t->supervisor.liveness_poll, ServiceTimings{}.supervisor.liveness_poll);
    for (const char* bad : {"rate_limit", "rate_limit=", "rate_limit=-1", "rate_limit=1x",
                            "max_clients=1", "rate_limit=1,,", "tunnel_poll=0"})
        EXPECT_FALSE(timings_from(bad)) << bad;
}

TEST(OldLogs, OnlyLogFilesDirectlyInTheStateDirectory) {
    TempDir dir;
    fs::create_directories(dir.path + "/xray");
    fs::create_directories(dir.path + "/dir.log");
    // The names probe how std::filesystem splits an extension: "..log" has the extension ".log"
    // and goes, while ".log" is all stem, has none and stays. "/dir.log" has a matching name but
    // is a directory.
    for (const char* f :
         {"/a.log", "/b.old.log", "/..log", "/.log", "/keep.txt", "/log", "/xray/xray.log"})
        testing::write_file(dir.path + f, "x");
    remove_old_logs(dir.path);
    for (const char* gone : {"/a.log", "/b.old.log", "/..log"})
        EXPECT_FALSE(fs::exists(dir.path + gone)) << gone;
    for (const char* kept : {"/.log", "/keep.txt", "/log", "/xray/xray.log", "/dir.log"})
        EXPECT_TRUE(fs::exists(dir.path + kept)) << kept;
    remove_old_logs(dir.path + "/missing");  // silently nothing
}

// The comparison is byte for byte, so a change to the unit text, even in blanks, needs the same
// change in the golden file.
TEST(Install, UnitFileText) {
    // The golden file sits next to the stand-in tools.
    EXPECT_EQ(
        unit_file_text("/usr/local/sbin/corvale-service"),
        testing::read_file(std::string(CORVALE_FAKE_TOOLS_DIR) + "/../golden/corvale.service"));
}

TEST(Install, SystemctlFailureText) {
    RecordingTools tools;
    EXPECT_TRUE(run_sync(run_systemctl(tools, {"daemon-reload"})));
    tools.on("systemctl", {"", "  Failed to enable unit: Access denied\n", 1});
    auto r = run_sync(run_systemctl(tools, {"enable", "--now", "corvale.service"}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "systemctl [\"enable\", \"--now\", \"corvale.service\"] failed: Failed to enable "
              "unit: Access denied");
    EXPECT_EQ(tools.log(), "systemctl daemon-reload\nsystemctl enable --now corvale.service\n");
}

TEST(Install, NeverWritesOrChmodsThroughALink) {
    TempDir dir;
    RecordingTools tools;
    ServicePaths paths;
    paths.unit_file = dir.path + "/corvale.service";
    const std::string target = dir.path + "/target";
    testing::write_file(target, "keep");
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink(target, paths.unit_file);

    EXPECT_EQ(install(paths, tools), 1);
    EXPECT_EQ(testing::read_file(target), "keep");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(tools.log(), "");  // systemd untouched

    fs::remove(paths.unit_file);
    EXPECT_EQ(install(paths, tools), 0);
    EXPECT_TRUE(testing::read_file(paths.unit_file).starts_with("[Unit]\n"));
    EXPECT_EQ(fs::status(paths.unit_file).permissions() & fs::perms::mask,
              static_cast<fs::perms>(0644));
}

TEST(InstanceLock, SecondInstanceIsToldWhoRuns) {
    TempDir dir;
    std::string path = dir.path + "/run/corvale.lock";
    // A pid left by a killed run does not count: nobody holds the lock.
    fs::create_directories(dir.path + "/run");
    testing::write_file(path, "99999999\n");
    std::string mine = std::to_string(::getpid()) + "\n";
    {
        auto first = lock_instance(path);
        ASSERT_TRUE(first) << first.error();
        // The old text is longer than a Linux pid with its newline, so an exact match also shows
        // that the file was emptied before writing; otherwise old digits would trail behind.
        EXPECT_EQ(testing::read_file(path), mine);
        EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0600));

        // flock conflicts between open files: a second open in this process stands in for a
        // second daemon.
        auto second = lock_instance(path);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(),
                  "corvale-service is already running (pid " + std::to_string(::getpid()) + ")");
        EXPECT_EQ(testing::read_file(path), mine);
    }
    // Released with the process (here: the lock object); the file stays for the next one.
    EXPECT_TRUE(fs::exists(path));
    EXPECT_TRUE(lock_instance(path));
}

TEST(InstanceLock, NotHandedToChildren) {
    TempDir dir;
    std::string path = dir.path + "/corvale.lock";
    std::string child;
    {
        auto lock = lock_instance(path);
        ASSERT_TRUE(lock);
        // A program started while we hold the lock and still running after we are gone.
        std::vector<std::string> args{"-c", "sleep 30 >/dev/null 2>&1 & echo $!"};
        // The sleep runs in the background with its streams on /dev/null, so it does not hold the
        // output pipe open and run() can return. The shell prints the sleep's pid for the kill
        // below.
        auto r = process::run("sh", args, process::RunOptions::stdout_only());
        ASSERT_TRUE(r && r->success());
        child = text::output_text(r->out);
    }
    // An flock lasts until the last descriptor of that open file is closed. Had the sleep
    // inherited one, the lock would still be held here.
    auto again = lock_instance(path);
    ::kill(std::stoi(child), SIGKILL);
    EXPECT_TRUE(again) << again.error();
}

TEST(InstanceLock, RefusesWhatIsNotAPlainFile) {
    TempDir dir;
    testing::write_file(dir.path + "/target", "keep");
    fs::create_symlink(dir.path + "/target", dir.path + "/link.lock");
    fs::create_directory(dir.path + "/dir.lock");
    for (const char* name : {"/link.lock", "/dir.lock"}) {
        auto r = lock_instance(dir.path + name);
        ASSERT_FALSE(r) << name;
        EXPECT_TRUE(r.error().starts_with("Failed to lock " + dir.path + name + ": ")) << r.error();
    }
    EXPECT_EQ(testing::read_file(dir.path + "/target"), "keep");
}

}  // namespace
}  // namespace corvale::service
