// Temporary directories and whole-file helpers for tests of both programs.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace corvale::test_support {

// A path that reads as text where the daemon's tests join strings onto it and as a
// filesystem path where the client's tests join with `/`.
class TempPath : public std::string {
  public:
    using std::string::string;
    explicit TempPath(std::string text) : std::string(std::move(text)) {}
    operator std::filesystem::path() const { return std::filesystem::path(str()); }
    const std::string& str() const { return *this; }
    friend std::filesystem::path operator/(const TempPath& dir, const std::filesystem::path& rest) {
        return std::filesystem::path(dir.str()) / rest;
    }
};

// A fresh directory under the system's temporary directory, removed with all it holds.
struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    TempPath path;
};

// The file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Replaces the file's bytes, creating the directories above it when they are missing.
void write_file(const std::filesystem::path& path, std::string_view text);
// The permission bits (with set-id and sticky), 0 when the file cannot be examined.
unsigned file_mode(const std::filesystem::path& path);

}  // namespace corvale::test_support
