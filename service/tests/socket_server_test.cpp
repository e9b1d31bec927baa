#include "service/src/daemon/socket_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <filesystem>
#include <future>
#include <thread>

#include "common/ipc.hpp"
#include "service/src/daemon/vpn_handler.hpp"
#include "service/tests/fake_tools.hpp"

namespace corvale::service {
namespace {

namespace asio = boost::asio;
using namespace testing::shorthand;

// Returns a connected descriptor that the caller closes, or -1 when nothing listened before the
// wait ran out. Success means that the kernel has queued the connection, not that the server has
// accepted it yet.
int connect_to(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must fit into sun_path, 108 bytes on Linux, with room for a zero after it; the
    // zeroed struct supplies that zero.
    std::copy(path.begin(), path.end(), addr.sun_path);
    // Until the server listens.
    if (testing::wait_for(
            [&] { return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0; }))
        return fd;
    ::close(fd);
    return -1;
}

// Waits until the server has read all that was sent on `fd`: the kernel counts what was sent
// against the sender until the reader takes it.
bool read_by_server(int fd) {
    // Zero unread bytes show that the server took the data off the socket, not that it has carried
    // out the command. A failing ioctl counts as not read, so the wait goes on.
    return testing::wait_for([fd] {
        int unread = 0;
        return ::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread == 0;
    });
}

void send_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // The server may already have closed the connection. MSG_NOSIGNAL turns that into an error
        // return; without it SIGPIPE would end the whole test program. A send may also take only
        // part of the bytes, hence the loop.
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        // A failed send ends quietly; the caller notices it by the reply that does not come.
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// `count` reply bodies in order; fewer when the server closed the connection first.
std::vector<std::string> read_replies(int fd, std::size_t count) {
    std::vector<std::string> bodies;
    std::string buf;
    char chunk[4096];
    while (bodies.size() < count) {
        // The buffer is scanned before more is received, because one recv can bring several
        // frames. Receiving first could block for ever while a complete reply already lies in buf.
        auto scan = ipc::scan_frame(buf);
        if (auto* done = std::get_if<ipc::FrameComplete>(&scan)) {
            bodies.emplace_back(done->body);
            // Only the bytes of this frame are cut off, so the beginning of a following one stays
            // for the next round.
            buf.erase(0, done->consumed);
            continue;
        }
        ssize_t r = ::recv(fd, chunk, sizeof chunk, 0);
        // A closed connection and a receive error both end the loop. There is no time limit here:
        // a server that neither answers nor closes would keep the test waiting.
        if (r <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(r));
    }
    // Bytes received beyond the last wanted frame are lost with buf. Replies to frames sent
    // together must therefore be asked for in one call, not by repeated read_reply.
    return bodies;
}

// One reply body, or nothing when the server closed the connection.
std::optional<std::string> read_reply(int fd) {
    auto bodies = read_replies(fd, 1);
    if (bodies.empty()) return std::nullopt;
    return bodies.front();
}

// The token is empty and the ping still succeeds, whereas a GetStatus with a wrong token is
// answered with "Authentication failed".
std::string ping_frame() {
    return ipc::encode_frame(ipc::encode_request_body({1, "", ipc::cmd::Ping{}}));
}

class Server : public ::testing::Test {
  protected:
    void start(ServiceTimings timings) {
        shared = std::make_unique<SharedHandler>(paths, timings, system_tools());
        shutdown = std::make_unique<WatchFlag>(io.get_executor());
        server = std::make_unique<SocketServer>(paths.socket_path, timings.server);
        finished = asio::co_spawn(io, server->run({shared->mutex, shared->handler}, *shutdown),
                                  asio::use_future);
        thread = std::thread([this] { io.run(); });
    }
    void request_shutdown() {
        asio::post(io, [this] { shutdown->set(true); });
    }
    void TearDown() override {
        if (thread.joinable()) {
            request_shutdown();
            thread.join();
        }
    }
    bool wait_finished() {
        return finished.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    }

    // The order of the members matters. paths is built from dir, and destruction runs from the
    // bottom up, so the server and the shutdown flag go before the io_context whose executor the
    // flag was given.
    TempDir dir;
    FakeTools tools;
    ServicePaths paths = testing::paths_in(dir);
    LogCapture logs{{"corvale_service::pipe_server"}, spdlog::level::debug};
    asio::io_context io;
    std::unique_ptr<SharedHandler> shared;
    std::unique_ptr<WatchFlag> shutdown;
    std::unique_ptr<SocketServer> server;
    std::future<void> finished;
    std::thread thread;
};

std::string frame_of(const ipc::ServiceCommand& command, const std::string& token) {
    return ipc::encode_frame(ipc::encode_request_body({1, token, command}));
}

TEST_F(Server, IdleAndHalfFrameClientsDoNotHoldOthersOff) {
    auto timings = testing::quick_timings();
    timings.server.connection_deadline = std::chrono::milliseconds(1500);
    start(timings);
    int idle = connect_to(paths.socket_path);
    ASSERT_GE(idle, 0);
    int half = connect_to(paths.socket_path);
    std::string status = frame_of(ipc::cmd::GetStatus{}, shared->handler.ipc_token());
    send_all(half, status.substr(0, 7));

    auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {
        int fd = connect_to(paths.socket_path);
        send_all(fd, i % 2 ? ping_frame() : status);
        auto reply = read_reply(fd);
        ASSERT_TRUE(reply);
        EXPECT_TRUE(reply->starts_with(R"({"success":true)")) << *reply;
        ::close(fd);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1000));

    // Both still reach their own deadline.
    EXPECT_EQ(read_reply(idle), std::nullopt);
    EXPECT_EQ(read_reply(half), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1000));
    ::close(idle);
    ::close(half);
    request_shutdown();
    thread.join();
    auto text = logs.text();
    // the message names the deadline it enforces (120s in production)
    auto first = text.find("warning Socket connection timed out (1.5s), disconnecting client");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(
        text.find("warning Socket connection timed out (1.5s), disconnecting client", first + 1),
        std::string::npos);
}

TEST_F(Server, FullServerDropsTheIdlestClientForANewOne) {
    auto timings = testing::quick_timings();
    timings.server.max_clients = 3;
    start(timings);
    int ping = connect_to(paths.socket_path);
    int idle1 = connect_to(paths.socket_path);
    int idle2 = connect_to(paths.socket_path);
    // All three accepted, in this order.
    ASSERT_TRUE(testing::wait_for([&] { return logs.count("Client connected to socket") == 3; }));
    // The first one in, but the last one active.
    send_all(ping, ping_frame());
    ASSERT_TRUE(read_reply(ping));

    int newcomer = connect_to(paths.socket_path);
    send_all(newcomer, ping_frame());
    EXPECT_EQ(read_reply(newcomer), R"({"success":true})");
    EXPECT_EQ(read_reply(idle1), std::nullopt);
    // The others stay served.
    send_all(ping, ping_frame());
    EXPECT_EQ(read_reply(ping), R"({"success":true})");
    send_all(idle2, ping_frame());
    EXPECT_EQ(read_reply(idle2), R"({"success":true})");
    for (int fd : {ping, idle1, idle2, newcomer}) ::close(fd);
    request_shutdown();
    thread.join();
    EXPECT_THAT(logs.text(),
                ::testing::HasSubstr("warning Socket connection dropped: too many clients"));
}

TEST_F(Server, FullServerWithEveryCommandUnderWayRefusesANewClient) {
    auto timings = testing::quick_timings();
    timings.server.max_clients = 2;
    timings.supervisor.disconnect_pause = std::chrono::milliseconds(400);
    start(timings);
    std::string token = shared->handler.ipc_token();
    int running = connect_to(paths.socket_path);
    send_all(running, frame_of(ipc::cmd::Disconnect{}, token));
    int waiting = connect_to(paths.socket_path);
    ASSERT_TRUE(read_by_server(running));
    // A status would be answered beside the running command; a second change waits for it.
    send_all(waiting, frame_of(ipc::cmd::Disconnect{}, token));
    ASSERT_TRUE(read_by_server(waiting));

    int refused = connect_to(paths.socket_path);
    EXPECT_EQ(read_reply(refused), std::nullopt);
    EXPECT_TRUE(read_reply(running));
    EXPECT_TRUE(read_reply(waiting));
    for (int fd : {running, waiting, refused}) ::close(fd);
    request_shutdown();
    thread.join();
    EXPECT_THAT(logs.text(),
                ::testing::HasSubstr(
                    "warning Socket connection refused: 2 clients have commands under way"));
}

TEST_F(Server, ShutdownAnswersTheRunningCommandAndStartsNoOther) {
    auto timings = testing::quick_timings();
    timings.supervisor.disconnect_pause = std::chrono::milliseconds(300);
    start(timings);
    std::string token = shared->handler.ipc_token();
    int running = connect_to(paths.socket_path);
    send_all(running, frame_of(ipc::cmd::Disconnect{}, token));
    int waiting = connect_to(paths.socket_path);
    ASSERT_TRUE(read_by_server(running));
    send_all(waiting, frame_of(ipc::cmd::Disconnect{}, token));
    ASSERT_TRUE(read_by_server(waiting));
    request_shutdown();
    auto reply = read_reply(running);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->starts_with(R"({"success":true,"status":{"state":"disconnected")"))
        << *reply;
    EXPECT_EQ(read_reply(waiting), std::nullopt);
    ::close(running);
    ::close(waiting);
    ASSERT_TRUE(wait_finished());
    thread.join();
    EXPECT_THAT(logs.text(),
                ::testing::HasSubstr("info Socket server shutting down after client disconnect"));
}

TEST_F(Server, ShutdownDropsIdleClientThenStops) {
    start(testing::quick_timings());

    int fd = connect_to(paths.socket_path);
    send_all(fd, ping_frame());
    // The reply proves that the server accepted this client and has answered it, so shutdown meets
    // an open connection with nothing to do.
    ASSERT_TRUE(read_reply(fd));
    // Mode 0666 lets any local user connect, so it is the token in the request, not the file mode,
    // that GetStatus is checked by.
    EXPECT_EQ(fs::status(paths.socket_path).permissions() & fs::perms::all, fs::perms(0666));
    request_shutdown();
    EXPECT_EQ(read_reply(fd), std::nullopt);
    ::close(fd);
    ASSERT_TRUE(wait_finished());
    thread.join();
    EXPECT_THAT(logs.text(),
                ::testing::HasSubstr("info Socket server shutting down after client disconnect"));
    EXPECT_FALSE(fs::exists(paths.socket_path));
}

TEST_F(Server, ShutdownWhileIdle) {
    start(testing::quick_timings());
    ASSERT_GE(connect_to(paths.socket_path),
              0);  // wait until it listens; left unaccepted? no: served
    // Unlike the client in the test above, this one has never sent a byte when shutdown comes.
    request_shutdown();
    ASSERT_TRUE(wait_finished());
    thread.join();
    EXPECT_THAT(logs.text(),
                ::testing::HasSubstr("Socket server listening on " + paths.socket_path));
    EXPECT_FALSE(fs::exists(paths.socket_path));
}

TEST_F(Server, StaleSocketFileIsReplacedAndBindFailureReturns) {
    fs::create_directories(fs::path(paths.socket_path).parent_path());
    testing::write_file(paths.socket_path, "left over");
    start(testing::quick_timings());
    int fd = connect_to(paths.socket_path);
    send_all(fd, ping_frame());
    EXPECT_EQ(read_reply(fd), R"({"success":true})");
    ::close(fd);
    request_shutdown();
    thread.join();

    // A socket path under a regular file cannot be bound: the server returns at once.
    asio::io_context io2;
    SharedHandler shared2(paths, testing::quick_timings(), system_tools());
    WatchFlag flag(io2.get_executor());
    SocketServer broken(dir.path + "/file/sock", testing::quick_timings().server);
    testing::write_file(dir.path + "/file", "");
    auto done =
        asio::co_spawn(io2, broken.run({shared2.mutex, shared2.handler}, flag), asio::use_future);
    io2.run();
    done.get();
    EXPECT_THAT(logs.text(),
                ::testing::HasSubstr("error Failed to bind " + dir.path + "/file/sock: "));
}

TEST_F(Server, ClientGoneBeforeReplyIsLoggedAndServingGoesOn) {
    auto timings = testing::quick_timings();
    timings.supervisor.disconnect_pause = std::chrono::milliseconds(200);
    start(timings);
    int fd = connect_to(paths.socket_path);
    std::string token = shared->handler.ipc_token();
    send_all(fd, ipc::encode_frame(ipc::encode_request_body({1, token, ipc::cmd::Disconnect{}})));
    ::close(fd);
    int next = connect_to(paths.socket_path);
    send_all(next, ping_frame());
    EXPECT_EQ(read_reply(next), R"({"success":true})");
    ::close(next);
    request_shutdown();
    thread.join();
    EXPECT_THAT(logs.text(), ::testing::HasSubstr("warning Socket connection ended: "));
}

// After a reply the server reads for a moment without waiting on the event loop. The next frame
// on the same connection is answered whether it comes within that moment, after it, in pieces on
// both sides of it or together with another frame; an idle connection still meets its deadline.
TEST_F(Server, NextFramesOnOneConnectionAreAnsweredInOrder) {
    using std::chrono::milliseconds;
    auto timings = testing::quick_timings();
    timings.server.next_frame_spin = milliseconds(30);
    timings.server.connection_deadline = milliseconds(1500);
    start(timings);
    int fd = connect_to(paths.socket_path);
    ASSERT_GE(fd, 0);
    auto connected = std::chrono::steady_clock::now();
    const std::string status = frame_of(ipc::cmd::GetStatus{}, shared->handler.ipc_token());
    const std::string wrong = frame_of(ipc::cmd::GetStatus{}, "wrong");

    struct Step {
        milliseconds wait;  // after the previous reply
        std::size_t split;  // bytes sent first; the rest 60 ms later
        std::string frames;
        std::vector<std::string> replies;  // their beginnings
    };
    const std::vector<Step> steps = {
        {milliseconds(0), 0, status, {R"({"success":true,"status")"}},
        {milliseconds(5), 0, ping_frame(), {R"({"success":true})"}},
        {milliseconds(80), 0, status, {R"({"success":true,"status")"}},
        {milliseconds(0), 9, status, {R"({"success":true,"status")"}},
        {milliseconds(0),
         0,
         ping_frame() + wrong + ping_frame(),
         {R"({"success":true})", R"({"success":false,"error":"Authentication failed"})",
          R"({"success":true})"}},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& step = steps[i];
        std::this_thread::sleep_for(step.wait);
        if (step.split) {
            send_all(fd, step.frames.substr(0, step.split));
            std::this_thread::sleep_for(milliseconds(60));
            send_all(fd, step.frames.substr(step.split));
        } else {
            send_all(fd, step.frames);
        }
        auto replies = read_replies(fd, step.replies.size());
        ASSERT_EQ(replies.size(), step.replies.size()) << "step " << i;
        for (std::size_t k = 0; k < replies.size(); ++k)
            EXPECT_TRUE(replies[k].starts_with(step.replies[k]))
                << "step " << i << ": " << replies[k];
    }
    EXPECT_EQ(read_reply(fd), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - connected, milliseconds(1400));
    ::close(fd);
}

// A client that sends its next frame the moment it is answered is served from the read window
// frame after frame; it must still let other clients in and still meet its deadline.
TEST_F(Server, EagerClientDoesNotHoldOthersOffAndMeetsItsDeadline) {
    using std::chrono::milliseconds;
    auto timings = testing::quick_timings();
    timings.server.connection_deadline = milliseconds(1000);
    timings.server.next_frame_spin = milliseconds(50);  // every next frame lands inside the window
    start(timings);
    int eager = connect_to(paths.socket_path);
    ASSERT_GE(eager, 0);
    const auto connected = std::chrono::steady_clock::now();
    std::atomic<int> answered = 0;
    std::thread hammer([&] {
        const std::string ping = ping_frame();
        while (std::chrono::steady_clock::now() - connected < std::chrono::seconds(5)) {
            send_all(eager, ping);
            if (!read_reply(eager)) return;
            ++answered;
        }
    });
    // The eager client is being answered frame after frame.
    EXPECT_TRUE(testing::wait_for([&] { return answered.load() >= 3; }));
    const auto asked = std::chrono::steady_clock::now();
    int other = connect_to(paths.socket_path);
    send_all(other, frame_of(ipc::cmd::GetStatus{}, shared->handler.ipc_token()));
    auto reply = read_reply(other);
    const auto waited = std::chrono::steady_clock::now() - asked;
    ::close(other);
    hammer.join();
    const auto cut = std::chrono::steady_clock::now() - connected;
    ::close(eager);

    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->starts_with(R"({"success":true,"status")")) << *reply;
    EXPECT_LT(waited, milliseconds(500));
    EXPECT_GT(answered.load(), 0);
    EXPECT_GE(cut, milliseconds(900));
    EXPECT_LT(cut, milliseconds(3000));
    request_shutdown();
    thread.join();
    EXPECT_THAT(logs.text(),
                ::testing::HasSubstr("Socket connection timed out (1s), disconnecting client"));
}

TEST_F(Server, PingAndStatusAnsweredWithinMillisecondsWhileAToolRuns) {
    using std::chrono::milliseconds;
    tools.set("CORVALE_FAKE_WG_QUICK_SLEEP", "1");
    start(testing::quick_timings());
    const std::string token = shared->handler.ipc_token();
    int connecting = connect_to(paths.socket_path);
    send_all(connecting,
             frame_of(
                 ipc::cmd::ConnectWireGuard{
                     "[Interface]\nPrivateKey = k\n[Peer]\nEndpoint = 203.0.113.5:51820\n"},
                 token));
    // wg-quick has started (it records its call first) and holds the connect for a second.
    ASSERT_TRUE(
        testing::wait_for([&] { return tools.log().find("wg-quick") != std::string::npos; }));

    int other = connect_to(paths.socket_path);
    const std::string status = frame_of(ipc::cmd::GetStatus{}, token);
    milliseconds slowest{0};
    // Sends one frame, keeps the longest round trip so far and returns the reply. A closed
    // connection gives an empty string, which fails both checks below.
    auto ask = [&](const std::string& frame) {
        const auto asked = std::chrono::steady_clock::now();
        send_all(other, frame);
        auto reply = read_reply(other);
        slowest = std::max(slowest, std::chrono::duration_cast<milliseconds>(
                                        std::chrono::steady_clock::now() - asked));
        return reply.value_or("");
    };
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(ask(ping_frame()), R"({"success":true})");
        // The connect first clears what may be left (wg-quick down), then brings the tunnel up.
        EXPECT_THAT(
            ask(status),
            ::testing::MatchesRegex(R"(\{"success":true,"status":\{"state":"(dis)?connecting".*)"));
    }
    // The tool holds the connect for a second, so a ping or status that queued behind it would
    // take far longer than 50 ms. The slowest of the twenty requests is compared, not an average.
    EXPECT_LT(slowest, milliseconds(50));
    // The connect itself still runs to its end and answers.
    EXPECT_TRUE(read_reply(connecting));
    ::close(other);
    ::close(connecting);
}

}  // namespace
}  // namespace corvale::service
