/*
 * Writes, replaces, links, reads and removes files for the daemon, turning errno values into text
 * where a caller needs a reason. Replacement goes through a temporary name beside the target and a
 * rename; replace_file falls back to rewriting the existing inode where a rename is refused.
 * O_NOFOLLOW guards the last path component only, so links in parent directories are still
 * followed. Where several steps can fail, the first errno is kept and a later close cannot hide
 * it.
 */
#include "service/src/system/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/files.hpp"
#include "common/process.hpp"

namespace corvale::service {

namespace {

using files::write_all;

// Returns the errno of the failing step, 0 on success.
int replace_by_rename(const std::string& path, std::string_view text, mode_t mode,
                      std::optional<FileOwner> owner) {
    // A stale one from a crash is replaced.
    const std::string tmp = path + ".corvale-new";
    ::unlink(tmp.c_str());
    return files::write_new_then_rename(tmp, path, text, {mode, false, owner});
}

// Without O_CREAT a missing file fails with ENOENT, and without O_TRUNC the new bytes go over the
// old ones from offset 0.
int replace_in_place(const std::string& path, std::string_view text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = write_all(fd, text);
    // Cuts off what a longer old file leaves behind: 40 new bytes over 100 old ones leave 60 stale
    // bytes until the length is set to 40.
    if (!err && ::ftruncate(fd, static_cast<off_t>(text.size())) != 0) err = errno;
    if (!err && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && !err) err = errno;
    return err;
}

bool is_mount_root(const std::string& path) {
    struct statx stx{};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &stx) != 0) return false;
    // The mask says whether the kernel reports this attribute at all. Without that bit the answer
    // is false, and replace_file learns of the mount from EBUSY instead.
    return (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
           (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

}  // namespace

std::expected<void, std::string> write_file(const std::string& path, std::string_view text,
                                            mode_t mode) {
    // The mode passed here counts only for a file being created and is reduced by the umask;
    // fchmod makes it exact.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return std::unexpected(process::os_error(errno));
    (void)::fchmod(fd, mode);  // an older file may have had another mode
    int err = write_all(fd, text);
    if (::close(fd) != 0 && !err) err = errno;
    if (err) return std::unexpected(process::os_error(err));
    return {};
}

std::expected<void, std::string> write_file_atomic(const std::string& path, std::string_view text,
                                                   mode_t mode, std::optional<FileOwner> owner) {
    if (int err = replace_by_rename(path, text, mode, owner))
        return std::unexpected(process::os_error(err));
    return {};
}

// Bind-mounted files refuse a rename over them (EBUSY); older kernels do not say they are one.
std::expected<void, std::string> replace_file(const std::string& path, std::string_view text,
                                              mode_t mode, std::optional<FileOwner> owner) {
    if (!is_mount_root(path)) {
        int err = replace_by_rename(path, text, mode, owner);
        if (err == 0) return {};
        // Only EBUSY leads on to the in-place write, where `mode` and `owner` are not applied
        // because the inode stays.
        if (err != EBUSY) return std::unexpected(process::os_error(err));
    }
    if (int err = replace_in_place(path, text)) return std::unexpected(process::os_error(err));
    return {};
}

std::expected<void, std::string> replace_by_link(const std::string& path,
                                                 const std::string& target) {
    const std::string tmp = path + ".corvale-new";
    ::unlink(tmp.c_str());
    // symlink fails on a name that exists, so the link is made beside `path` and renamed over it.
    if (::symlink(target.c_str(), tmp.c_str()) != 0)
        return std::unexpected(process::os_error(errno));
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        // Saved first, since unlink may change errno.
        int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(process::os_error(err));
    }
    return {};
}

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    // An empty file sets failbit on `ss`, not badbit on `in`, so it still returns an empty string.
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return ss.str();
}

std::optional<std::string> read_file_no_follow(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto text = read_all(fd);
    ::close(fd);
    if (!text) return std::nullopt;
    return std::move(*text);
}

std::expected<std::optional<std::string>, std::string> read_private_file(const std::string& path,
                                                                         std::size_t limit) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, which the type check then
    // rejects.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>{};
        if (errno == ELOOP) return std::unexpected("it is a symbolic link");
        return std::unexpected(process::os_error(errno));
    }
    struct stat st{};
    std::expected<std::string, std::string> text = std::unexpected("");
    // The checks use the open descriptor, so the file judged is the file read even if `path` is
    // replaced meanwhile.
    if (::fstat(fd, &st) != 0) {
        text = std::unexpected(process::os_error(errno));
    } else if (!S_ISREG(st.st_mode)) {
        text = std::unexpected("not a regular file");
    } else if (st.st_uid != ::geteuid()) {
        text = std::unexpected(fmt::format("owned by uid {}", st.st_uid));
    } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        text = std::unexpected("writable by others");
    } else {
        text = read_all(fd, limit);
    }
    ::close(fd);
    if (!text) return std::unexpected(text.error());
    return std::optional<std::string>{std::move(*text)};
}

bool exists_no_follow(const std::string& path) {
    struct stat st{};
    // A dangling link counts as existing; any lstat failure counts as absent.
    return ::lstat(path.c_str(), &st) == 0;
}

void remove_quietly(const std::string& path) {
    std::error_code ec;
    // Removes a link itself, not its target.
    std::filesystem::remove(path, ec);
}

}  // namespace corvale::service
