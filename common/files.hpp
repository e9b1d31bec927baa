// File mechanics both programs share: whole reads, complete writes and the write-then-rename
// that leaves the old or the new file after a crash. Which files may be trusted stays with each
// program (the daemon's rules are in its own files unit).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace corvale::files {

struct FileOwner {
    uid_t uid;
    gid_t gid;
};

// How write_new_then_rename creates the new file.
struct NewFile {
    mode_t mode = 0600;
    // The daemon's files get `mode` whatever the umask; the client's per-user files leave the
    // umask to the user.
    bool umask_applies = false;
    std::optional<FileOwner> owner;
};

// Writes `text` from the start of the file; 0 or the errno of the failed write.
int write_all(int fd, std::string_view text);

// The rest of an open file, or the system's error text; "too large" once it passes `limit`.
std::expected<std::string, std::string> read_all(
    int fd, std::size_t limit = std::numeric_limits<std::size_t>::max());

// The whole file, following links, or the system's error text.
std::expected<std::string, std::string> read_file(const std::string& path);

// Creates `temp` (never through a link, never over an existing file), writes and syncs `text`,
// then renames it over `path`. On failure `temp` is removed and `path` untouched. 0 or the errno
// of the failing step.
int write_new_then_rename(const std::string& temp, const std::string& path, std::string_view text,
                          const NewFile& how);

}  // namespace corvale::files
