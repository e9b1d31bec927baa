// The OpenVPN reader against the installed openvpn: every configuration it admits is run by the
// real program with the daemon's own arguments, in an empty network namespace of its own (so it
// can never connect), under strace. openvpn must run no program, bind nothing but our management
// socket, open no file but the two we give it and the system's own, and change no file.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/openvpn_config.hpp"
#include "common/process.hpp"
#include "tests/support/files.hpp"
#include "tests/support/wait.hpp"

namespace corvale::readers {
namespace {

namespace fs = std::filesystem;

using test_support::read_file;
using test_support::TempDir;

bool shell(const std::string& command) {
    auto r =
        process::run("sh", std::vector<std::string>{"-c", command}, process::RunOptions::quiet());
    return r && r->success();
}

// The first double-quoted argument of a strace line, and the whole line.
std::string first_quoted(const std::string& line) {
    auto open = line.find('"');
    auto close = line.find('"', open + 1);
    return open == std::string::npos || close == std::string::npos
               ? std::string()
               : line.substr(open + 1, close - open - 1);
}

// What a traced run did that a client must not: each offending line.
std::vector<std::string> offences(const std::string& trace, const fs::path& dir) {
    const std::string ours = dir.string() + "/";
    std::vector<std::string> bad;
    int execs = 0;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        // "PID  call(...)": strace pads the pid when it follows several processes
        auto space = line.find(' ');
        if (space == std::string::npos) continue;
        auto start = line.find_first_not_of(' ', space);
        if (start == std::string::npos || line.compare(start, 4, "<...") == 0) continue;
        std::string call = line.substr(start, line.find_first_of("( ", start) - start);
        std::string path = first_quoted(line);
        bool mine = path.starts_with(ours);
        bool system = path.starts_with("/etc/") || path.starts_with("/usr/") ||
                      path.starts_with("/lib") || path.starts_with("/proc/") ||
                      path.starts_with("/sys/") || path == "/dev/urandom" || path == "/dev/null";
        if (call == "execve" || call == "execveat") {
            if (++execs > 1) bad.push_back(line);
        } else if (call == "open" || call == "openat" || call == "creat") {
            bool writes = call == "creat" || line.find("O_WRONLY") != std::string::npos ||
                          line.find("O_RDWR") != std::string::npos ||
                          line.find("O_CREAT") != std::string::npos ||
                          line.find("O_TRUNC") != std::string::npos;
            if (writes ? path != "/dev/null" : !(mine || system)) bad.push_back(line);
        } else if (call == "bind" || call == "connect") {
            if (line.find("AF_UNIX") != std::string::npos) {
                // its management socket; a name lookup may ask nscd
                bool nscd = path.ends_with("/nscd/socket");
                if (!(path == ours + "mgmt.sock" || (call == "connect" && nscd)))
                    bad.push_back(line);
            } else if (call == "bind" && line.find("AF_NETLINK") == std::string::npos) {
                bad.push_back(line);  // a listener on the network
            }
        } else if (call == "unlink" || call == "unlinkat") {
            if (path != ours + "mgmt.sock") bad.push_back(line);
        } else if (call != "listen" && call != "+++" && call != "---") {
            bad.push_back(line);  // renames, links, modes, owners, directories
        }
    }
    return bad;
}

TEST(OpenVpnRun, AdmittedConfigurationsOpenNoListenerFileOrProgram) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace of its own";
    for (const char* tool : {"openvpn", "strace", "unshare", "openssl"}) {
        if (!shell(std::string("command -v ") + tool)) GTEST_SKIP() << tool << " is not installed";
    }
    TempDir scratch;
    const fs::path pki = scratch.path / "pki";
    fs::create_directories(pki);
    const std::string make =
        "cd " + pki.string() +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout ca.key -out ca.crt -days 1 -subj /CN=ca 2>/dev/null"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout c.key "
        "-out c.csr -subj /CN=c 2>/dev/null"
        " && openssl x509 -req -in c.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out c.crt "
        "-days 1 2>/dev/null";
    ASSERT_TRUE(shell(make));
    const std::string inline_pki = "<ca>\n" + read_file(pki / "ca.crt") + "</ca>\n<cert>\n" +
                                   read_file(pki / "c.crt") + "</cert>\n<key>\n" +
                                   read_file(pki / "c.key") + "</key>\n";

    std::string static_key;
    for (int i = 0; i < 16; ++i) static_key += std::string(32, "0123456789abcdef"[i]) + "\n";
    std::vector<std::string> configs = {
        "client\ndev tun\nproto udp\nremote vpn.example.com 1194\nresolv-retry infinite\nnobind\n"
        "persist-key\npersist-tun\nremote-cert-tls server\ncipher AES-256-GCM\nverb 3\n",
        "client\ndev tap0\nproto tcp-client\nremote 198.51.100.7 443 tcp\nremote-random\n"
        "connect-retry 1 5\nping 10\nping-restart 60\nreneg-sec 0\ndata-ciphers "
        "AES-256-GCM:AES-128-GCM\nauth SHA256\ntls-version-min 1.2 or-highest\nallow-compression "
        "no\nverify-x509-name 'CN=vpn one' subject\nauth-nocache\nredirect-gateway def1 "
        "bypass-dhcp\npull-filter ignore \"dhcp-option DNS6\"\nroute 10.20.0.0 255.255.0.0 "
        "vpn_gateway 5\nroute-ipv6 fd00:20::/48\nmssfix 1450\nsndbuf 393216\nmute 20\n"
        "explicit-exit-notify 2\n",
        "pull\ntls-client\ndev corvale-tun\n<connection>\nremote 203.0.113.1 1194 udp\n"
        "</connection>\n<connection>\nremote 203.0.113.2 443 tcp-client\n"
        "http-proxy 203.0.113.9 3128\n</connection>\nroute-nopull\n",
        "client\nremote 192.0.2.1 1194\nsocks-proxy 192.0.2.9 1080\nport 1195\nkey-direction 1\n"
        "<tls-crypt>\n-----BEGIN OpenVPN Static key V1-----\n" +
            static_key + "-----END OpenVPN Static key V1-----\n</tls-crypt>\n",
        // providers' harmless extras, and options openvpn here does not know
        "client\nremote 192.0.2.3 1194\nfast-io\npasstos\ncomp-lzo\ncomp-noadapt\n"
        "replay-window 128 30\ntls-exit\ndown-pre\nroute-method exe\nscript-security 2\n"
        "setenv CLIENT_CERT 0\nsetenv FORWARD_COMPATIBLE 1\nsetenv opt block-outside-dns\n"
        "setenv opt tls-version-min 1.2\nkeysize 256\nkey-method 2\nblock-outside-dns\n"
        "register-dns\ndhcp-renew\ndhcp-release\nip-win32 dynamic 0 3600\nverb 9\n",
    };
    for (auto& c : configs) c += inline_pki;
    const std::size_t complete = configs.size();  // with keys: these get past their checks
    // and every admitted seed the fuzzer starts from
    for (const auto& entry : fs::directory_iterator(CORVALE_OPENVPN_CORPUS)) {
        std::string text = read_file(entry.path());
        if (!read_openvpn_config(text).error) configs.push_back(text);
    }

    struct Run {
        fs::path dir;
        process::Child child;
    };
    std::vector<Run> runs;
    for (std::size_t i = 0; i < configs.size(); ++i) {
        const auto read = read_openvpn_config(configs[i]);
        ASSERT_EQ(read.error, std::nullopt) << configs[i];
        fs::path dir = scratch.path / std::to_string(i);
        fs::create_directories(dir);
        std::ofstream(dir / "client.ovpn") << configs[i];
        std::ofstream(dir / "mgmt.pw") << "0123456789abcdef";
        fs::permissions(dir / "mgmt.pw", fs::perms::owner_read | fs::perms::owner_write);
        std::vector<std::string> args{
            "-n",
            "strace",
            "-f",
            "-qq",
            "-o",
            (dir / "trace").string(),
            "-e",
            "trace=execve,execveat,open,openat,creat,bind,listen,connect,unlink,unlinkat,rename,"
            "renameat,renameat2,mkdir,mkdirat,chmod,fchmodat,chown,fchownat,lchown,truncate,"
            "symlink,symlinkat,link,linkat",
            "--",
            "openvpn"};
        for (auto& a : openvpn_arguments((dir / "client.ovpn").string(), (dir / "mgmt.pw").string(),
                                         (dir / "mgmt.sock").string(), read)) {
            // Nobody here releases the daemon's hold: openvpn starts at once.
            if (a != "--management-hold") args.push_back(std::move(a));
        }
        // every option it took, in its log
        args.insert(args.end(), {"--verb", "4"});
        auto child =
            process::spawn("unshare", args, process::Stdio::null(),
                           process::Stdio::file((dir / "out").string(), O_WRONLY | O_CREAT, 0600),
                           process::Stdio::file((dir / "out").string(), O_WRONLY | O_APPEND, 0600));
        ASSERT_TRUE(child) << child.error();
        runs.push_back({dir, std::move(*child)});
    }
    // Until each has read its options, opened its management socket and tried its first remote
    // (openvpn restarts when that fails, as it must here), or has given up.
    (void)test_support::wait_for(
        [&] {
            for (auto& run : runs) {
                auto ended = run.child.try_wait();
                if (ended && !*ended &&
                    read_file(run.dir / "out").find("process restarting") == std::string::npos)
                    return false;
            }
            return true;
        },
        std::chrono::seconds(60));
    for (std::size_t i = 0; i < runs.size(); ++i) {
        auto& run = runs[i];
        // the traced openvpn is the first pid in its trace; strace ends with it
        std::string trace = read_file(run.dir / "trace");
        pid_t pid = std::atoi(trace.c_str());
        if (pid > 0) ::kill(pid, SIGTERM);
        // An openvpn that misses its TERM in the middle of a restart must not hold the test up.
        const bool ended = test_support::wait_for(
            [&] {
                auto r = run.child.try_wait();
                return !r || *r;
            },
            std::chrono::seconds(10));
        if (!ended) {
            if (pid > 0) ::kill(pid, SIGKILL);
            ::kill(run.child.pid(), SIGKILL);
        }
        (void)run.child.wait();
        trace = read_file(run.dir / "trace");
        std::string output = read_file(run.dir / "out");
        if (i < complete) {
            EXPECT_THAT(output, ::testing::HasSubstr("Current Parameter Settings")) << output;
        }
        for (const auto& line : offences(trace, run.dir))
            ADD_FAILURE() << "openvpn did what a client must not: " << line << "\nconfiguration:\n"
                          << read_file(run.dir / "client.ovpn");
    }
}

}  // namespace
}  // namespace corvale::readers
