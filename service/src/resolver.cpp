/*
 * Sends the system's DNS lookups to a tunnel's servers and later puts the earlier setup back.
 * apply() undoes any leftover change, then either configures systemd-resolved through resolvectl
 * or rewrites resolv.conf. Both ways write a state file before they touch the system, and
 * restore() works from those files rather than from memory, so a new process can undo what an
 * earlier one did. The bytes of resolv.conf change by an atomic rename where possible, and in
 * place where the file is a mount point. servers_ is filled only once apply() has succeeded.
 */
#include "service/src/resolver.hpp"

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
#include "service/src/files.hpp"
#include "service/src/kill_switch_linux.hpp"

namespace corvale::service {

namespace fs = std::filesystem;

namespace {

auto logger() {
    static auto l = log::get("corvale_service::resolver");
    return l;
}

// Where this is passed as an empty optional, the new file keeps the owner that creating it gave.
struct Owner {
    uid_t uid;
    gid_t gid;
};

std::string join(const std::vector<std::string>& list) {
    std::string out;
    for (const auto& s : list) out += (out.empty() ? "" : ", ") + s;
    return out;
}

// A dangling link counts as existing, because lstat looks at the link itself. Any lstat failure
// counts as absent.
bool exists_no_follow(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

// Tries each PATH entry in turn: "/usr/bin:/bin" gives "/usr/bin/resolvectl", then
// "/bin/resolvectl". For the last entry find returns npos, and substr(0, npos) takes all that is
// left.
bool on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/bin:/bin";
    while (true) {
        auto colon = dirs.find(':');
        std::string candidate = std::string(dirs.substr(0, colon)) + "/" + name;
        struct stat st{};
        // access alone would accept a directory, where X_OK means permission to search it.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
        if (colon == std::string_view::npos) return false;
        dirs.remove_prefix(colon + 1);
    }
}

// The whole file, not following a final link.
std::optional<std::string> read_no_follow(const std::string& path) {
    // A link as the last component makes open fail, so restore() does not mistake a resolv.conf
    // that has become a link for the file written here.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buffer[4096];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// Writes from offset 0 whatever the descriptor's position, and returns 0 or an errno. If 6 of 10
// bytes go out first, the next round writes the other 4 at offset 6. A write that makes no
// progress becomes EIO, so the loop cannot spin.
int write_all(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t w = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return w < 0 ? errno : EIO;
        done += static_cast<std::size_t>(w);
    }
    return 0;
}

// A complete file next to `path`, renamed over it: after a crash it is the old or the new one.
// Returns the errno of the failing step, 0 on success.
int replace_by_rename(const std::string& path, std::string_view text, mode_t mode,
                      std::optional<Owner> owner) {
    // The temporary file sits in the same directory because rename cannot cross file systems. Its
    // name is fixed, so one left by a crash is removed first; otherwise O_EXCL would refuse to
    // create it.
    const std::string tmp = path + ".corvale-new";
    ::unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return errno;
    // Holds the first failure. Later steps are then skipped, except for the close and the removal
    // of the temporary file.
    int err = 0;
    if (::fchmod(fd, mode) != 0) err = errno;  // the umask took bits away
    if (!err && owner && ::fchown(fd, owner->uid, owner->gid) != 0) err = errno;
    if (!err) err = write_all(fd, text);
    // The bytes must be on disk before the rename, or a crash could leave the new name with
    // incomplete contents.
    if (!err && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && !err) err = errno;
    if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    if (err) ::unlink(tmp.c_str());
    return err;
}

// For a file that is a mount point: the inode stays, only its bytes change.
int replace_in_place(const std::string& path, std::string_view text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = write_all(fd, text);
    // Cut only after writing: if 40 bytes replace 100, the last 60 old ones are still there until
    // this call.
    if (!err && ::ftruncate(fd, static_cast<off_t>(text.size())) != 0) err = errno;
    if (!err && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && !err) err = errno;
    return err;
}

// The mask says whether the kernel reports this attribute at all. Without it the answer is false,
// and replace_file() learns of the mount from EBUSY instead.
bool is_mount_root(const std::string& path) {
    struct statx stx{};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &stx) != 0) return false;
    return (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
           (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

// Bind-mounted files refuse a rename over them (EBUSY); older kernels do not say they are one.
std::expected<void, std::string> replace_file(const std::string& path, std::string_view text,
                                              mode_t mode, std::optional<Owner> owner) {
    // The mode and owner apply only to the rename; a file rewritten in place keeps its own. Errors
    // other than EBUSY are returned without trying the second way.
    if (!is_mount_root(path)) {
        int err = replace_by_rename(path, text, mode, owner);
        if (err == 0) return {};
        if (err != EBUSY) return std::unexpected(process::os_error(err));
    }
    if (int err = replace_in_place(path, text)) return std::unexpected(process::os_error(err));
    return {};
}

// symlink refuses a name that exists, so the link is made beside the path and renamed over it. The
// path is never missing in between.
std::expected<void, std::string> replace_by_link(const std::string& path,
                                                 const std::string& target) {
    const std::string tmp = path + ".corvale-new";
    ::unlink(tmp.c_str());
    if (::symlink(target.c_str(), tmp.c_str()) != 0)
        return std::unexpected(process::os_error(errno));
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        // Taken before unlink, which may overwrite errno.
        int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(process::os_error(err));
    }
    return {};
}

// Writes a state file by rename only. It is therefore either complete or not there, which lets
// pending() and restore() rely on its presence.
std::expected<void, std::string> save(const std::string& path, std::string_view text, mode_t mode,
                                      std::optional<Owner> owner = std::nullopt) {
    if (int err = replace_by_rename(path, text, mode, owner))
        return std::unexpected(process::os_error(err));
    return {};
}

// The arguments must not be empty: the first one names the subcommand in the error text, as in
// "resolvectl dns failed".
std::expected<void, std::string> run_resolvectl(std::vector<std::string> args) {
    auto r = process::run("resolvectl", args, process::RunOptions::stderr_only());
    if (!r) return std::unexpected("Failed to run resolvectl: " + r.error().message);
    if (!r->success()) {
        return std::unexpected("resolvectl " + args[0] +
                               " failed: " + process::trim(process::lossy_utf8(r->err)));
    }
    return {};
}

}  // namespace

// An unreadable resolv.conf gives false, and apply() then takes the way through the file.
bool Resolver::resolved_in_charge() const {
    std::error_code ec;
    if (!fs::is_directory(paths_.resolved_dir, ec) || !on_path("resolvectl")) return false;
    // systemd-resolved may run while resolv.conf sends lookups elsewhere; then only the file
    // counts.
    auto text = read_file(paths_.resolv_conf);
    return text && resolv_conf_uses_resolved_stub(*text);
}

// One state file is enough to mean that a change has not been undone. Only presence counts, since
// the marker for an absent resolv.conf is empty.
bool Resolver::pending() const {
    for (const auto& p : {paths_.resolved_link(), paths_.saved_resolv_conf(),
                          paths_.saved_resolv_link(), paths_.saved_resolv_absent()}) {
        if (exists_no_follow(p)) return true;
    }
    return false;
}

// Writes one of three records, depending on whether resolv.conf is missing, a link or a regular
// file. restore() chooses its way back by which record exists.
std::expected<void, std::string> Resolver::save_original() {
    const std::string& path = paths_.resolv_conf;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return save(paths_.saved_resolv_absent(), "", 0600);
        return std::unexpected(process::os_error(errno));
    }
    if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        // The target is kept as the link spells it, so a relative link comes back relative.
        auto target = fs::read_symlink(path, ec);
        if (ec) return std::unexpected(ec.message());
        return save(paths_.saved_resolv_link(), target.string(), 0600);
    }
    if (!S_ISREG(st.st_mode)) return std::unexpected(path + " is neither a file nor a link");
    auto text = read_no_follow(path);
    if (!text) return std::unexpected(process::os_error(errno));
    // The copy keeps the original's mode (never more open than 0644) and owner for the way back.
    return save(paths_.saved_resolv_conf(), *text, st.st_mode & 0644, Owner{st.st_uid, st.st_gid});
}

// Having no servers counts as success. A failure after the state file is written leaves that file
// in place, so restore() can still undo a half-made change.
std::expected<void, std::string> Resolver::apply(const std::string& interface,
                                                 const DnsSettings& given) {
    servers_.clear();
    // The IPv6 guard blocks IPv6 on every link while a tunnel is up, the tunnel's own included:
    // IPv4 servers go first, so that they are among the three glibc asks.
    DnsSettings dns = given;
    std::stable_partition(dns.servers.begin(), dns.servers.end(),
                          [](const std::string& s) { return s.find(':') == std::string::npos; });
    if (dns.servers.empty()) {
        logger()->info("The tunnel brought no DNS servers; the system resolver stays as it is");
        return {};
    }
    // Without this, save_original() could record the tunnel's own resolv.conf as the original.
    // restore() returns nothing, so pending() tells whether it worked.
    restore();
    if (pending())
        return std::unexpected("an earlier change to the system resolver could not be undone");
    std::error_code ec;
    fs::create_directories(paths_.dns_dir(), ec);
    ::chmod(paths_.dns_dir().c_str(), 0700);

    if (resolved_in_charge()) {
        // Checked before the name is stored, because restore() later passes the stored name to
        // resolvectl.
        if (!valid_interface_name(interface)) {
            return std::unexpected("the tunnel's interface is not known: '" + interface + "'");
        }
        // Noted first, so that a crash half-way is reverted at the next start.
        if (auto s = save(paths_.resolved_link(), interface, 0600); !s) {
            return std::unexpected("Failed to save resolver state: " + s.error());
        }
        std::vector<std::string> servers{"dns", interface};
        servers.insert(servers.end(), dns.servers.begin(), dns.servers.end());
        if (auto r = run_resolvectl(servers); !r) return r;
        // "~." routes every name to this link, not only the search domains.
        std::vector<std::string> domains{"domain", interface, "~."};
        domains.insert(domains.end(), dns.search.begin(), dns.search.end());
        if (auto r = run_resolvectl(domains); !r) return r;
        logger()->info("DNS through systemd-resolved on {}: {}", interface, join(dns.servers));
    } else {
        // Must come before the write below, which destroys what it records.
        if (auto s = save_original(); !s) {
            return std::unexpected("Failed to save " + paths_.resolv_conf + ": " + s.error());
        }
        if (auto w = replace_file(paths_.resolv_conf, resolv_conf_text(dns), 0644, std::nullopt);
            !w) {
            return std::unexpected("Failed to write " + paths_.resolv_conf + ": " + w.error());
        }
        logger()->info("DNS through {}: {}", paths_.resolv_conf, join(dns.servers));
    }
    servers_ = dns.servers;
    return {};
}

// Does nothing when there are no state files, so it may be called repeatedly. The record for
// systemd-resolved is dropped whatever resolvectl answers, while those for resolv.conf stay if
// putting it back fails.
void Resolver::restore() {
    servers_.clear();
    if (exists_no_follow(paths_.resolved_link())) {
        auto interface = read_file(paths_.resolved_link());
        // The link may be gone with its tunnel; then there is nothing to revert.
        if (interface && !interface->empty()) (void)run_resolvectl({"revert", *interface});
        remove_quietly(paths_.resolved_link());
    }

    const std::string& path = paths_.resolv_conf;
    const bool file = exists_no_follow(paths_.saved_resolv_conf());
    const bool link = exists_no_follow(paths_.saved_resolv_link());
    const bool absent = exists_no_follow(paths_.saved_resolv_absent());
    if (!file && !link && !absent) return;
    auto forget = [&] {
        for (const auto& p : {paths_.saved_resolv_conf(), paths_.saved_resolv_link(),
                              paths_.saved_resolv_absent()}) {
            remove_quietly(p);
        }
    };

    // A missing file or a link also reads as nothing here and counts as replaced. The records are
    // then dropped, so that pending() does not block the next apply().
    auto current = read_no_follow(path);
    if (!current || !resolv_conf_is_ours(*current)) {
        logger()->warn("{} is no longer the file written for the tunnel; leaving it as it is",
                       path);
        forget();
        return;
    }
    std::expected<void, std::string> back;
    if (file) {
        struct stat st{};
        auto text = read_file(paths_.saved_resolv_conf());
        if (!text || ::stat(paths_.saved_resolv_conf().c_str(), &st) != 0) {
            back = std::unexpected(std::string("the saved copy cannot be read"));
        } else {
            // The mode and owner come from the saved copy itself, which save_original() gave those
            // of the original. The mask strips the file type bits from st_mode.
            back = replace_file(path, *text, st.st_mode & 07777, Owner{st.st_uid, st.st_gid});
        }
    } else if (link) {
        auto target = read_file(paths_.saved_resolv_link());
        back = target ? replace_by_link(path, *target)
                      : std::expected<void, std::string>(
                            std::unexpected(std::string("the saved link cannot be read")));
    } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        // ENOENT is no error here, as resolv.conf did not exist before the tunnel.
        back = std::unexpected(process::os_error(errno));
    }
    if (!back) {
        // Kept, so the next disconnect or start tries again.
        logger()->error("Failed to restore {}: {}", path, back.error());
        return;
    }
    // Only after success: a crash before this point leaves the records for the next call.
    forget();
    logger()->info("Restored {}", path);
}

}  // namespace corvale::service
