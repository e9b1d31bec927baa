/*
 * Follows raw descriptors through moves, release and reset, asking the kernel at each stage
 * whether they are still open.
 */
#include "common/unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <utility>

namespace corvale {
namespace {

// F_GETFD only reads the descriptor's flags, and it fails when the number is not open.
bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFd, ClosesOnceWhereverItEndsUp) {
    const int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        unique_fd a(raw);
        unique_fd b(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), raw);
        unique_fd c;
        c = std::move(b);
        EXPECT_TRUE(is_open(raw));
    }
    EXPECT_FALSE(is_open(raw));

    const int kept = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    {
        // The temporary is destroyed at the end of this statement, so the descriptor survives only
        // if release took it away first.
        EXPECT_EQ(unique_fd(kept).release(), kept);
    }
    EXPECT_TRUE(is_open(kept));
    unique_fd owner(kept);
    owner.reset();
    EXPECT_FALSE(is_open(kept));
}

}  // namespace
}  // namespace corvale
