/*
 * Tests the OpenVPN side of the service from the bottom up: first the parsers for management lines
 * and `ip` JSON, then the state query over a socket, then the driver from connect to teardown.
 * Nothing real is contacted: a shell script takes the place of openvpn, FakeManagement speaks its
 * management protocol from a second thread, and canned answers replace the `ip` tool. The driver
 * tests run commands synchronously and then judge the returned result, the files left on disk, the
 * captured log and the processes still running. In the kernel-view tests a tunnel counts as up
 * only while openvpn's reported state and the faked kernel answers agree, so those tests change
 * one side at a time.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "service/src/base/async.hpp"
#include "service/src/daemon/vpn_handler.hpp"
#include "service/src/screens/dns_options.hpp"
#include "service/src/screens/kernel_view.hpp"
#include "service/src/screens/openvpn_records.hpp"
#include "service/src/tunnels/openvpn_management.hpp"
#include "service/src/tunnels/openvpn_tunnel.hpp"
#include "service/tests/fake_tools.hpp"

namespace corvale::service {
namespace {

using namespace testing::shorthand;
using testing::read_file;
using testing::write_file;

// A stand-in management interface on a Unix socket, served from a thread: the password prompt
// and verdict, then `reply(line)` for every line that arrives. It binds once `ready()` holds (the
// driver removes a stale socket before it starts openvpn).
class FakeManagement {
  public:
    using Reply = std::function<std::string(const std::string& line)>;
    FakeManagement(
        std::string path, std::function<std::string()> password, Reply reply,
        std::function<bool()> ready = [] { return true; })
        : path_(std::move(path)),
          password_(std::move(password)),
          reply_(std::move(reply)),
          ready_(std::move(ready)) {
        // The thread starts in the body, once every member is initialised, because serve() uses
        // the path, the callbacks and the mutex at once.
        thread_ = std::thread([this] { serve(); });
    }
    // The flag is set before the join, and the loops in serve() and session() look at it after at
    // most about 20 ms of polling, so the join ends soon even with a client still connected.
    // listener_ is written by the thread and therefore read here only after the join.
    ~FakeManagement() {
        stop_ = true;
        thread_.join();
        if (listener_ >= 0) ::close(listener_);
    }
    std::vector<std::string> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    // A notification to the client connected now, as openvpn sends one when its state changes.
    void push(const std::string& text) {
        // The lock that guards client_ also covers the write, so a notification cannot land in the
        // middle of a reply, which session() sends under the same lock. With no client connected
        // the text is dropped, not queued.
        std::lock_guard lock(mutex_);
        if (client_ >= 0) send(client_, text);
    }
    // Counts accepted connections, including those later turned away for a bad password. Tests use
    // it to tell a kept connection from a new one.
    int sessions() {
        std::lock_guard lock(mutex_);
        return sessions_;
    }
    void drop() {
        std::lock_guard lock(mutex_);
        // Shuts the socket down without closing it: the serving thread owns the descriptor, sees
        // end of file in its read, leaves session() and closes it itself.
        if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
    }

  private:
    // Serves one client at a time; a second one waits in the listen backlog until session()
    // returns.
    void serve() {
        while (!stop_ && !ready_()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 4) != 0) {
            return;
        }
        while (!stop_) {
            // The short timeout is what lets the loop notice stop_; a blocking accept would hang
            // the destructor's join when nobody connects.
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            {
                std::lock_guard lock(mutex_);
                client_ = fd;
                ++sessions_;
            }
            session(fd);
            {
                // client_ is cleared under the lock before the descriptor is closed, so push() and
                // drop() can never act on a number the system has already given to another file.
                std::lock_guard lock(mutex_);
                client_ = -1;
            }
            ::close(fd);
        }
    }
    void send(int fd, const std::string& text) { (void)!::write(fd, text.data(), text.size()); }
    void session(int fd) {
        // Fetched anew for each session, because the password may not exist until the driver has
        // written it for this run.
        const std::string password = password_();
        // The prompt has no line end, so a client that waits for a full line before it sends the
        // password would wait in vain.
        send(fd, "ENTER PASSWORD:");
        std::string pending;
        bool logged_in = false;
        char buf[4096];
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) return;
            // A read may carry half a line or several lines. Whole lines are cut off the front and
            // the remainder stays in pending for the next read.
            pending.append(buf, static_cast<std::size_t>(n));
            for (auto end = pending.find("\r\n"); end != std::string::npos;
                 end = pending.find("\r\n")) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 2);
                // The first line of a session is taken as the password and is not recorded, so
                // received() holds only commands sent after a successful login.
                if (!logged_in) {
                    if (line != password) {
                        send(fd, "ERROR: bad password\r\n");
                        return;
                    }
                    logged_in = true;
                    send(fd,
                         "SUCCESS: password is correct\r\n>INFO:OpenVPN Management Interface "
                         "Version 5 -- type 'help' for more info\r\n");
                    continue;
                }
                // The callback runs without the lock, so a slow one does not block push() or
                // received(). The line is then recorded before its reply is sent, so a client that
                // has its answer will find the command in received().
                std::string reply = reply_(line);
                std::lock_guard lock(mutex_);
                received_.push_back(line);
                send(fd, reply);
            }
        }
    }

    std::string path_;
    std::function<std::string()> password_;
    Reply reply_;
    std::function<bool()> ready_;
    std::atomic<bool> stop_{false};
    int listener_ = -1;
    std::mutex mutex_;
    // Guarded by mutex_; -1 while no client is connected.
    int client_ = -1;
    int sessions_ = 0;
    std::vector<std::string> received_;
    std::thread thread_;
};

TEST(OpenVpnRecords, StateRecordsAreReadByField) {
    auto up = parse_state_record(
        "1765694000,CONNECTED,SUCCESS,10.8.0.2,192.0.2.1,1194,192.0.2.9,"
        "40000,fd00::2");
    ASSERT_TRUE(up);
    EXPECT_TRUE(up->connected());
    EXPECT_EQ(up->time, 1765694000u);
    EXPECT_EQ(up->local_ip, "10.8.0.2");
    EXPECT_EQ(up->remote_ip, "192.0.2.1");
    EXPECT_EQ(up->remote_port, 1194);
    EXPECT_EQ(up->local_address, "192.0.2.9");
    EXPECT_EQ(up->local_port, 40000);
    EXPECT_EQ(up->local_ipv6, "fd00::2");
    // Eight fields, with everything after the name empty. An empty port must come out as absent,
    // not as port 0.
    auto wait = parse_state_record("1765694000,WAIT,,,,,,");
    ASSERT_TRUE(wait);
    EXPECT_FALSE(wait->connected());
    EXPECT_FALSE(wait->remote_port);

    struct Case {
        std::string_view line;
        bool record;
        bool connected;
    };
    // These cases fix the edges of the format. Nine fields are the most allowed, 65536 is one
    // above the highest port, a sign before the port is refused, and the time must be a number.
    // State names match case-sensitively. A space before SUCCESS still leaves a valid record, but
    // one that is not connected, since the detail is compared exactly.
    for (const auto& c : std::initializer_list<Case>{
             {"1,CONNECTED,ERROR,10.8.0.2,,,,", true, false},
             {"1,RECONNECTING,ping-restart,,,,,", true, false},
             {"1,CONNECTED,SUCCESS", true, true},  // older openvpn: fewer fields
             {"1,CONNECTED,SUCCESS,10.8.0.2,192.0.2.1,1194,,,,", false, false},  // ten fields
             {"1,CONNECTED,SUCCESS,10.8.0.2,192.0.2.1,65536,,,", false, false},
             {"1,CONNECTED,SUCCESS,10.8.0.2,192.0.2.1,+1194,,,", false, false},
             {"x,CONNECTED,SUCCESS,10.8.0.2,,,,", false, false},
             {",CONNECTED,SUCCESS,10.8.0.2,,,,", false, false},
             {"1,connected,SUCCESS,10.8.0.2,,,,", false, false},
             {"1,I,CONNECTED,SUCCESS,10.8.0.2,,,", false, false},  // a log record
             {"1,CONNECTED, SUCCESS,10.8.0.2,,,,", true, false},
             {"1", false, false},
             {"", false, false},
         }) {
        auto s = parse_state_record(c.line);
        EXPECT_EQ(s.has_value(), c.record) << c.line;
        // A refused line has no record to ask, so the connected column means something only where
        // record is true.
        if (s) {
            EXPECT_EQ(s->connected(), c.connected) << c.line;
        }
    }
}

TEST(OpenVpnRecords, LinesAreTakenByTheirPrefix) {
    // What a server can make openvpn log is a log message, never a state.
    auto log = parse_management_line(
        ">LOG:1765694000,I,PUSH: Received control message: 'PUSH_REPLY,x 1,CONNECTED,SUCCESS'\r");
    EXPECT_EQ(log.kind, ManagementLine::Kind::Log);
    ASSERT_TRUE(log.log);
    EXPECT_EQ(log.log->flags, "I");
    // The carriage return that ended the input is not part of the message.
    EXPECT_EQ(log.log->message,
              "PUSH: Received control message: 'PUSH_REPLY,x 1,CONNECTED,SUCCESS'");
    EXPECT_FALSE(log.state);
    auto state =
        parse_management_line(">STATE:1765694000,CONNECTED,SUCCESS,10.8.0.2,192.0.2.1,1194,,");
    EXPECT_EQ(state.kind, ManagementLine::Kind::State);
    EXPECT_TRUE(state.state && state.state->connected());
    // The prefix alone is not enough: this record has ten fields, so the line becomes Unknown
    // instead of a State without a record.
    EXPECT_EQ(parse_management_line(">STATE:1765694000,CONNECTED,SUCCESS,a,b,c,d,e,f,g").kind,
              ManagementLine::Kind::Unknown);
    auto hold = parse_management_line(">HOLD:Waiting for hold release:10");
    EXPECT_EQ(hold.kind, ManagementLine::Kind::Hold);
    EXPECT_EQ(hold.hold_seconds, 10u);
    EXPECT_EQ(parse_management_line(">FATAL:cannot open TUN").kind, ManagementLine::Kind::Fatal);
    EXPECT_EQ(parse_management_line(">BYTECOUNT:1,2").kind, ManagementLine::Kind::Unknown);
    EXPECT_EQ(parse_management_line(">LOG:1,X,flags outside IFNWD").kind,
              ManagementLine::Kind::Unknown);
    auto reply = parse_management_line("SUCCESS: hold release succeeded");
    EXPECT_EQ(reply.kind, ManagementLine::Kind::Reply);
    EXPECT_EQ(reply.text, "SUCCESS: hold release succeeded");

    std::string rest;
    // The first piece has no line end, so nothing is returned and the text stays in rest. The next
    // call completes that line, returns END as well, and keeps the unfinished ">LOG:" for later.
    EXPECT_EQ(split_management_lines(rest, ">STATE:1,CONN"), std::vector<std::string>{});
    EXPECT_EQ(split_management_lines(rest, "ECTED,SUCCESS\r\nEND\r\n>LOG:"),
              (std::vector<std::string>{">STATE:1,CONNECTED,SUCCESS", "END"}));
    EXPECT_EQ(rest, ">LOG:");
    rest.clear();
    (void)split_management_lines(rest, std::string(kMaxManagementLine * 2, 'a'));
    // Twice the limit goes in without a line end and only the limit is kept, so a peer that never
    // ends its line cannot make the buffer grow without bound.
    EXPECT_EQ(rest.size(), kMaxManagementLine);
}

TEST(KernelView, IpJsonIsRead) {
    const std::string addr =
        R"([{"ifindex":7,"ifname":"corvale-tun","flags":["POINTOPOINT","MULTICAST","NOARP","UP","LOWER_UP"],)"
        R"("addr_info":[{"family":"inet","local":"10.8.0.2","prefixlen":24},)"
        R"({"family":"inet6","local":"fd00:0::2","prefixlen":64}]}])";
    auto link = parse_ip_addresses(addr, "corvale-tun");
    ASSERT_TRUE(link);
    EXPECT_TRUE(link->up);
    EXPECT_TRUE(link->has("10.8.0.2"));
    // The JSON spells this address "fd00:0::2", so the match must compare parsed addresses, not
    // text.
    EXPECT_TRUE(link->has("fd00::2"));
    EXPECT_FALSE(link->has("10.8.0.20"));
    EXPECT_FALSE(parse_ip_addresses(addr, "corvale0"));
    EXPECT_FALSE(parse_ip_addresses("Device \"corvale-tun\" does not exist.", "corvale-tun"));
    auto down =
        parse_ip_addresses(R"([{"ifname":"corvale-tun","flags":["POINTOPOINT"]}])", "corvale-tun");
    ASSERT_TRUE(down);
    // A link without the UP flag and without addr_info is still a link that was found. That
    // differs from the missing results above, where the name or the JSON itself did not match.
    EXPECT_FALSE(down->up);

    auto routes = parse_ip_routes(
        R"([{"dst":"0.0.0.0/1","gateway":"10.8.0.1","flags":[]},)"
        R"({"dst":"10.8.0.0/24","protocol":"kernel","scope":"link","prefsrc":"10.8.0.2"},)"
        R"({"type":"local","dst":"10.8.0.2","table":"local","protocol":"kernel"},)"
        R"({"type":"broadcast","dst":"10.8.0.255","table":"local"},)"
        R"({"dst":"fe80::/64","protocol":"kernel","metric":256},)"
        R"({"type":"multicast","dst":"ff00::/8","table":"local"}])");
    ASSERT_TRUE(routes);
    // Two of the six routes remain. Local, broadcast and multicast entries go by their type;
    // fe80::/64 goes too, although it names neither type nor table. Where those are absent, the
    // parser fills in "unicast" and "main".
    EXPECT_EQ(tunnel_routes(*routes),
              (std::vector<KernelRoute>{{"main", "unicast", "0.0.0.0/1"},
                                        {"main", "unicast", "10.8.0.0/24"}}));
    EXPECT_FALSE(parse_ip_routes("{}"));
    EXPECT_FALSE(parse_ip_routes("[1]"));
    EXPECT_EQ(
        parse_route_get_device(R"([{"dst":"10.8.0.1","dev":"corvale-tun","prefsrc":"10.8.0.2"}])"),
        "corvale-tun");
    EXPECT_FALSE(parse_route_get_device("[]"));
    // Text that does not parse as an address equals nothing; it is not an error.
    EXPECT_FALSE(same_address("10.8.0.2", "not an address"));
}

TEST(OpenVpnManagement, StateQuery) {
    TempDir dir;
    const std::string sock = dir.path + "/mgmt.sock";
    ManagementEndpoint ep{sock, std::chrono::milliseconds(200), std::chrono::milliseconds(200)};
    // Captured by reference, so each query below gets whatever was set last. It is changed only
    // between queries, while the server thread has no command to answer.
    std::string answer;
    FakeManagement m(
        sock, [] { return std::string("s3cret"); },
        [&](const std::string& line) {
            return line == "state" ? answer : std::string("ERROR: unknown command\r\n");
        });
    // The server binds on its own thread; without this wait the first query could run before the
    // socket exists.
    testing::wait_for([&] { return fs::exists(sock); });
    // notifications may come before the answer; the last record before END counts
    answer = ">LOG:1,I,x\r\n1765694000,CONNECTED,SUCCESS,10.8.0.2,192.0.2.1,1194,,,\r\nEND\r\n";
    auto s = run_sync(query_state("s3cret", ep));
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->connected());
    EXPECT_EQ(m.received(), std::vector<std::string>{"state"});
    answer = "1765694000,RECONNECTING,ping-restart,,,,,\r\nEND\r\n";
    s = run_sync(query_state("s3cret", ep));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->name, "RECONNECTING");
    answer = "CONNECTED,SUCCESS\r\nEND\r\n";  // no record by its fields
    EXPECT_FALSE(run_sync(query_state("s3cret", ep)));
    EXPECT_FALSE(run_sync(query_state("wrong", ep)));
    // Three queries got past the login: two with good records and one with a malformed one. The
    // wrong password ended its session before any command was recorded.
    EXPECT_EQ(m.received().size(), 3u);
    // nothing listening
    EXPECT_FALSE(run_sync(
        query_state("s3cret", {dir.path + "/none.sock", ep.connect_timeout, ep.read_timeout})));
}

// The driver over a temporary state tree, with a shell script standing in for openvpn.
class OpenVpnDriver : public ::testing::Test {
  protected:
    OpenVpnDriver() {
        timings.tunnels.tunnel_poll = std::chrono::milliseconds(20);
        // Five polls of 20 ms give the 0.1 seconds that the timeout message names.
        timings.tunnels.openvpn_polls = 5;
        timings.tunnels.management_timeout = std::chrono::milliseconds(100);
        paths.openvpn_dirs = {dir.path};
    }

    // The script records its arguments and what it found in the two files, then runs `then`.
    void fake_openvpn(const std::string& then) {
        // $2 is the config path and $6 the password file, so the script depends on the exact
        // argument order, which the first test checks. seen.pw is appended to, so successive runs
        // can be compared, while args and modes start afresh each run. The echo after cat adds the
        // line break that separates one password from the next.
        const std::string script =
            "#!/bin/sh\n"
            "out=" +
            dir.path +
            "/seen\n"
            "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out.args\"\n"
            "stat -c %a \"$2\" > \"$out.modes\"; stat -c %a \"$6\" >> \"$out.modes\"\n"
            "stat -c %a \"$(dirname \"$2\")\" >> \"$out.modes\"\n"
            "cat \"$6\" >> \"$out.pw\"; echo >> \"$out.pw\"\necho $$ > \"$out.pid\"\n" +
            then + "\n";
        write_file(dir.path + "/openvpn", script);
        fs::permissions(dir.path + "/openvpn", fs::perms::owner_all);
    }

    ServiceResponse connect(
        VpnHandler& h, const std::string& config = "client\nremote 192.0.2.1 1194\ndev tun\n") {
        return run_sync(h.handle_command(cmd::ConnectOpenVpn{config}));
    }

    // Null once the driver has let go of its process. The cast relies on the handler keeping an
    // OpenVpnTunnel under this protocol.
    static process::Child* openvpn_child(VpnHandler& h) {
        return static_cast<OpenVpnTunnel&>(h.tunnel(ipc::VpnProtocol::OpenVpn)).program().child();
    }

    static bool running(pid_t pid) {
        // a zombie still answers kill(0); only a reaped or killed process counts as gone
        std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        // The process name stands in parentheses and may itself contain spaces or ')', so the
        // state letter is found from the last one: in "42 (sleep) S 1" it lies two characters
        // after the ')'. Text without a ')' counts as a process that is gone.
        auto close = stat.rfind(')');
        return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
    }

    // Must stay ahead of paths, which is initialised from it.
    TempDir dir;
    FakeTools tools;
    ServicePaths paths = testing::paths_in(dir);
    ServiceTimings timings = testing::quick_timings();
};

TEST_F(OpenVpnDriver, ExitWhileWaitingReportsStatusAndArgumentsAreExact) {
    fake_openvpn("exit 1");
    // Polls enough for a loaded machine to start the stand-in; its exit ends the wait early.
    timings.tunnels.openvpn_polls = 500;
    VpnHandler h(paths, timings, system_tools());
    auto r = connect(h);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "OpenVPN exited with status: exit status: 1");
    EXPECT_EQ(h.state(), VpnState::Error);
    EXPECT_EQ(h.protocol(), ipc::VpnProtocol::OpenVpn);
    EXPECT_EQ(h.endpoint_port(), 1194);

    EXPECT_EQ(read_file(dir.path + "/seen.args"),
              "--config\n" + paths.openvpn_config() + "\n--management\n" +
                  paths.openvpn_management_socket() + "\nunix\n" + paths.openvpn_password() +
                  "\n--management-hold\n--script-security\n0\n--dev\ncorvale-tun\n--dev-"
                  "type\ntun\n--verb\n3\n");
    // the files and their directory are root's alone
    EXPECT_EQ(read_file(dir.path + "/seen.modes"), "600\n600\n700\n");
    // a fresh password for every run
    timings.supervisor.rate_limit = std::chrono::milliseconds(0);
    VpnHandler again(paths, timings, system_tools());
    (void)connect(again);
    auto passwords = read_file(dir.path + "/seen.pw");
    // Two runs, each with 16 hex digits and the line break added by the script: 2 * 17 = 34. The
    // second password therefore starts at offset 17.
    ASSERT_EQ(passwords.size(), 34u) << passwords;
    EXPECT_EQ(passwords.find_first_not_of("0123456789abcdef\n"), std::string::npos);
    EXPECT_NE(passwords.substr(0, 16), passwords.substr(17, 16));
    EXPECT_FALSE(fs::exists(paths.openvpn_config()));
    EXPECT_FALSE(fs::exists(paths.openvpn_password()));
    EXPECT_FALSE(openvpn_child(h));
}

TEST_F(OpenVpnDriver, NoStateWithinThePollsKillsOpenvpnAndWhatItStarted) {
    // a helper it forks must not outlive it
    fake_openvpn("sleep 30 &\necho $! > \"$out.helper\"\nexec sleep 30");
    fs::create_directories(paths.openvpn_dir());
    RouteManager routes(system_tools());
    Resolver resolver(paths, system_tools());
    // The polls run out only once the stand-in has started its helper, however slow the machine.
    OpenVpnTunnel tunnel({paths, timings.tunnels, system_tools(), routes, resolver, [&] {
                              testing::wait_for(
                                  [&] { return !read_file(dir.path + "/seen.helper").empty(); });
                              // False lets the wait run on to its last poll, so the result is the
                              // timeout and not a cancelled connect.
                              return false;
                          }});
    auto plan = tunnel.admit(cmd::ConnectOpenVpn{"client\nremote 192.0.2.1 1194\ndev tun\n"});
    auto r = run_sync(tunnel.bring_up(plan));
    EXPECT_EQ(r.kind, UpResult::Kind::Failed);
    EXPECT_EQ(r.text, "OpenVPN tunnel did not come up within 0.1 seconds");
    // A failed bring_up leaves the process in place; ending it and removing the files is the work
    // of down(), so every caller has to follow a failure with it.
    ASSERT_TRUE(tunnel.program().child());
    run_sync(tunnel.down());  // as after every failed connect
    EXPECT_FALSE(running(std::stoi(read_file(dir.path + "/seen.pid"))));
    const pid_t helper = std::stoi(read_file(dir.path + "/seen.helper"));
    // The helper is not a child of this process and so is reaped elsewhere, at a time down() does
    // not control. The direct child above needs no such wait.
    testing::wait_for([&] { return !running(helper); });
    EXPECT_FALSE(running(helper));
    EXPECT_FALSE(fs::exists(paths.openvpn_pid()));  // a failed connect leaves nothing
    EXPECT_FALSE(tunnel.program().child());
    EXPECT_FALSE(fs::exists(paths.openvpn_config()));
    EXPECT_FALSE(fs::exists(paths.openvpn_password()));
}

TEST_F(OpenVpnDriver, CancelFileWhileWaitingDisconnects) {
    // The script creates the cancel file itself, one level above the directory that holds its
    // config, and then stays alive, so the wait cannot end through an exit.
    fake_openvpn("touch \"$(dirname \"$2\")/../cancel\"\nexec sleep 30");
    // Polls enough for a loaded machine to start the stand-in; the cancel ends the wait early.
    timings.tunnels.openvpn_polls = 500;
    VpnHandler h(paths, timings, system_tools());
    LogCapture logs("corvale_service::vpn_handler");
    auto r = connect(h);
    // A cancel by the user is reported as a success with state Disconnected and no protocol, not
    // as an error.
    EXPECT_TRUE(r.success);
    ASSERT_TRUE(r.status);
    EXPECT_EQ(r.status->state, VpnState::Disconnected);
    EXPECT_EQ(r.status->protocol, std::nullopt);
    EXPECT_THAT(logs.text(), ::testing::HasSubstr("info OpenVPN connect cancelled by user"))
        << logs.text();
    for (const auto& f : {paths.openvpn_config(), paths.openvpn_password(), paths.openvpn_pid(),
                          paths.cancel_file()}) {
        EXPECT_FALSE(fs::exists(f)) << f;
    }
    EXPECT_FALSE(openvpn_child(h));
    EXPECT_FALSE(running(std::stoi(read_file(dir.path + "/seen.pid"))));
}

TEST_F(OpenVpnDriver, FailuresBeforeTheWait) {
    VpnHandler h(paths, timings, system_tools());
    auto r = connect(h, "client\nremote 192.0.2.1 1194\nup /bin/sh\n");
    // No openvpn program exists in the temporary directory yet, so getting this message and not
    // the "not found" one shows that the config is checked before the program is looked up.
    EXPECT_EQ(r.error, "OpenVPN config contains forbidden directive: 'up'");
    EXPECT_EQ(h.state(), VpnState::Error);
    EXPECT_FALSE(fs::exists(paths.openvpn_config()));

    // no program: nothing stays, no password is written
    paths.openvpn_dirs = {dir.path + "/missing"};
    // The connects below follow each other at once, so the rate limit must not get in their way.
    timings.supervisor.rate_limit = std::chrono::milliseconds(0);
    VpnHandler h2(paths, timings, system_tools());
    r = connect(h2);
    EXPECT_EQ(r.error, "openvpn.exe not found. Please install OpenVPN.");
    EXPECT_FALSE(fs::exists(paths.openvpn_config()));
    EXPECT_FALSE(fs::exists(paths.openvpn_password()));

    // a program that cannot be started leaves neither file
    fs::create_directories(dir.path + "/noexec");
    write_file(dir.path + "/noexec/openvpn", "not a program");
    paths.openvpn_dirs = {dir.path + "/noexec"};
    VpnHandler h3(paths, timings, system_tools());
    r = connect(h3);
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error->starts_with("Failed to start OpenVPN: ")) << *r.error;
    EXPECT_FALSE(fs::exists(paths.openvpn_config()));
    EXPECT_FALSE(fs::exists(paths.openvpn_password()));
}

// openvpn held until the daemon subscribed, then pushes in bulk and a state record; `ip` answered
// as the kernel would.
struct OpenVpnKernelView {
    OpenVpnKernelView() {
        timings.tunnels.tunnel_poll = std::chrono::milliseconds(20);
        timings.tunnels.management_timeout = std::chrono::milliseconds(100);
        paths.openvpn_dirs = {dir.path};
        // The pid file doubles as the start signal: the fake management interface does not bind
        // before it exists.
        write_file(dir.path + "/openvpn",
                   "#!/bin/sh\necho $$ > \"" + dir.path + "/seen.pid\"\nexec sleep 30\n");
        fs::permissions(dir.path + "/openvpn", fs::perms::owner_all);
        // This empty directory stands for the interface's entry under the system's net class.
        // Removing it is how the tests make the interface vanish.
        fs::create_directories(paths.net_class_dir + "/corvale-tun");
        fs::create_directories(paths.openvpn_dir());
        write_file(paths.resolv_conf, "nameserver 192.168.1.1\n");
        // Calls not listed here succeed with empty output, so commands that change routes or
        // settings simply appear to work. The lambda holds this, so the object must stay where it
        // was built.
        tools.answer = [this](const std::string& call) -> ToolResult {
            process::RunResult r;
            r.status.exited = true;
            r.status.code = 0;
            if (call == "ip -j addr show dev corvale-tun") {
                // Each look uses up one count. With 2, the first two looks find no address and the
                // third does; after that the counter sinks below zero and the address stays
                // visible until a test sets it again.
                r.out = addresses_shown-- > 0 ? no_address : address;
            } else if (call == "ip -j route show table all dev corvale-tun") {
                r.out = routes;
            } else if (call.starts_with("ip -j -4 route get to ")) {
                // 22 is the length of the prefix matched above, so the rest of the call is the
                // address being asked about. An address missing from the table makes the tool fail
                // with exit code 2.
                auto it = route_get.find(call.substr(22));
                if (it == route_get.end()) {
                    r.status.code = 2;
                } else {
                    r.out = R"([{"dst":")" + it->first + R"(","dev":")" + it->second + R"("}])";
                }
            }
            return r;
        };
    }

    void serve(std::string pushes) {
        // The server thread starts here, so state, restarts and the other values it reads should
        // be set before serve() is called.
        management.emplace(
            paths.openvpn_management_socket(),
            [this] {
                // Kept after the first read because the driver deletes the file once connected,
                // while a later session must still log in with the same password.
                if (password.empty()) password = read_file(paths.openvpn_password());
                return password;
            },
            [this, pushes](const std::string& line) -> std::string {
                // a remote that fails first: openvpn restarts and holds again
                if (line == "hold release" && restarts-- > 0)
                    return "SUCCESS: hold release succeeded\r\n>STATE:1765694000,RECONNECTING,"
                           "connection-reset,,,,,,\r\n>HOLD:Waiting for hold release:0\r\n";
                // With restarts at 1, the first release is answered by a restart and a new hold,
                // and only the second one reaches this line, which sends the pushes and then the
                // state record. The order matters: the pushed options have to arrive before the
                // word that the tunnel is up.
                if (line == "hold release")
                    return "SUCCESS: hold release succeeded\r\n" + pushes + ">STATE:1765694001," +
                           state + "\r\n";
                if (line == "state") return "1765694001," + state + "\r\nEND\r\n";
                return "SUCCESS: real-time notification set to ON\r\n";
            },
            [this] { return fs::exists(dir.path + "/seen.pid"); });
    }

    // No value means the tunnel is still up; otherwise the text says why it is considered down.
    std::optional<std::string> alive() { return run_sync(tunnel.alive()); }

    TempDir dir;
    ServicePaths paths = testing::paths_in(dir);
    ServiceTimings timings = testing::quick_timings();
    RecordingTools tools;
    RouteManager route_manager{tools};
    Resolver resolver{paths, tools};
    OpenVpnTunnel tunnel{
        {paths, timings.tunnels, tools, route_manager, resolver, [] { return false; }}};
    std::string password;  // read by the server's thread only
    // Everything after the time. serve() puts the time in front, which makes nine fields, the most
    // a record may have.
    std::string state = "CONNECTED,SUCCESS,10.8.0.2,192.0.2.1,1194,,,";
    // Declared after tunnel, password and state, so it is destroyed before them and its thread is
    // joined while the strings its callbacks use still exist.
    std::optional<FakeManagement> management;
    int restarts = 0;         // server thread only, once serving
    int addresses_shown = 0;  // looks that find the interface without its address yet
    std::string address =
        R"([{"ifname":"corvale-tun","flags":["POINTOPOINT","UP"],"addr_info":[{"local":"10.8.0.2"}]}])";
    std::string no_address = R"([{"ifname":"corvale-tun","flags":["POINTOPOINT","UP"]}])";
    std::string routes = R"([{"dst":"0.0.0.0/1","gateway":"10.8.0.1"},)"
                         R"({"dst":"128.0.0.0/1","gateway":"10.8.0.1"},)"
                         R"({"dst":"10.8.0.0/24","protocol":"kernel","scope":"link"}])";
    // What the faked kernel says about the way to each address: one DNS server is reached through
    // the tunnel, the other through eth0.
    std::map<std::string, std::string> route_get = {{"10.8.0.1", "corvale-tun"},
                                                    {"192.168.1.1", "eth0"}};
};

TEST(OpenVpnKernelView, UpWhenTheKernelShowsItAndDownWhenItStopsShowingIt) {
    OpenVpnKernelView t;
    // Three hundred routes in three continued pushes, the DNS servers after them; one of them is
    // routed outside the tunnel.
    std::string pushes;
    for (int i = 0; i < 3; ++i) {
        // Each message carries 100 routes. The first two end in "push-continuation 2", more to
        // come, and the third in "push-continuation 1", the last part, so the DNS options are
        // found only if all parts are read through to the end.
        std::string m = "PUSH_REPLY";
        for (int k = 0; k < 100; ++k) m += fmt::format(",route 10.150.{}.{} 255.255.255.255", i, k);
        if (i == 2)
            m += ",dhcp-option DNS 192.168.1.1,dhcp-option DNS 10.8.0.1,dhcp-option DOMAIN "
                 "corp.test";
        m += i < 2 ? ",push-continuation 2" : ",push-continuation 1";
        pushes += ">LOG:1765694000,,PUSH: Received control message: '" + m + "'\r\n";
    }
    t.restarts = 1;
    t.serve(pushes);
    t.addresses_shown = 2;  // the address shows a little after openvpn's word
    t.timings.tunnels.openvpn_polls = 500;
    LogCapture logs("corvale_service::vpn_handler");
    auto plan = t.tunnel.admit(cmd::ConnectOpenVpn{"client\nremote 192.0.2.1 1194\ndev tun\n"});
    auto r = run_sync(t.tunnel.bring_up(plan));
    ASSERT_EQ(r.kind, UpResult::Kind::Connected) << r.text << logs.text();
    auto received = t.management->received();
    ASSERT_GE(received.size(), 3u);
    // The comparison below takes four entries from the front, so fewer than four must stop the
    // test here.
    ASSERT_GE(received.size(), 4u);
    // Both notifications are switched on before the hold is released, since otherwise the pushes
    // and the state change could pass unseen. The second release answers the hold that follows the
    // restart.
    EXPECT_EQ(std::vector<std::string>(received.begin(), received.begin() + 4),
              (std::vector<std::string>{"log on", "state on", "hold release", "hold release"}));
    EXPECT_THAT(logs.text(),
                ::testing::HasSubstr("OpenVPN reports connected, but corvale-tun does not have the "
                                     "address 10.8.0.2"));
    EXPECT_THAT(logs.text(),
                ::testing::HasSubstr("Ignoring pushed DNS server 192.168.1.1: the kernel routes it "
                                     "through eth0, outside the tunnel"));
    EXPECT_EQ(t.resolver.servers(), std::vector<std::string>{"10.8.0.1"});
    EXPECT_THAT(read_file(t.paths.resolv_conf),
                ::testing::HasSubstr("nameserver 10.8.0.1\nsearch corp.test\n"));
    EXPECT_THAT(read_file(t.paths.resolv_conf),
                ::testing::Not(::testing::HasSubstr("192.168.1.1")));
    EXPECT_FALSE(fs::exists(t.paths.openvpn_password()));

    EXPECT_EQ(t.alive(), std::nullopt);
    EXPECT_EQ(run_sync(t.tunnel.remote_in_use()),
              (std::pair<std::uint32_t, std::uint16_t>{0xC0000201, 1194}));

    // Whatever openvpn says, each of these is the tunnel's end.
    const std::string all_routes = t.routes;
    // One of the routes seen at connect is left out. Two others still lead through the device, so
    // checking merely that some route exists would miss the loss.
    t.routes = R"([{"dst":"0.0.0.0/1","gateway":"10.8.0.1"},{"dst":"10.8.0.0/24"}])";
    EXPECT_EQ(t.alive(),
              "OpenVPN tunnel went down: the route to 128.0.0.0/1 through corvale-tun is gone");
    t.routes = all_routes;
    // The counter is spent by now, so 1 hides the address from exactly one look.
    t.addresses_shown = 1;
    EXPECT_EQ(t.alive(), "OpenVPN tunnel went down: corvale-tun lost its address 10.8.0.2");
    t.address =
        R"([{"ifname":"corvale-tun","flags":["POINTOPOINT"],"addr_info":[{"local":"10.8.0.2"}]}])";
    EXPECT_EQ(t.alive(), "OpenVPN tunnel went down: corvale-tun is down");
    t.address = R"([{"ifname":"corvale-tun","flags":["UP"],"addr_info":[{"local":"10.8.0.2"}]}])";
    // A bad look is not remembered: once the kernel shows the interface up with its address again,
    // the same tunnel counts as alive.
    EXPECT_EQ(t.alive(), std::nullopt);
    // Every look so far went over the connect's own connection, which openvpn logs nothing for.
    EXPECT_EQ(t.management->sessions(), 1);
    // This is the last command sent during the connect, and the looks since then have added none
    // after it.
    EXPECT_EQ(t.management->received().back(), "log off");
    // openvpn restarting after its own ping timeout, its device kept: it says so on that
    // connection as it happens
    t.management->push(">STATE:1765694002,RECONNECTING,ping-restart,,,,,,\r\n");
    EXPECT_EQ(t.alive(), "OpenVPN tunnel went down: openvpn reports RECONNECTING");
    // While openvpn is reconnecting there is no remote to name, even though the address from the
    // last connected record is known.
    EXPECT_EQ(run_sync(t.tunnel.remote_in_use()), std::nullopt);
    t.management->push(">STATE:1765694003,CONNECTED,SUCCESS,10.8.0.2,192.0.2.1,1194,,,\r\n");
    EXPECT_EQ(t.alive(), std::nullopt);
    EXPECT_EQ(t.management->sessions(), 1);
    // openvpn dropping the connection: the next look asks on a new one, and keeps it
    t.management->drop();
    // The next look has to open a new connection and ask, so the changed state reaches it as the
    // answer to that query and not as a notification.
    t.state = "RECONNECTING,ping-restart,,,,,,";
    EXPECT_EQ(t.alive(), "OpenVPN tunnel went down: openvpn reports RECONNECTING");
    t.state = "CONNECTED,SUCCESS,10.8.0.2,192.0.2.1,1194,,,";
    // The new connection was kept, so recovery arrives as a notification on it again. The answer
    // to a direct query is changed to match, so both ways tell the same story.
    t.management->push(">STATE:1765694004,CONNECTED,SUCCESS,10.8.0.2,192.0.2.1,1194,,,\r\n");
    EXPECT_EQ(t.alive(), std::nullopt);
    EXPECT_EQ(t.management->sessions(), 2);
    fs::remove(t.paths.net_class_dir + "/corvale-tun");
    EXPECT_EQ(t.alive(), "OpenVPN tunnel went down: interface corvale-tun is gone");
    run_sync(t.tunnel.down());
    // Teardown puts back the resolver file exactly as the constructor wrote it.
    EXPECT_EQ(read_file(t.paths.resolv_conf), "nameserver 192.168.1.1\n");
}

TEST(OpenVpnKernelView, OpenvpnSayingConnectedWithoutTheKernelIsNotUp) {
    struct Case {
        std::string state;
        // Changes what the faked kernel shows before the connect starts; it does nothing where the
        // fault lies in openvpn's own record.
        std::function<void(OpenVpnKernelView&)> kernel;
        std::string warning;
    };
    for (const auto& c : std::vector<Case>{
             {"CONNECTED,SUCCESS,10.8.0.2,192.0.2.1,1194,,,",
              [](OpenVpnKernelView& t) { fs::remove(t.paths.net_class_dir + "/corvale-tun"); },
              "interface corvale-tun is gone"},
             {"CONNECTED,SUCCESS,10.8.0.2,192.0.2.1,1194,,,",
              [](OpenVpnKernelView& t) {
                  // Only a route in the local table is left, and such routes do not count as
                  // leading through the tunnel.
                  t.routes = R"([{"type":"local","dst":"10.8.0.2","table":"local"}])";
              },
              "no route leads through corvale-tun"},
             {"CONNECTED,SUCCESS,,192.0.2.1,1194,,,", [](OpenVpnKernelView&) {},
              "openvpn named no tunnel address"},
             {"CONNECTED,ERROR,10.8.0.2,192.0.2.1,1194,,,", [](OpenVpnKernelView&) {}, ""},
         }) {
        OpenVpnKernelView t;
        // 25 polls of 20 ms make the 0.5 seconds named in the failure text.
        t.timings.tunnels.openvpn_polls = 25;
        t.state = c.state;
        c.kernel(t);
        t.serve("");
        LogCapture logs("corvale_service::vpn_handler");
        auto plan = t.tunnel.admit(cmd::ConnectOpenVpn{"client\nremote 192.0.2.1 1194\ndev tun\n"});
        auto r = run_sync(t.tunnel.bring_up(plan));
        EXPECT_EQ(r.kind, UpResult::Kind::Failed) << c.state;
        EXPECT_EQ(r.text, "OpenVPN tunnel did not come up within 0.5 seconds");
        // Shows that the management connection worked, so the failure comes from the verdict on
        // the tunnel and not from a server that was never reached.
        EXPECT_FALSE(t.management->received().empty());
        // CONNECTED with ERROR is not a connected state at all, so the kernel is not held against
        // it and that case expects no particular warning.
        if (!c.warning.empty()) {
            EXPECT_THAT(logs.text(),
                        ::testing::HasSubstr("OpenVPN reports connected, but " + c.warning));
        }
        // DNS must stay untouched by a connect that never counted as up.
        EXPECT_TRUE(t.resolver.servers().empty());
        run_sync(t.tunnel.down());
    }
}

}  // namespace
}  // namespace corvale::service
