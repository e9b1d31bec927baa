/*
 * Checks replacing a file through a temporary one and reading files under a size limit, on real
 * files in a temporary directory. The tests look at what is left on disk as well as at the
 * returned error, so a failed replacement must keep the old content and clean up after itself.
 */
#include "common/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/process.hpp"
#include "tests/support/files.hpp"

namespace corvale::files {
namespace {

namespace fs = std::filesystem;
using test_support::file_mode;
using test_support::TempDir;

// Restores the umask a test changed.
struct Umask {
    // The umask belongs to the whole process; the destructor puts it back even when an ASSERT
    // leaves the test early.
    explicit Umask(mode_t mask) : old(::umask(mask)) {}
    ~Umask() { ::umask(old); }
    mode_t old;
};

TEST(WriteNewThenRename, ModeIsExactUnlessTheUmaskApplies) {
    Umask mask(022);
    TempDir dir;
    const std::string path = dir.path + "/file";
    // With umask 022, 0666 becomes 0644 where the umask applies and stays 0666 where it does not.
    // 0600 has no bits for it to clear.
    struct Case {
        mode_t mode;
        bool umask_applies;
        unsigned expected;
    } cases[] = {{0644, false, 0644}, {0666, false, 0666}, {0666, true, 0644}, {0600, true, 0600}};
    for (const auto& c : cases) {
        test_support::write_file(path, "old");
        ASSERT_EQ(write_new_then_rename(path + ".new", path, "new", {c.mode, c.umask_applies, {}}),
                  0);
        EXPECT_EQ(test_support::read_file(path), "new");
        EXPECT_EQ(file_mode(path), c.expected) << std::oct << c.mode << " " << c.umask_applies;
        EXPECT_FALSE(fs::exists(path + ".new"));
    }
}

TEST(WriteNewThenRename, AFailedStepLeavesTheOldFileAndNoTemporary) {
    TempDir dir;
    const std::string path = dir.path + "/file";
    test_support::write_file(path, "old");
    // Something where the temporary file goes: never written through, never replaced.
    test_support::write_file(dir.path + "/target", "keep");
    fs::create_symlink(dir.path + "/target", path + ".new");
    EXPECT_EQ(write_new_then_rename(path + ".new", path, "new", {}), EEXIST);
    EXPECT_EQ(test_support::read_file(dir.path + "/target"), "keep");
    // The name must be free again, or the next call would stop at EEXIST before reaching the
    // rename.
    fs::remove(path + ".new");

    // A directory cannot be renamed over.
    fs::create_directory(dir.path + "/dir");
    EXPECT_EQ(write_new_then_rename(path + ".new", dir.path + "/dir", "new", {}), EISDIR);
    EXPECT_FALSE(fs::exists(path + ".new"));
    EXPECT_EQ(test_support::read_file(path), "old");
}

TEST(ReadAll, LimitAndErrors) {
    TempDir dir;
    const std::string path = dir.path + "/file";
    test_support::write_file(path, std::string(10000, 'x'));
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_all(fd, 9999), std::unexpected(std::string("too large")));
    // The first read moved the offset, so without rewinding the second would not see all 10000
    // bytes. The limit is inclusive.
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    EXPECT_EQ(read_all(fd, 10000)->size(), 10000u);
    ::close(fd);

    EXPECT_EQ(read_file(path)->size(), 10000u);
    EXPECT_EQ(read_file(dir.path + "/missing"), std::unexpected(process::os_error(ENOENT)));
    EXPECT_EQ(read_file(dir.path), std::unexpected(process::os_error(EISDIR)));
}

}  // namespace
}  // namespace corvale::files
