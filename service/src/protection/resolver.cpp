/*
 * Moves the system's name lookups onto a tunnel's DNS servers and undoes that from marker files in
 * the state directory. apply first undoes any earlier change, then takes one of three routes:
 * systemd-resolved, resolvconf, or a resolv.conf of its own, which also steps in when resolvconf
 * fails. The marker is written before the system is touched, and restore goes by the markers
 * rather than by members, so a new process can undo what a dead one did. While the tunnel is up,
 * keep puts the file back when another program changes it, up to a limit.
 */
#include "service/src/protection/resolver.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "common/log.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "service/src/base/tools.hpp"
#include "service/src/protection/interface_name.hpp"
#include "service/src/system/files.hpp"

namespace corvale::service {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constinit const log::Logger logger{"corvale_service::resolver"};

std::string join(const std::vector<std::string>& list) {
    std::string out;
    for (const auto& s : list) out += (out.empty() ? "" : ", ") + s;
    return out;
}

// Looks through PATH in order, or through /usr/bin and /bin when it is unset. With
// "/usr/sbin:/usr/bin" it tries /usr/sbin/NAME, then /usr/bin/NAME.
bool on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/bin:/bin";
    while (true) {
        auto colon = dirs.find(':');
        // Without a colon left, substr(0, npos) takes the whole rest, so the last directory is
        // tried before the loop ends.
        std::string candidate = std::string(dirs.substr(0, colon)) + "/" + name;
        struct stat st{};
        // The type is checked as well because a directory of that name can pass X_OK too.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
        if (colon == std::string_view::npos) return false;
        dirs.remove_prefix(colon + 1);
    }
}

using ResolverResult = std::expected<void, std::string>;

asio::awaitable<ResolverResult> run_resolvectl(ToolRunner& tools, std::vector<std::string> args) {
    // Copied for the error text, since `args` is moved away below. `args` must hold at least the
    // verb.
    const std::string verb = args[0];
    auto r = co_await tools.run("resolvectl", std::move(args), process::RunOptions::stderr_only());
    if (!r) co_return std::unexpected("Failed to run resolvectl: " + r.error().message);
    if (!r->success()) {
        co_return std::unexpected("resolvectl " + verb + " failed: " + text::output_text(r->err));
    }
    co_return ResolverResult{};
}

// Whether `path` lies inside `dir`, both absolute and normal.
bool inside(const fs::path& path, const fs::path& dir) {
    // Compares whole components: /run/resolvconf2/x is not inside /run/resolvconf, though its text
    // begins the same way.
    auto p = path.begin();
    for (const auto& part : dir) {
        if (part.empty()) continue;  // a trailing slash
        if (p == path.end() || *p != part) return false;
        ++p;
    }
    // Something must remain after `dir`, so the directory is not inside itself.
    return p != path.end();
}

}  // namespace

bool link_points_into(const std::string& link, const std::string& target, const std::string& dir) {
    const fs::path to(target);
    // A relative target counts from the link's own directory: /etc/resolv.conf holding
    // "../run/resolvconf/resolv.conf" becomes /run/resolvconf/resolv.conf once normalised.
    const fs::path where = to.is_absolute() ? to : fs::path(link).parent_path() / to;
    return inside(where.lexically_normal(), fs::path(dir).lexically_normal());
}

std::string resolvconf_record_name(const std::string& interface) {
    return "tun." + interface;
}

// Tests the link's text first, then where it really leads. Any error on the way counts as no, and
// apply then writes the file itself.
bool Resolver::resolvconf_in_charge() const {
    std::error_code ec;
    // symlink_status looks at the link itself; a regular resolv.conf is never taken for
    // resolvconf's.
    if (!fs::is_symlink(fs::symlink_status(paths_.resolv_conf, ec))) return false;
    auto target = fs::read_symlink(paths_.resolv_conf, ec);
    if (ec) return false;
    if (link_points_into(paths_.resolv_conf, target.string(), paths_.resolvconf_dir)) return true;
    // Older installations link through /etc/resolvconf/run, itself a link to the run directory.
    auto real = fs::weakly_canonical(paths_.resolv_conf, ec);
    if (ec) return false;
    // The directory is resolved as well, so that links on either side do not make equal places
    // look different.
    auto dir = fs::weakly_canonical(paths_.resolvconf_dir, ec);
    return !ec && inside(real, dir);
}

bool Resolver::resolved_in_charge() const {
    std::error_code ec;
    // resolvectl has to be found too, because apply makes its change by running it.
    if (!fs::is_directory(paths_.resolved_dir, ec) || !on_path("resolvectl")) return false;
    // systemd-resolved may run while resolv.conf sends lookups elsewhere; then only the file
    // counts.
    auto text = read_file(paths_.resolv_conf);
    return text && resolv_conf_uses_resolved_stub(*text);
}

// True while any marker is left. restore reports no result, so this is how apply learns that it
// failed.
bool Resolver::pending() const {
    for (const auto& p :
         {paths_.resolved_link(), paths_.resolvconf_record(), paths_.saved_resolv_conf(),
          paths_.saved_resolv_link(), paths_.saved_resolv_absent()}) {
        if (exists_no_follow(p)) return true;
    }
    return false;
}

// Leaves one marker whose kind tells restore what to do: put a copy back, recreate a link, or
// delete the file.
std::expected<void, std::string> Resolver::save_original() {
    const std::string& path = paths_.resolv_conf;
    struct stat st{};
    // lstat, so that a link is saved as a link and not as the file it leads to.
    if (::lstat(path.c_str(), &st) != 0) {
        // That there was no file is recorded too; otherwise restore would see no marker and leave
        // ours behind.
        if (errno == ENOENT) return write_file_atomic(paths_.saved_resolv_absent(), "", 0600);
        return std::unexpected(process::os_error(errno));
    }
    if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        auto target = fs::read_symlink(path, ec);
        if (ec) return std::unexpected(ec.message());
        return write_file_atomic(paths_.saved_resolv_link(), target.string(), 0600);
    }
    if (!S_ISREG(st.st_mode)) return std::unexpected(path + " is neither a file nor a link");
    auto text = read_file_no_follow(path);
    if (!text) return std::unexpected(process::os_error(errno));
    // The copy keeps the original's mode (never more open than 0644) and owner for the way back.
    return write_file_atomic(paths_.saved_resolv_conf(), *text, st.st_mode & 0644,
                             FileOwner{st.st_uid, st.st_gid});
}

// On an error the markers written so far stay, and restore, or the next apply that has servers,
// works from them.
asio::awaitable<ResolverResult> Resolver::apply(std::string interface, DnsSettings given) {
    servers_.clear();
    written_.reset();
    recorded_.reset();
    rewrites_.clear();
    overridden_ = false;
    // The IPv6 guard blocks IPv6 on every link while a tunnel is up, the tunnel's own included:
    // IPv4 servers go first, so that they are among the three glibc asks.
    DnsSettings dns = given;
    // By hand: libstdc++ 12's stable_partition trips clang's deprecation warning.
    std::vector<std::string> ordered, ipv6;
    for (const auto& server : dns.servers)
        (server.find(':') == std::string::npos ? ordered : ipv6).push_back(server);
    ordered.insert(ordered.end(), ipv6.begin(), ipv6.end());
    dns.servers = std::move(ordered);
    if (dns.servers.empty()) {
        logger->info("The tunnel brought no DNS servers; the system resolver stays as it is");
        co_return ResolverResult{};
    }
    // Must come before the route is chosen: both in_charge tests read resolv.conf, and a file left
    // from an earlier tunnel would hide who manages it. save_original would also take that file
    // for the original.
    co_await restore();
    if (pending())
        co_return std::unexpected("an earlier change to the system resolver could not be undone");
    std::error_code ec;
    fs::create_directories(paths_.dns_dir(), ec);
    ::chmod(paths_.dns_dir().c_str(), 0700);

    if (resolved_in_charge()) {
        // An unknown interface ends this route with an error. On the resolvconf route it only
        // leads to the file being written, which needs no interface.
        if (!valid_interface_name(interface)) {
            co_return std::unexpected("the tunnel's interface is not known: '" + interface + "'");
        }
        // Noted first, so that a crash half-way is reverted at the next start.
        if (auto s = write_file_atomic(paths_.resolved_link(), interface, 0600); !s) {
            co_return std::unexpected("Failed to save resolver state: " + s.error());
        }
        // "--": what follows comes from the server and is never read as an option.
        std::vector<std::string> servers{"dns", "--", interface};
        servers.insert(servers.end(), dns.servers.begin(), dns.servers.end());
        if (auto r = co_await run_resolvectl(tools_, servers); !r) co_return r;
        // "~." routes every name to this link, not only the search domains.
        std::vector<std::string> domains{"domain", "--", interface, "~."};
        // For tun0 with the search domain corp.example this runs `resolvectl domain -- tun0 ~.
        // corp.example`.
        domains.insert(domains.end(), dns.search.begin(), dns.search.end());
        if (auto r = co_await run_resolvectl(tools_, domains); !r) co_return r;
        logger->info("DNS through systemd-resolved on {}: {}", interface, join(dns.servers));
    } else {
        // Stays false both when resolvconf is not in charge and when it did not put our servers
        // first; either way the file is written below.
        bool recorded = false;
        if (resolvconf_in_charge()) {
            auto r = co_await apply_resolvconf(interface, dns);
            recorded = r.has_value();
            if (!recorded) {
                // The link is not written through: a file of our own takes its place.
                logger->warn("{}; the tunnel's DNS servers go into {} itself", r.error(),
                             paths_.resolv_conf);
                // Takes out whatever the failed attempt left, together with its marker, so that
                // only the file's change remains to be undone.
                co_await remove_resolvconf_record();
            }
        }
        if (!recorded) {
            // Saved before anything is written: if this fails, resolv.conf has not been touched.
            if (auto s = save_original(); !s) {
                co_return std::unexpected("Failed to save " + paths_.resolv_conf + ": " +
                                          s.error());
            }
            if (auto w =
                    replace_file(paths_.resolv_conf, resolv_conf_text(dns), 0644, std::nullopt);
                !w) {
                co_return std::unexpected("Failed to write " + paths_.resolv_conf + ": " +
                                          w.error());
            }
            logger->info("DNS through {}: {}", paths_.resolv_conf, join(dns.servers));
            // Set on this route only; it is what makes keep() watch the file.
            written_ = dns;
        }
    }
    // Set last, so servers() is empty after an apply that failed.
    servers_ = dns.servers;
    co_return ResolverResult{};
}

// On failure the marker, and perhaps the record, stay behind; the caller removes both.
asio::awaitable<ResolverResult> Resolver::apply_resolvconf(std::string interface, DnsSettings dns) {
    if (!valid_interface_name(interface))
        co_return std::unexpected("the tunnel's interface is not known: '" + interface + "'");
    const std::string record = resolvconf_record_name(interface);
    // Noted first, so that a crash half-way is undone at the next start.
    if (auto s = write_file_atomic(paths_.resolvconf_record(), record, 0600); !s)
        co_return std::unexpected("Failed to save resolver state: " + s.error());
    // Cuts the header off by its length, so resolv_conf_text must begin with exactly that text.
    const std::string lines = resolv_conf_text(dns).substr(kResolvConfHeader.size());
    std::vector<std::string> argv{"-a", record};
    auto r = co_await tools_.run("resolvconf", std::move(argv), process::RunOptions::feed(lines));
    if (!r) co_return std::unexpected("Failed to run resolvconf: " + r.error().message);
    if (!r->success())
        co_return std::unexpected("resolvconf -a failed: " + text::output_text(r->err));
    // Its success says little (with its updates off it only stores the record, and a local
    // cache's record or another VPN's may come first): what counts is the file lookups read.
    auto now = read_file(paths_.resolv_conf);
    const auto listed = now ? resolv_conf_nameservers(*now) : std::vector<std::string>{};
    if (listed.empty() ||
        std::find(dns.servers.begin(), dns.servers.end(), listed.front()) == dns.servers.end()) {
        co_return std::unexpected("resolvconf did not put the tunnel's DNS servers first in " +
                                  paths_.resolv_conf);
    }
    logger->info("DNS through resolvconf ({}): {}", record, join(dns.servers));
    recorded_ = dns;
    co_return ResolverResult{};
}

// Goes by the marker, not by recorded_, and does nothing without one. Failures are only logged.
asio::awaitable<void> Resolver::remove_resolvconf_record() {
    recorded_.reset();
    if (!exists_no_follow(paths_.resolvconf_record())) co_return;
    auto record = read_file_no_follow(paths_.resolvconf_record());
    // An empty interface yields the bare prefix "tun.". From "tun.tun0" the rest, "tun0", must be
    // a valid name before the record is passed to resolvconf; any other content just loses its
    // marker.
    const std::string prefix = resolvconf_record_name("");
    if (record && record->starts_with(prefix) &&
        valid_interface_name(record->substr(prefix.size()))) {
        std::vector<std::string> argv{"-d", *record};
        auto r =
            co_await tools_.run("resolvconf", std::move(argv), process::RunOptions::stderr_only());
        if (!r) {
            logger->error("Failed to run resolvconf: {}", r.error().message);
        } else if (!r->success()) {
            logger->error("resolvconf -d failed: {}", text::output_text(r->err));
        }
    }
    // Not kept on failure: resolvconf's records live in /run and go at the next boot anyway.
    remove_quietly(paths_.resolvconf_record());
}

// Unchanged also covers having nothing to watch: no tunnel servers, or systemd-resolved in use.
Resolver::Kept Resolver::keep(std::chrono::steady_clock::time_point now) {
    // GaveUp is thus returned once, and the warning logged once; later calls do nothing until
    // apply or restore clears the flag.
    if (overridden_) return Kept::Unchanged;
    // While the link still leads to resolvconf, the file is its business. Once it does not, the
    // record and its marker stay, and restore undoes them along with the file.
    if (!written_ && recorded_) {
        if (resolvconf_in_charge()) return Kept::Unchanged;
        // resolv.conf is no longer resolvconf's: from now on it holds the tunnel's servers itself.
        written_ = recorded_;
    }
    if (!written_) return Kept::Unchanged;
    const std::string& path = paths_.resolv_conf;
    auto current = read_file_no_follow(path);
    // A missing file counts as changed; save_original then records the absence.
    if (current && resolv_conf_is_ours(*current)) return Kept::Unchanged;
    while (!rewrites_.empty() && now - rewrites_.front() > kRewriteWindow) rewrites_.pop_front();
    // Rewrites at 0, 20 and 40 s make a change at 50 s the end. At 61 s the first has dropped out
    // of the window, two are left, and the file is written again.
    if (rewrites_.size() >= kMaxRewrites) {
        overridden_ = true;
        logger->warn(
            "{} keeps being changed by another program; leaving it as that program wrote it, so "
            "name lookups may not go through the tunnel",
            path);
        return Kept::GaveUp;
    }
    // Its version, not the one from before the tunnel, is what goes back at disconnect.
    for (const auto& p :
         {paths_.saved_resolv_conf(), paths_.saved_resolv_link(), paths_.saved_resolv_absent()})
        remove_quietly(p);
    // The older markers had to go first, since the kind may have changed: restore prefers a copy
    // to a link and a link to absence, so a stale one could win.
    if (auto s = save_original(); !s) {
        logger->error("Failed to save {} as another program wrote it: {}", path, s.error());
        // Without a saved copy the other program's file is not written over.
        overridden_ = true;
        return Kept::GaveUp;
    }
    if (auto w = replace_file(path, resolv_conf_text(*written_), 0644, std::nullopt); !w) {
        logger->error("Failed to write {}: {}", path, w.error());
        overridden_ = true;
        return Kept::GaveUp;
    }
    // Only rewrites that succeeded count towards the limit.
    rewrites_.push_back(now);
    logger->info("{} was changed by another program: the tunnel's DNS servers are back", path);
    return Kept::Rewritten;
}

asio::awaitable<void> Resolver::restore() {
    servers_.clear();
    written_.reset();
    rewrites_.clear();
    overridden_ = false;
    if (exists_no_follow(paths_.resolved_link())) {
        auto interface = read_file(paths_.resolved_link());
        // The link may be gone with its tunnel; then there is nothing to revert.
        if (interface && !interface->empty()) {
            std::vector<std::string> argv{"revert", *interface};
            (void)co_await run_resolvectl(tools_, std::move(argv));
        }
        // Goes whether or not the revert worked, so that a vanished link does not make pending()
        // block the next apply.
        remove_quietly(paths_.resolved_link());
    }
    // Ahead of resolv.conf: where a link to resolvconf's file goes back below, the tunnel's record
    // should be gone from it first.
    co_await remove_resolvconf_record();

    const std::string& path = paths_.resolv_conf;
    const bool file = exists_no_follow(paths_.saved_resolv_conf());
    const bool link = exists_no_follow(paths_.saved_resolv_link());
    const bool absent = exists_no_follow(paths_.saved_resolv_absent());
    if (!file && !link && !absent) co_return;
    auto forget = [&] {
        for (const auto& p : {paths_.saved_resolv_conf(), paths_.saved_resolv_link(),
                              paths_.saved_resolv_absent()}) {
            remove_quietly(p);
        }
    };

    auto current = read_file_no_follow(path);
    // A missing or unreadable file is treated like a foreign one. The saved original is dropped as
    // outdated, which also lets the next apply pass pending().
    if (!current || !resolv_conf_is_ours(*current)) {
        logger->warn("{} is no longer the file written for the tunnel; leaving it as it is", path);
        forget();
        co_return;
    }
    // Starts as success, which is also the result when there was no file before and ours is
    // deleted.
    std::expected<void, std::string> back;
    if (file) {
        struct stat st{};
        auto text = read_file(paths_.saved_resolv_conf());
        if (!text || ::stat(paths_.saved_resolv_conf().c_str(), &st) != 0) {
            back = std::unexpected(std::string("the saved copy cannot be read"));
        } else {
            // The copy supplies mode and owner; 07777 strips the file type bits from st_mode.
            back = replace_file(path, *text, st.st_mode & 07777, FileOwner{st.st_uid, st.st_gid});
        }
    } else if (link) {
        auto target = read_file(paths_.saved_resolv_link());
        // The target goes back as it was read, so a relative link stays relative.
        back = target ? replace_by_link(path, *target)
                      : std::expected<void, std::string>(
                            std::unexpected(std::string("the saved link cannot be read")));
    } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        back = std::unexpected(process::os_error(errno));
    }
    // As long as the markers stay, apply refuses to go on, which keeps our own file from being
    // saved over the original.
    if (!back) {
        // Kept, so the next disconnect or start tries again.
        logger->error("Failed to restore {}: {}", path, back.error());
        co_return;
    }
    // Only after the original is back. A crash just before this leaves markers that the next
    // restore drops, since the file is no longer ours.
    forget();
    logger->info("Restored {}", path);
}

}  // namespace corvale::service
