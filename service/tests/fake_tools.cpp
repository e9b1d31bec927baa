#include "service/tests/fake_tools.hpp"

#include <stdlib.h>

#include <filesystem>

#include "service/src/base/async.hpp"

namespace corvale::service::testing {

namespace fs = std::filesystem;

ServicePaths paths_in(const TempDir& dir) {
    ServicePaths p;
    p.state_dir = dir.path + "/state";
    p.socket_path = dir.path + "/run/corvale.sock";
    p.lock_file = dir.path + "/run/corvale.lock";
    p.unit_file = dir.path + "/corvale.service";
    // The stand-in wg-quick creates no interface: corvale0 is always there unless a test removes
    // it; proxy tests create corvale-tun themselves.
    p.net_class_dir = dir.path + "/net";
    // Never the machine's own resolver; systemd-resolved is absent unless a test makes the
    // directory.
    p.resolv_conf = dir.path + "/resolv.conf";
    p.resolved_dir = dir.path + "/resolved";
    p.resolvconf_dir = dir.path + "/resolvconf";
    p.if_inet6 = dir.path + "/if_inet6";  // no IPv6 anywhere unless a test writes some
    // Tunnel programs come only from the test's own bin directory.
    p.self_exe = dir.path + "/no-exe";
    p.proxy_program_dirs = {dir.path + "/bin"};
    p.openvpn_dirs = {dir.path + "/bin"};
    // Makes net and corvale0 in one go. The state, run and bin directories are not created here,
    // so a test that writes there has to make them first.
    fs::create_directories(p.net_class_dir + "/corvale0");
    return p;
}

ServiceTimings quick_timings() {
    ServiceTimings t;
    t.supervisor.disconnect_pause = std::chrono::milliseconds(10);
    t.tunnels.singbox_poll = std::chrono::milliseconds(20);
    t.server.accept_retry = std::chrono::milliseconds(10);
    t.tunnels.tunnel_poll = std::chrono::milliseconds(10);
    t.tunnels.wireguard_polls = 3;
    t.tunnels.openvpn_polls = 3;
    t.tunnels.socks_poll = std::chrono::milliseconds(10);
    t.tunnels.socks_polls = 3;
    t.tunnels.tun_polls = 3;
    return t;
}

FakeTools::FakeTools() : log_path_(dir_.path + "/calls.log") {
    write_file(log_path_, "");
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    ::setenv("PATH", (std::string(CORVALE_FAKE_TOOLS_DIR) + ":" + old_path_).c_str(), 1);
    ::setenv("CORVALE_FAKE_LOG", log_path_.c_str(), 1);
}

FakeTools::~FakeTools() {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("CORVALE_FAKE_LOG");
    // The variables are removed, not put back to an earlier value. A name set twice is listed
    // twice, and removing it a second time does nothing.
    for (const auto& v : vars_) ::unsetenv(v.c_str());
}

void FakeTools::set(const std::string& var, const std::string& value) {
    ::setenv(var.c_str(), value.c_str(), 1);
    vars_.push_back(var);
}

void RecordingTools::on(std::string prefix, ToolAnswer answer) {
    table_.emplace_back(std::move(prefix), std::move(answer));
}

std::string RecordingTools::log() const {
    std::string all;
    // The loop works on a view, so trimming newlines shortens what is printed and leaves the
    // recorded call as it was.
    for (std::string_view call : calls) {
        // As the stand-ins write it: what was fed in without its closing newlines, then one.
        while (call.ends_with('\n')) call.remove_suffix(1);
        all.append(call).push_back('\n');
    }
    return all;
}

boost::asio::awaitable<ToolResult> RecordingTools::run(std::string program,
                                                       std::vector<std::string> args,
                                                       process::RunOptions options) {
    std::string line = program;
    for (const auto& arg : args) line += " " + arg;
    std::string call = line;
    if (options.input) call += "\n" + std::string(*options.input);
    // Recorded before the delay, so a test can already see a call whose answer is still held back.
    calls.push_back(call);
    if (delay.count() > 0) co_await sleep_for(delay);
    if (answer) co_return answer(call);
    process::RunResult result;
    result.status.exited = true;
    result.status.code = 0;
    // Walks backwards so that the latest matching entry wins: after on("nft", a) and then on("nft
    // -f -", b), the call "nft -f -" gets b, but registered the other way round it gets a.
    for (auto entry = table_.rbegin(); entry != table_.rend(); ++entry) {
        const auto& [prefix, a] = *entry;
        if (!line.starts_with(prefix)) continue;
        result.out = a.out;
        result.err = a.err;
        result.status.code = a.status;
        co_return result;
    }
    // The last argument is taken as the interface: "ip -j addr show dev corvale0" reports corvale0
    // as UP, and the same look at routes gives an empty list.
    if (program == "ip" && args.size() >= 2 && args[0] == "-j" && args[1] != "-4" &&
        args[1] != "-6") {
        result.out =
            args[1] == "addr" ? "[{\"ifname\":\"" + args.back() + "\",\"flags\":[\"UP\"]}]" : "[]";
    }
    co_return result;
}

}  // namespace corvale::service::testing
