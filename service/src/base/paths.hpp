// Where the daemon keeps its files. Defaults are the production values; tests build components
// over a temporary directory.
#pragma once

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

}  // namespace corvale::service
