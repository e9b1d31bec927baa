// `corvale`: answers the plain status itself and hands every other command, arguments and
// environment as they are, to the full client. It carries no more than the status needs and is
// linked on its own (see startup/), so a status starts without loading anything.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/src/status.hpp"

namespace {

// Beside this program as the build and the package lay it out; from the kernel's record of what
// runs, never from the command line or the environment.
std::string full_client() {
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof self) - 1) return CORVALE_FULL_CLIENT;
    std::string path(self, static_cast<std::size_t>(n));
    path.resize(path.rfind('/') + 1);
    return path + CORVALE_FULL_CLIENT_FROM_HERE;
}

}  // namespace

int main(int argc, char** argv) {
    if (auto json = corvale::cli::plain_status(argc, argv))
        return corvale::cli::plain_status_main(*json);
    const std::string full = full_client();
    ::execv(full.c_str(), argv);
    std::fprintf(stderr, "Error: cannot run %s: %s\n", full.c_str(), std::strerror(errno));
    return 1;
}
