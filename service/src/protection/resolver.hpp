// Points the system's resolver at a tunnel's DNS servers while the tunnel is up and puts back
// exactly what was there afterwards.
//
// With systemd-resolved answering lookups (its stub named in resolv.conf), the servers go on the
// tunnel's link with "~." as its routing domain, so every name is asked there; reverting the link
// undoes it. With Debian's resolvconf (resolv.conf a link into its run directory), the servers go
// in as a record of the tunnel's own, which resolvconf lists before the other links' records;
// deleting the record undoes it. Otherwise resolv.conf itself is replaced. The original is saved in
// the state directory first and survives a crash, so the next start puts it back:
// - a regular file is copied byte for byte, with its mode and owner;
// - a symbolic link is saved as a link and replaced by a file of our own, never written through:
//   its target belongs to whoever manages it (resolvconf, NetworkManager, systemd-resolved), who
//   may rewrite it at any time; putting the same link back hands resolution back to them;
// - a bind-mounted file (containers, `ip netns exec`) cannot be renamed over, so it is rewritten
//   in place.
// Nothing is put back over a file somebody else wrote while the tunnel was up.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "service/src/base/paths.hpp"
#include "service/src/screens/dns_options.hpp"

namespace corvale::service {

class ToolRunner;

// Whether a link at `link` holding `target` points into `dir`, by the names alone.
bool link_points_into(const std::string& link, const std::string& target, const std::string& dir);
// resolvconf's record for the tunnel: under the name "tun.IFACE" its interface-order puts it
// before the records of the ethernet and wireless links, whose servers are outside the tunnel.
std::string resolvconf_record_name(const std::string& interface);

class Resolver {
  public:
    // `tools` runs resolvectl and resolvconf.
    Resolver(const ServicePaths& paths, ToolRunner& tools) : paths_(paths), tools_(tools) {}
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;

    // `interface` carries the tunnel. Settings without servers leave everything as it is.
    boost::asio::awaitable<std::expected<void, std::string>> apply(std::string interface,
                                                                   DnsSettings dns);
    // Undoes apply; safe at any time and more than once, and at start-up for what a killed
    // daemon left.
    boost::asio::awaitable<void> restore();
    // The servers in use since the last apply.
    const std::vector<std::string>& servers() const { return servers_; }
    // resolv.conf may have changed under the tunnel (NetworkManager, dhclient at a lease
    // renewal): what the other program wrote becomes the copy put back at the end, and the
    // tunnel's servers go back in. After kMaxRewrites within kRewriteWindow the other program
    // wins; `overridden()` then says so until the next apply.
    enum class Kept { Unchanged, Rewritten, GaveUp };
    Kept keep(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
    bool overridden() const { return overridden_; }
    static constexpr std::size_t kMaxRewrites = 3;
    static constexpr std::chrono::seconds kRewriteWindow{60};

  private:
    bool resolved_in_charge() const;
    bool resolvconf_in_charge() const;
    // Through resolvconf; why not, when resolv.conf does not show the servers afterwards.
    boost::asio::awaitable<std::expected<void, std::string>> apply_resolvconf(std::string interface,
                                                                              DnsSettings dns);
    boost::asio::awaitable<void> remove_resolvconf_record();
    bool pending() const;
    std::expected<void, std::string> save_original();

    const ServicePaths& paths_;
    ToolRunner& tools_;
    std::vector<std::string> servers_;
    // What went into resolv.conf itself (not through systemd-resolved).
    std::optional<DnsSettings> written_;
    // What went in through resolvconf.
    std::optional<DnsSettings> recorded_;
    std::deque<std::chrono::steady_clock::time_point> rewrites_;
    bool overridden_ = false;
};

}  // namespace corvale::service
