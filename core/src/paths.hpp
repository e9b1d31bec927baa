// Where the client keeps its per-user files, and how it writes them.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvale::core {

// XDG_CONFIG_HOME when set and absolute, else the home directory's ".config" (HOME when set and
// non-empty, else the user database). Absent when no home directory is known.
std::optional<std::filesystem::path> user_config_dir();

// Every per-user path of the client, derived from one configuration directory so that tests
// can point the whole client at a temporary directory.
struct ClientPaths {
    std::optional<std::filesystem::path> config_dir;

    static ClientPaths from_environment() { return {user_config_dir()}; }

    std::optional<std::filesystem::path> app_dir() const { return sub("com.corvale.app"); }
    std::optional<std::filesystem::path> domain_cache_file() const {
        return sub("com.corvale.app/domain_config.json");
    }
    std::optional<std::filesystem::path> servers_cache_file() const {
        return sub("com.corvale.app/servers_cache.json");
    }
    std::optional<std::filesystem::path> cert_cache_dir() const {
        return sub("com.corvale.app/cert_cache");
    }
    std::optional<std::filesystem::path> token_dir() const { return sub("corvale"); }

  private:
    std::optional<std::filesystem::path> sub(const char* rel) const {
        if (!config_dir) return std::nullopt;
        return *config_dir / rel;
    }
};

// Writes `data` to a new temporary file in the same directory, created with `mode` (subject to
// the umask), and renames it over `path`: readers never see a partial file.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view data, unsigned mode);

// The whole file, or the system's error text.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// Rust-style debug forms used in log records: "x" with escapes, and ["a", "b"].
std::string debug_quote(std::string_view text);
std::string debug_list(const std::vector<std::string>& items);

}  // namespace corvale::core
