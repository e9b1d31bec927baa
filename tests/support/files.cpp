/*
 * Gives tests a scratch directory tied to an object's lifetime, and reads and writes whole files
 * in binary mode so bytes stay unchanged.
 */
#include "tests/support/files.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace corvale::test_support {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "corvale-test-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the string's own writable
    // buffer.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path = TempPath(std::move(tmpl));
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path.str(), ec);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& path, std::string_view text) {
    // A bare name such as "a.txt" has no parent to create.
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

unsigned file_mode(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

}  // namespace corvale::test_support
