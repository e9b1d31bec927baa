/* The least `corvale status` can cost: the same socket traffic in plain C. Like the command, it
 * reads the token file for each request, asks "Ping" on one connection and "GetStatus" on a
 * second, and prints the two lines of a disconnected status. The yardstick for the whole-process
 * time of `corvale status`. */
#define _GNU_SOURCE /* memmem */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static int read_all(int fd, char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, buf + got, n - got);
        if (r <= 0) return -1;
        got += (size_t)r;
    }
    return 0;
}

static char reply[1 << 20];

/* One request on a fresh connection; the reply's length, or -1. */
static int exchange(const char* command) {
    char token[256] = {0};
    int tf = open("/var/lib/corvale/ipc_token", O_RDONLY | O_CLOEXEC);
    if (tf >= 0) {
        ssize_t n = read(tf, token, sizeof token - 1);
        close(tf);
        while (n > 0 && (token[n - 1] == '\n' || token[n - 1] == ' ')) token[--n] = 0;
    }
    char body[512];
    int len =
        snprintf(body + 4, sizeof body - 4,
                 "{\"version\":1,\"token\":\"%s\",\"command\":{\"type\":\"%s\"}}", token, command);
    for (int i = 0; i < 4; ++i) body[i] = (char)((len >> (8 * i)) & 0xff);

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {.sun_family = AF_UNIX};
    strcpy(addr.sun_path, "/run/corvale.sock");
    if (connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) return -1;
    if (write(fd, body, (size_t)len + 4) != len + 4) return -1;
    unsigned char hdr[4];
    if (read_all(fd, (char*)hdr, 4) != 0) return -1;
    uint32_t n = hdr[0] | hdr[1] << 8 | hdr[2] << 16 | (uint32_t)hdr[3] << 24;
    if (n > sizeof reply || read_all(fd, reply, n) != 0) return -1;
    close(fd);
    return (int)n;
}

int main(void) {
    int n = exchange("Ping");
    if (n < 0 || !memmem(reply, (size_t)n, "\"success\":true", 14)) return 1;
    n = exchange("GetStatus");
    if (n < 0 || !memmem(reply, (size_t)n, "\"success\":true", 14)) return 1;
    fputs("Daemon:   running\n", stdout);
    fputs(memmem(reply, (size_t)n, "\"Connected\"", 11) ? "Tunnel:   Connected\n"
                                                        : "Tunnel:   Disconnected\n",
          stdout);
    return 0;
}
