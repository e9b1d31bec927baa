// Ping round trips on one connection to a running daemon: ping_roundtrip SOCKET [SECONDS]
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/ipc.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: ping_roundtrip SOCKET [SECONDS]\n");
        return 2;
    }
    double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", argv[1]);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("connect");
        return 1;
    }
    using namespace corvale::ipc;
    const std::string frame = encode_frame(encode_request_body({1, "", cmd::Ping{}}));
    char buf[256];
    long count = 0;
    auto start = std::chrono::steady_clock::now();
    auto end = start + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (::write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) return 1;
        std::size_t want = 4 + 16, got = 0;  // {"success":true}
        while (got < want) {
            ssize_t n = ::read(fd, buf + got, sizeof buf - got);
            if (n <= 0) return 1;
            got += static_cast<std::size_t>(n);
        }
        ++count;
    }
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%ld round trips in %.2f s: %.0f per second\n", count, elapsed, count / elapsed);
    return 0;
}
