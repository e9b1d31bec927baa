/*
 * Reads and writes whole files through raw descriptors and hands failures back as errno values or
 * system text. Reads and writes interrupted by a signal are retried. Replacing a file goes through
 * a temporary one that is filled and synced before the rename, so the target gets complete
 * content.
 */
#include "common/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/process.hpp"

namespace corvale::files {

int write_all(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        // After a short write the loop resumes at done, in the text and in the file alike.
        ssize_t w = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return w < 0 ? errno : EIO;
        done += static_cast<std::size_t>(w);
    }
    return 0;
}

std::expected<std::string, std::string> read_all(int fd, std::size_t limit) {
    std::string text;
    char chunk[8192];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(process::os_error(errno));
        if (n == 0) return text;
        text.append(chunk, static_cast<std::size_t>(n));
        if (text.size() > limit) return std::unexpected(std::string("too large"));
    }
}

std::expected<std::string, std::string> read_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(process::os_error(errno));
    auto text = read_all(fd);
    ::close(fd);
    return text;
}

int write_new_then_rename(const std::string& temp, const std::string& path, std::string_view text,
                          const NewFile& how) {
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, how.mode);
    if (fd < 0) return errno;
    int err = 0;
    // open masks the mode with the umask, so fchmod sets the exact bits afterwards.
    if (!how.umask_applies && ::fchmod(fd, how.mode) != 0) err = errno;
    if (!err && how.owner && ::fchown(fd, how.owner->uid, how.owner->gid) != 0) err = errno;
    if (!err) err = write_all(fd, text);
    if (!err && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && !err) err = errno;
    if (!err && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
    // A failed open has already returned, so a temp that existed beforehand is not removed.
    if (err) ::unlink(temp.c_str());
    return err;
}

}  // namespace corvale::files
