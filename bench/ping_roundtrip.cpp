// Ping round trips on one connection to a running daemon: ping_roundtrip SOCKET [SECONDS]
// With --baseline instead of SOCKET, the far end is a minimal blocking echo of the same reply in a
// child process: the machine's own floor for one Unix-socket round trip between two processes.
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/ipc.hpp"

namespace {

using namespace corvale::ipc;

// A minimal blocking echo of the Ping reply in a child process, on one end of a socket pair:
// the machine's own floor for one Unix-socket round trip between two processes.
int start_echo(pid_t& child) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return -1;
    child = ::fork();
    if (child == 0) {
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
            if (::write(pair[1], reply.data(), reply.size()) != static_cast<ssize_t>(reply.size()))
                ::_exit(1);
        }
    }
    ::close(pair[1]);
    return pair[0];
}

int connect_to(const char* path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        std::perror("connect");
        return -1;
    }
    return fd;
}

// Round trips per second on `fd` for `seconds`; negative on a broken connection.
double loop(int fd, double seconds) {
    static const std::string frame = encode_frame(encode_request_body({1, "", cmd::Ping{}}));
    char buf[256];
    long count = 0;
    auto start = std::chrono::steady_clock::now();
    auto end = start + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (::write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size()))
            return -1;
        std::size_t want = 4 + 16, got = 0;  // {"success":true}
        while (got < want) {
            ssize_t n = ::read(fd, buf + got, sizeof buf - got);
            if (n <= 0) return -1;
            got += static_cast<std::size_t>(n);
        }
        ++count;
    }
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return count / elapsed;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: ping_roundtrip SOCKET|--baseline [SECONDS]\n"
                     "       ping_roundtrip --compare SOCKET [SECONDS]\n");
        return 2;
    }
    if (std::string(argv[1]) == "--compare") {
        // The daemon and the echo in alternating slices on one connection each, so both see the
        // same machine; medians of the slices, and the time per round trip as a ratio.
        if (argc < 3) return 2;
        double seconds = argc > 3 ? std::atof(argv[3]) : 6.0;
        int daemon = connect_to(argv[2]);
        pid_t child = -1;
        int echo = start_echo(child);
        if (daemon < 0 || echo < 0) return 1;
        const int slices = 20;
        std::vector<double> d, e;
        for (int i = 0; i < slices; ++i) {
            double slice = seconds / (2 * slices);
            double a = i % 2 ? loop(echo, slice) : loop(daemon, slice);
            double b = i % 2 ? loop(daemon, slice) : loop(echo, slice);
            if (a < 0 || b < 0) return 1;
            (i % 2 ? e : d).push_back(a);
            (i % 2 ? d : e).push_back(b);
        }
        ::close(echo);
        ::waitpid(child, nullptr, 0);
        double dm = median(d), em = median(e);
        std::printf("daemon:   %.0f round trips per second (median of %d slices)\n", dm, slices);
        std::printf("baseline: %.0f round trips per second (C echo, interleaved)\n", em);
        std::printf("Ping / floor: %.2fx time per round trip (target at most 1.1x)\n", em / dm);
        return 0;
    }
    double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
    int fd = -1;
    pid_t echo = -1;
    if (std::string(argv[1]) == "--baseline") {
        fd = start_echo(echo);
    } else {
        fd = connect_to(argv[1]);
    }
    if (fd < 0) return 1;
    auto start = std::chrono::steady_clock::now();
    double rate = loop(fd, seconds);
    if (rate < 0) return 1;
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (echo > 0) {
        ::close(fd);
        ::waitpid(echo, nullptr, 0);
    }
    std::printf("%.0f round trips in %.2f s: %.0f per second\n", rate * elapsed, elapsed, rate);
    return 0;
}
