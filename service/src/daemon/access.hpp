// Who may drive the daemon: every local user may ask whether it runs and what the tunnel does;
// changing anything takes root or membership of the control group, as the kernel reports the
// caller's credentials on the connection.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/ipc.hpp"

namespace corvale::service {

// What the caller held when it connected: effective uid and gid, and its supplementary groups.
struct PeerCredentials {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

// The control group as the group database has it right now.
struct ControlGroup {
    enum class State { Absent, Present, Unknown };
    State state = State::Absent;
    gid_t gid = 0;
    std::string error;  // why the database could not be read (Unknown)
};

// The decision alone. No credentials (the kernel would not say) or an unreadable group database
// leave changes to nobody but root; no group on the machine leaves them to everyone.
bool may_run(const ipc::ServiceCommand& command, const std::optional<PeerCredentials>& peer,
             const ControlGroup& group);

// Only these never change anything, and so are open to every local user.
bool is_read_only(const ipc::ServiceCommand& command);

// SO_PEERCRED and SO_PEERGROUPS of a connected Unix socket.
std::expected<PeerCredentials, std::string> peer_credentials(int fd);

// The group database's answer for `name` (getgrnam_r), looked up afresh on every call.
ControlGroup lookup_control_group(const std::string& name);

}  // namespace corvale::service
