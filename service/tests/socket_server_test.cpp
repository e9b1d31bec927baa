#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <thread>

#include "common/ipc.hpp"
#include "service/src/socket_server.hpp"
#include "service/tests/fake_tools.hpp"

namespace corvale::service {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::FakeTools;
using testing::LogCapture;
using testing::TempDir;

int connect_to(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::copy(path.begin(), path.end(), addr.sun_path);
    for (int i = 0; i < 200; ++i) {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(fd);
    return -1;
}

void send_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// One reply body, or nothing when the server closed the connection.
std::optional<std::string> read_reply(int fd) {
    std::string buf;
    char chunk[4096];
    while (true) {
        if (buf.size() >= 4) {
            std::uint32_t n = static_cast<unsigned char>(buf[0]) | static_cast<unsigned char>(buf[1]) << 8 |
                              static_cast<unsigned char>(buf[2]) << 16 | static_cast<unsigned char>(buf[3]) << 24;
            if (buf.size() >= 4 + n) return buf.substr(4, n);
        }
        ssize_t r = ::recv(fd, chunk, sizeof chunk, 0);
        if (r <= 0) return std::nullopt;
        buf.append(chunk, static_cast<std::size_t>(r));
    }
}

std::string ping_frame() {
    return ipc::encode_frame(ipc::encode_request_body({1, "", ipc::cmd::Ping{}}));
}

class Server : public ::testing::Test {
protected:
    void start(ServiceTimings timings) {
        shared = std::make_unique<SharedHandler>(paths, timings);
        shutdown = std::make_unique<WatchFlag>(io.get_executor());
        server = std::make_unique<SocketServer>(paths.socket_path, timings);
        finished = asio::co_spawn(io, server->run(*shared, *shutdown), asio::use_future);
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
    bool wait_finished() { return finished.wait_for(std::chrono::seconds(5)) == std::future_status::ready; }

    TempDir dir;
    FakeTools tools;
    ServicePaths paths = testing::paths_in(dir);
    LogCapture logs{"corvale_service::pipe_server"};
    asio::io_context io;
    std::unique_ptr<SharedHandler> shared;
    std::unique_ptr<WatchFlag> shutdown;
    std::unique_ptr<SocketServer> server;
    std::future<void> finished;
    std::thread thread;
};

TEST_F(Server, IdleClientHitsDeadlineAndTheNextIsServed) {
    auto timings = testing::quick_timings();
    timings.connection_deadline = std::chrono::milliseconds(300);
    start(timings);
    int idle = connect_to(paths.socket_path);
    ASSERT_GE(idle, 0);
    int next = connect_to(paths.socket_path);  // queued in the backlog meanwhile
    send_all(next, ping_frame());
    EXPECT_EQ(read_reply(idle), std::nullopt);
    EXPECT_EQ(read_reply(next), R"({"success":true})");
    ::close(idle);
    ::close(next);
    EXPECT_NE(logs.text().find("warning Socket connection timed out (120s), disconnecting client"), std::string::npos);
}

TEST_F(Server, ShutdownDropsIdleClientThenStops) {
    start(testing::quick_timings());
    
    int fd = connect_to(paths.socket_path);
    send_all(fd, ping_frame());
    ASSERT_TRUE(read_reply(fd));
    EXPECT_EQ(fs::status(paths.socket_path).permissions() & fs::perms::all, fs::perms(0666));
    request_shutdown();
    EXPECT_EQ(read_reply(fd), std::nullopt);
    ::close(fd);
    ASSERT_TRUE(wait_finished());
    thread.join();
    EXPECT_NE(logs.text().find("info Socket server shutting down after client disconnect"), std::string::npos);
    EXPECT_FALSE(fs::exists(paths.socket_path));
}

TEST_F(Server, ShutdownWhileIdle) {
    start(testing::quick_timings());
    ASSERT_GE(connect_to(paths.socket_path), 0);  // wait until it listens; left unaccepted? no: served
    request_shutdown();
    ASSERT_TRUE(wait_finished());
    thread.join();
    EXPECT_NE(logs.text().find("Socket server listening on " + paths.socket_path), std::string::npos);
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
    SharedHandler shared2(paths, testing::quick_timings());
    WatchFlag flag(io2.get_executor());
    SocketServer broken(dir.path + "/file/sock", testing::quick_timings());
    testing::write_file(dir.path + "/file", "");
    auto done = asio::co_spawn(io2, broken.run(shared2, flag), asio::use_future);
    io2.run();
    done.get();
    EXPECT_NE(logs.text().find("error Failed to bind " + dir.path + "/file/sock: "), std::string::npos);
}

TEST_F(Server, ClientGoneBeforeReplyIsLoggedAndServingGoesOn) {
    auto timings = testing::quick_timings();
    timings.disconnect_pause = std::chrono::milliseconds(200);
    start(timings);
    int fd = connect_to(paths.socket_path);
    std::string token = shared->handler.ipc_token();
    send_all(fd, ipc::encode_frame(ipc::encode_request_body({1, token, ipc::cmd::Disconnect{}})));
    ::close(fd);
    int next = connect_to(paths.socket_path);
    send_all(next, ping_frame());
    EXPECT_EQ(read_reply(next), R"({"success":true})");
    ::close(next);
    EXPECT_NE(logs.text().find("warning Socket connection ended: "), std::string::npos);
}

}  // namespace
}  // namespace corvale::service
