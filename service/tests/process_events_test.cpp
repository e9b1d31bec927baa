/*
 * Checks how program starts are picked out of the kernel's process connector datagrams, how a
 * process's names are read from a proc directory, and how a live watch reports a new program. The
 * first two tests run on made input: byte strings from event_message and a temporary tree shaped
 * like /proc. The last one needs the real connector and skips itself where the watch could not
 * open it.
 */
#include "service/src/system/process_events.hpp"

#include <gtest/gtest.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <filesystem>

#include "tests/support/files.hpp"

extern char** environ;

namespace corvale::service {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

// One connector message as the kernel sends it.
std::string event_message(unsigned what, pid_t pid, pid_t tgid, __u32 idx = CN_IDX_PROC) {
    // The ids go into the exec member of the event_data union whatever the kind of event, so a
    // fork differs from an exec here by its what value alone.
    proc_event event{};
    event.what = static_cast<decltype(event.what)>(what);
    event.event_data.exec.process_pid = pid;
    event.event_data.exec.process_tgid = tgid;
    cn_msg message{};
    message.id.idx = idx;
    message.id.val = CN_VAL_PROC;
    message.len = sizeof event;
    nlmsghdr header{};
    // The length leaves out trailing padding, while the buffer below is rounded up with
    // NLMSG_ALIGN, so joined messages each start on an aligned offset.
    header.nlmsg_len = NLMSG_HDRLEN + sizeof message + sizeof event;
    header.nlmsg_type = NLMSG_DONE;
    std::string out(NLMSG_ALIGN(header.nlmsg_len), '\0');
    std::memcpy(out.data(), &header, sizeof header);
    std::memcpy(out.data() + NLMSG_HDRLEN, &message, sizeof message);
    std::memcpy(out.data() + NLMSG_HDRLEN + sizeof message, &event, sizeof event);
    return out;
}

TEST(ProcessEvents, OnlyExecsOfTheProcessConnectorCount) {
    // The first event is thread 4243 of process 4242, and 4242 is expected: the tgid is reported,
    // not the thread. 77 comes last to show that reading goes on past the fork and the foreign
    // idx.
    const std::string datagram = event_message(proc_event::PROC_EVENT_EXEC, 4243, 4242) +
                                 event_message(proc_event::PROC_EVENT_FORK, 7, 7) +
                                 event_message(proc_event::PROC_EVENT_EXEC, 9, 9, CN_IDX_PROC + 1) +
                                 event_message(proc_event::PROC_EVENT_EXEC, 77, 77);
    EXPECT_EQ(parse_exec_events(datagram), (std::vector<pid_t>{4242, 77}));
    // A message cut short, or one claiming more than arrived, ends the reading.
    const std::string one = event_message(proc_event::PROC_EVENT_EXEC, 5, 5);
    EXPECT_EQ(parse_exec_events(one.substr(0, one.size() - 8)), std::vector<pid_t>{});
    std::string lying = one;
    // On a little-endian machine this is the low byte of nlmsg_len, which becomes 255, more than
    // the message holds.
    lying[0] = static_cast<char>(0xff);
    EXPECT_EQ(parse_exec_events(lying), std::vector<pid_t>{});
    EXPECT_EQ(parse_exec_events(""), std::vector<pid_t>{});
}

TEST(ProcessEvents, NamesComeFromCommAndTheProgramsPath) {
    TempDir proc;
    write_file(proc.path / "100/comm", "backup-job\n");
    fs::create_symlink("/usr/bin/python3.11", proc.path / "100/exe");
    write_file(proc.path / "2/comm", "kthreadd\n");  // the kernel's: no program
    fs::create_directories(proc.path / "self");
    fs::create_directories(proc.path / "net");
    auto pids = list_processes(proc.path);
    // Directory order is unspecified, so the list is sorted before it is compared.
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ(pids, (std::vector<pid_t>{2, 100}));
    auto name = read_process_name(proc.path, 100);
    ASSERT_TRUE(name);
    EXPECT_EQ(name->comm, "backup-job");
    EXPECT_EQ(name->exe, "/usr/bin/python3.11");
    // 2 has a comm but no exe link and 101 has no directory at all; both give no name.
    EXPECT_FALSE(read_process_name(proc.path, 2));
    EXPECT_FALSE(read_process_name(proc.path, 101));
}

// The kernel's own connector, listened to in the machine's namespace: it hears a program start.
TEST(ProcessEvents, TheConnectorReportsAProgramStart) {
    asio::io_context io;
    ProcessWatch watch(io.get_executor(), "/proc", std::chrono::milliseconds(50));
    if (!watch.connector())
        GTEST_SKIP() << "the process connector is refused here (root in the machine's own "
                        "network namespace only): "
                     << watch.refusal();
    pid_t child = 0;
    char* argv[] = {const_cast<char*>("true"), nullptr};
    // The watch is open before the child starts, so the exec cannot slip by unheard. child is set
    // by the time io.run() lets the coroutine compare against it.
    ASSERT_EQ(::posix_spawnp(&child, "true", nullptr, nullptr, argv, environ), 0);
    auto heard = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<bool> {
            using namespace asio::experimental::awaitable_operators;
            asio::steady_timer deadline(io, std::chrono::seconds(10));
            auto listen = [&]() -> asio::awaitable<bool> {
                for (;;) {
                    auto batch = co_await watch.next();
                    if (!batch) co_return false;
                    if (std::find(batch->pids.begin(), batch->pids.end(), child) !=
                        batch->pids.end())
                        co_return true;
                }
            };
            // Whichever side finishes first cancels the other. Index 0 means listen ended, and its
            // own value is still false if the watch gave no batch.
            auto r = co_await (listen() || deadline.async_wait(asio::use_awaitable));
            co_return r.index() == 0 && std::get<0>(r);
        },
        asio::use_future);
    io.run();
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(heard.get());
    watch.close();
    EXPECT_TRUE(watch.closed());
}

}  // namespace
}  // namespace corvale::service
