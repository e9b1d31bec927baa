/*
 * Whole-file reads, writes and removal that report failure through the return value or drop it.
 */
#include "service/src/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/process.hpp"

namespace corvale::service {

std::expected<void, std::string> write_file(const std::string& path, std::string_view text,
                                            mode_t mode) {
    // The umask can take bits off mode here; fchmod is not subject to it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return std::unexpected(process::os_error(errno));
    (void)::fchmod(fd, mode);  // an older file may have had another mode
    std::size_t done = 0;
    // write may take part of the text: if 4 of 10 bytes go, the next call starts at offset 4 with
    // 6 left.
    while (done < text.size()) {
        ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            // Saved first, because close may overwrite errno.
            int err = w < 0 ? errno : EIO;
            ::close(fd);
            return std::unexpected(process::os_error(err));
        }
        done += static_cast<std::size_t>(w);
    }
    if (::close(fd) != 0) return std::unexpected(process::os_error(errno));
    return {};
}

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    // An empty file gives an empty string, not nullopt.
    return ss.str();
}

// The error_code overload keeps a failed removal from throwing.
void remove_quietly(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

}  // namespace corvale::service
