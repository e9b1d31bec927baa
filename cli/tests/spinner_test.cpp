#include "cli/src/spinner.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <thread>

namespace corvale::cli {
namespace {

using namespace std::chrono_literals;

std::string drain(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    return out;
}

TEST(Spinner, Frame) {
    EXPECT_EQ(spinner_frame(0, 0ms, "Waiting"), "\r\x1b[2K⠋ Waiting 0s");
    EXPECT_EQ(spinner_frame(11, 3999ms, "Waiting"), "\r\x1b[2K⠙ Waiting 3s");
}

TEST(Spinner, DrawsOnATerminalAndErasesItsLine) {
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    {
        Spinner spinner(slave, "Waiting for the tunnel", 10ms);
        std::this_thread::sleep_for(80ms);
    }
    const std::string shown = drain(master);
    ::close(master);
    ::close(slave);
    EXPECT_THAT(shown, ::testing::HasSubstr("⠋ Waiting for the tunnel 0s")) << shown;
    EXPECT_THAT(shown, ::testing::HasSubstr("⠙ Waiting for the tunnel 0s")) << shown;
    ASSERT_GE(shown.size(), kSpinnerErase.size());
    EXPECT_EQ(shown.substr(shown.size() - kSpinnerErase.size()), kSpinnerErase);
    EXPECT_THAT(shown, ::testing::Not(::testing::HasSubstr("\n")));  // one line, redrawn in place
}

TEST(Spinner, SilentWhenNotATerminal) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        Spinner spinner(fds[1], "Waiting", 1ms);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(drain(fds[0]), "");
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace corvale::cli
