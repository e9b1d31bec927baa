// Where the daemon keeps its files and how long it waits. Defaults are the production values;
// tests build components over a temporary directory or with shorter waits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/names.hpp"

namespace corvale::service {

// Excluded programs under systemd.
struct SystemdAccess {
    // There while systemd is the init system.
    std::string run_dir = "/run/systemd/system";
    // The manager's own socket for root: no bus daemon needed.
    std::string bus_address = "unix:path=/run/systemd/private";
    // Each operation (its calls and the wait for a job it started) is bounded by this in all;
    // they are synchronous and take a few milliseconds.
    std::chrono::milliseconds timeout{1000};
};

struct ServicePaths {
    std::string state_dir{names::kStateDir};
    std::string socket_path{names::kSocketPath};
    // Held with flock while the daemon runs; never removed, so every instance locks one inode.
    std::string lock_file = "/run/corvale.lock";
    std::string unit_file = "/etc/systemd/system/corvale.service";
    std::string urandom = "/dev/urandom";
    std::string net_class_dir = "/sys/class/net";    // where tunnel interfaces show up
    std::string if_inet6 = "/proc/net/if_inet6";     // the kernel's IPv6 addresses
    std::string proc_net_route = "/proc/net/route";  // the kernel's IPv4 routes
    std::string resolv_conf = "/etc/resolv.conf";
    std::string resolved_dir = "/run/systemd/resolve";  // there while systemd-resolved runs
    // Debian's resolvconf writes resolv.conf here and links /etc/resolv.conf to it.
    std::string resolvconf_dir = "/run/resolvconf";
    // Where the unified control-group tree may be mounted: a pure tree, then a hybrid's.
    std::vector<std::string> cgroup_mounts = {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"};
    std::string proc_dir = "/proc";
    // systemd's run directory and the manager's socket, for the excluded programs' scope.
    SystemdAccess systemd;
    // Where the tunnel programs are looked for, in order. Xray-core and sing-box are first
    // looked for next to the daemon's own executable.
    std::string self_exe = "/proc/self/exe";
    std::vector<std::string> proxy_program_dirs = {"/usr/lib/corvale", "/opt/corvale",
                                                   "/usr/local/bin", "/usr/bin"};
    std::vector<std::string> openvpn_dirs = {"/usr/sbin", "/usr/bin", "/usr/local/sbin"};
    // Xray-core's SOCKS port on loopback: the only one the proxy documents may name.
    std::uint16_t socks_port = names::kSocksPort;

    std::string wireguard_dir() const { return state_dir + "/wireguard"; }
    std::string openvpn_dir() const { return state_dir + "/openvpn"; }
    std::string xray_dir() const { return state_dir + "/xray"; }
    std::string token_file() const { return state_dir + "/" + std::string(names::kTokenFileName); }
    std::string cancel_file() const { return state_dir + "/cancel"; }
    std::string routes_file() const { return state_dir + "/routes"; }
    // Connected or disconnected, as the user last asked.
    std::string intent_file() const { return state_dir + "/intent"; }
    // Lockdown and auto-connect.
    std::string settings_file() const { return state_dir + "/settings"; }
    std::string wireguard_config() const { return wireguard_dir() + "/corvale0.conf"; }
    std::string openvpn_config() const { return openvpn_dir() + "/client.ovpn"; }
    std::string openvpn_password() const { return openvpn_dir() + "/mgmt.pw"; }
    std::string openvpn_pid() const { return openvpn_dir() + "/openvpn.pid"; }
    std::string openvpn_management_socket() const { return openvpn_dir() + "/mgmt.sock"; }
    std::string xray_config() const { return xray_dir() + "/xray-config.json"; }
    std::string xray_log() const { return xray_dir() + "/xray.log"; }
    std::string xray_pid() const { return xray_dir() + "/xray.pid"; }
    std::string singbox_config() const { return xray_dir() + "/config.json"; }
    std::string singbox_log() const { return xray_dir() + "/sing-box.log"; }
    std::string singbox_pid() const { return xray_dir() + "/singbox.pid"; }
    // What the resolver replaced, kept until it is put back.
    std::string dns_dir() const { return state_dir + "/dns"; }
    std::string saved_resolv_conf() const { return dns_dir() + "/resolv.conf"; }
    std::string saved_resolv_link() const { return dns_dir() + "/resolv.conf.link"; }
    std::string saved_resolv_absent() const { return dns_dir() + "/resolv.conf.absent"; }
    std::string resolved_link() const { return dns_dir() + "/resolved.link"; }
    std::string resolvconf_record() const { return dns_dir() + "/resolvconf.record"; }
};

struct ServiceTimings {
    std::chrono::milliseconds rate_limit{5000};
    std::chrono::milliseconds disconnect_pause{300};
    std::chrono::milliseconds singbox_term_grace{2000};
    std::chrono::milliseconds singbox_poll{100};
    std::chrono::milliseconds connection_deadline{120000};
    // Clients served at once; each may hold up to 1 MiB of unread request.
    std::size_t max_clients = 64;
    std::chrono::milliseconds accept_retry{1000};
    // After a reply, how long a connection keeps reading without waiting on the event loop: a
    // client that keeps its connection open sends its next frame within microseconds, and
    // catching it here saves a sleep and wake-up of the daemon, which cost more than a Ping.
    std::chrono::microseconds next_frame_spin{20};
    // Tunnel drivers.
    std::chrono::milliseconds tunnel_poll{500};  // WireGuard handshake, OpenVPN state, sing-box TUN
    int wireguard_polls = 50;
    int openvpn_polls = 60;
    std::chrono::milliseconds management_timeout{500};
    std::chrono::milliseconds socks_poll{150};
    int socks_polls = 40;
    int tun_polls = 40;
    // How often a connected tunnel is checked for a dead program or a vanished interface.
    std::chrono::milliseconds liveness_poll{1000};
    // Pauses before each attempt to bring a lost tunnel back; the last one repeats.
    std::vector<std::chrono::milliseconds> reconnect_delays{
        std::chrono::milliseconds(0),    std::chrono::milliseconds(1000),
        std::chrono::milliseconds(2000), std::chrono::milliseconds(4000),
        std::chrono::milliseconds(8000), std::chrono::milliseconds(16000),
        std::chrono::milliseconds(30000)};
    double reconnect_jitter = 0.2;
    // How long the kernel's link, address and route messages must pause before the uplink is
    // looked at: a new network arrives as a burst of them.
    std::chrono::milliseconds network_settle{300};
    // Packets sent into a tunnel with nothing coming back for this long: the tunnel's own
    // evidence is asked at every liveness_poll from then on, and decides.
    std::chrono::milliseconds silence_limit{3000};
    // A probe of our own through the tunnel waits this long for its answer; this many unanswered
    // in a row, from targets that answered before, are a dead path.
    std::chrono::milliseconds probe_timeout{1000};
    int probe_misses = 3;
    // Then it has this long to come back by itself before it is rebuilt.
    std::chrono::milliseconds silence_grace{2000};

    // How long each driver waits for its tunnel, as its failure message says.
    std::chrono::milliseconds wireguard_wait() const { return tunnel_poll * wireguard_polls; }
    std::chrono::milliseconds openvpn_wait() const { return tunnel_poll * openvpn_polls; }
    std::chrono::milliseconds tun_wait() const { return tunnel_poll * tun_polls; }
};

}  // namespace corvale::service
