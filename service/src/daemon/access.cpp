/*
 * Decides whether a socket caller may run a command, from three inputs: the command's kind, the
 * caller's credentials as the kernel gives them, and the control group's entry. The two lookups
 * only gather facts and report failure as a value; may_run then weighs them without any system
 * call.
 */
#include "service/src/daemon/access.hpp"

#include <grp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include "common/process.hpp"

#ifndef SO_PEERGROUPS
#define SO_PEERGROUPS 59
#endif

namespace corvale::service {

// A command kind not listed here counts as a change and needs permission.
bool is_read_only(const ipc::ServiceCommand& command) {
    return std::holds_alternative<ipc::cmd::Ping>(command) ||
           std::holds_alternative<ipc::cmd::GetStatus>(command) ||
           std::holds_alternative<ipc::cmd::GetSettings>(command) ||
           std::holds_alternative<ipc::cmd::ListExcluded>(command);
}

bool may_run(const ipc::ServiceCommand& command, const std::optional<PeerCredentials>& peer,
             const ControlGroup& group) {
    // Read-only commands and root are settled before the group is looked at, so both still work
    // when the group database cannot be read.
    if (is_read_only(command)) return true;
    if (peer && peer->uid == 0) return true;
    switch (group.state) {
        case ControlGroup::State::Absent:
            return true;
        case ControlGroup::State::Unknown:
            return false;
        case ControlGroup::State::Present:
            break;
    }
    if (!peer) return false;
    // The primary gid is compared separately because the supplementary list need not contain it.
    return peer->gid == group.gid ||
           std::find(peer->groups.begin(), peer->groups.end(), group.gid) != peer->groups.end();
}

std::expected<PeerCredentials, std::string> peer_credentials(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return std::unexpected("SO_PEERCRED: " + process::os_error(errno));
    PeerCredentials peer{cred.uid, cred.gid, {}};
    // The kernel says how much room the list needs when the first guess is short.
    std::vector<gid_t> groups(64);
    for (int attempt = 0; attempt < 4; ++attempt) {
        len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
            groups.resize(len / sizeof(gid_t));
            peer.groups = std::move(groups);
            return peer;
        }
        if (errno != ERANGE) return std::unexpected("SO_PEERGROUPS: " + process::os_error(errno));
        // On ERANGE the kernel has put the needed size in len, in bytes: 100 groups give 400, so
        // the next try has room for 101.
        groups.resize(len / sizeof(gid_t) + 1);
    }
    return std::unexpected(std::string("SO_PEERGROUPS: the group list keeps growing"));
}

ControlGroup lookup_control_group(const std::string& name) {
    // A group with many members makes a long entry: grow the buffer, within reason.
    std::vector<char> buffer(4096);
    for (;;) {
        group entry{};
        group* found = nullptr;
        int err = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        // Sizes go from 4 KiB by fours up to 16 MiB; ERANGE at that size falls through to Unknown.
        if (err == ERANGE && buffer.size() < (std::size_t{16} << 20)) {
            buffer.resize(buffer.size() * 4);
            continue;
        }
        if (err != 0) return {ControlGroup::State::Unknown, 0, process::os_error(err)};
        // Success without an entry means that the group does not exist. It must stay apart from an
        // error: Absent lets everyone make changes, Unknown only root.
        if (!found) return {ControlGroup::State::Absent, 0, {}};
        return {ControlGroup::State::Present, found->gr_gid, {}};
    }
}

}  // namespace corvale::service
