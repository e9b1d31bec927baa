// Ping round trips on one connection to a running daemon: ping_roundtrip SOCKET [SECONDS]
// With --baseline instead of SOCKET, the far end is a minimal blocking echo of the same reply in a
// child process: the machine's own floor for one Unix-socket round trip between two processes.
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/ipc.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: ping_roundtrip SOCKET [SECONDS]\n");
        return 2;
    }
    double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
    using namespace corvale::ipc;
    int fd = -1;
    pid_t echo = -1;
    if (std::string(argv[1]) == "--baseline") {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 1;
        echo = ::fork();
        if (echo == 0) {
            ::close(pair[0]);
            const std::string reply = encode_frame(encode_response_body(ServiceResponse::ok()));
            char in[4096];
            for (;;) {
                std::size_t got = 0;
                std::uint32_t n = 0;
                while (got < 4 || got < 4 + n) {
                    ssize_t r = ::read(pair[1], in + got, sizeof in - got);
                    if (r <= 0) ::_exit(0);
                    got += static_cast<std::size_t>(r);
                    if (got >= 4) std::memcpy(&n, in, 4);
                }
                if (::write(pair[1], reply.data(), reply.size()) !=
                    static_cast<ssize_t>(reply.size()))
                    ::_exit(1);
            }
        }
        ::close(pair[1]);
        fd = pair[0];
    } else {
        fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", argv[1]);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            std::perror("connect");
            return 1;
        }
    }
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
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (echo > 0) {
        ::close(fd);
        ::waitpid(echo, nullptr, 0);
    }
    std::printf("%ld round trips in %.2f s: %.0f per second\n", count, elapsed, count / elapsed);
    return 0;
}
