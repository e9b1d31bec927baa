#include "cli/src/spinner.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <string>
#include <string_view>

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

// What the terminal shows until `text` appears in it (everything, when it never does).
std::string read_until(int fd, std::string_view text) {
    std::string out;
    char buf[4096];
    while (out.find(text) == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) break;
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

TEST(Spinner, DrawsOnATerminalAndErasesItsLine) {
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    std::string shown;
    {
        Spinner spinner(slave, "Waiting for the tunnel", 10ms);
        shown = read_until(master, "⠙ Waiting for the tunnel");  // the second frame
    }
    // A mark of our own after the spinner is gone: once it is through, so is all it wrote.
    constexpr std::string_view kMark = "<mark>";
    ASSERT_EQ(::write(slave, kMark.data(), kMark.size()), static_cast<ssize_t>(kMark.size()));
    shown += read_until(master, kMark);
    ASSERT_TRUE(shown.ends_with(kMark)) << shown;
    shown.resize(shown.size() - kMark.size());
    ::close(master);
    ::close(slave);
    EXPECT_THAT(shown, ::testing::HasSubstr("⠋ Waiting for the tunnel 0s")) << shown;
    EXPECT_THAT(shown, ::testing::HasSubstr("⠙ Waiting for the tunnel 0s")) << shown;
    ASSERT_GE(shown.size(), kSpinnerErase.size());
    EXPECT_EQ(shown.substr(shown.size() - kSpinnerErase.size()), kSpinnerErase);
    EXPECT_THAT(shown, ::testing::Not(::testing::HasSubstr("\n")));  // one line, redrawn in place
}

TEST(Spinner, AWaitShorterThanTheDelayShowsNothing) {
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    {
        Spinner spinner(slave, "Waiting", 10ms, 10s);
        ::usleep(50000);
    }
    EXPECT_EQ(drain(master), "");
    {
        Spinner spinner(slave, "Waiting", 10ms, 20ms);
        // Counted from the start of the wait, delay included.
        EXPECT_THAT(read_until(master, "Waiting 0s"), ::testing::HasSubstr("⠋ Waiting 0s"));
    }
    ::close(master);
    ::close(slave);
}

TEST(Spinner, SilentWhenNotATerminal) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // A spinner that ran would at least erase its line when it goes.
    {
        Spinner spinner(fds[1], "Waiting", 1ms);
    }
    EXPECT_EQ(drain(fds[0]), "");
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace corvale::cli
