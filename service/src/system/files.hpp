// The daemon's file reading and writing. Everything here runs as root on paths inside its own
// directories or /etc: a symbolic link where a file should be is never followed unless a
// function says so.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/files.hpp"

namespace corvale::service {

using files::FileOwner;
using files::read_all;

// Creates or truncates `path` with `mode` (also forced on an existing file) and writes `text`.
// A symbolic link at `path` is refused rather than followed.
std::expected<void, std::string> write_file(const std::string& path, std::string_view text,
                                            mode_t mode);

// A complete file next to `path` (a stale one is replaced), renamed over it: after a crash
// `path` is the old or the new file.
std::expected<void, std::string> write_file_atomic(const std::string& path, std::string_view text,
                                                   mode_t mode,
                                                   std::optional<FileOwner> owner = std::nullopt);

// As write_file_atomic, but a file that is a mount point (a bind-mounted resolv.conf) keeps its
// inode and only its bytes change.
std::expected<void, std::string> replace_file(const std::string& path, std::string_view text,
                                              mode_t mode, std::optional<FileOwner> owner);

// Puts a symbolic link to `target` at `path` in one step.
std::expected<void, std::string> replace_by_link(const std::string& path,
                                                 const std::string& target);

// Follows links (system files such as /proc entries and counters).
std::optional<std::string> read_file(const std::string& path);
std::optional<std::string> read_file_no_follow(const std::string& path);

// A file of the daemon's own state, read only when it can be trusted: a regular file, not a
// link, owned by us and writable by nobody else. Nothing when it does not exist; otherwise why
// it cannot be used.
std::expected<std::optional<std::string>, std::string> read_private_file(const std::string& path,
                                                                         std::size_t limit);

bool exists_no_follow(const std::string& path);
void remove_quietly(const std::string& path);

}  // namespace corvale::service
