// What the user last asked for, kept on disk so that a restarted daemon restores it: the tunnel
// comes back, and a kill switch the user turned on is never lifted by a restart or a crash.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ipc.hpp"
#include "service/src/protection/route_manager.hpp"

namespace corvale::service {

// A connect request with the protection the user added to it.
struct ConnectRequest {
    ipc::ServiceCommand connect;  // one of the Connect* commands, as received
    std::optional<ipc::cmd::EnableKillSwitch> kill_switch;
    std::vector<BypassRoute> bypass;
    bool operator==(const ConnectRequest&) const = default;
};

struct Intent {
    // Nothing: the user asked to be disconnected (or never asked for anything).
    std::optional<ipc::ServiceCommand> connect;  // one of the Connect* commands, as received
    std::optional<ipc::cmd::EnableKillSwitch> kill_switch;
    std::vector<BypassRoute> bypass;
    // The last request that brought a tunnel up; kept across disconnects for auto-connect.
    std::optional<ConnectRequest> last;
    // The IPv4 addresses the servers' host names had at the connect: a restart finds its kill
    // switch blocking name lookups, and lets out and connects to these.
    std::map<std::string, std::vector<std::string>> resolved;
    bool connected() const { return connect.has_value(); }
    // Disconnected, remembering the last successful request.
    void forget() {
        connect.reset();
        kill_switch.reset();
        bypass.clear();
        resolved.clear();
    }
    // Takes the last successful request up again.
    void resume() {
        if (!last) return;
        connect = last->connect;
        kill_switch = last->kill_switch;
        bypass = last->bypass;
    }
    bool operator==(const Intent&) const = default;
};

std::string encode_intent(const Intent& intent);
// Strict: unknown versions, wrong types and commands of the wrong kind are refused.
std::expected<Intent, std::string> parse_intent(std::string_view text);

// Nothing when there is no file (a first start); an error when the file must not be trusted:
// a link, not a regular file, not owned by us, writable by others, too large or unreadable.
std::expected<std::optional<Intent>, std::string> load_intent(const std::string& path);
// Owner-only, written whole next to the file and renamed over it.
std::expected<void, std::string> save_intent(const std::string& path, const Intent& intent);
// The same for a record already encoded.
std::expected<void, std::string> save_intent_record(const std::string& path,
                                                    const std::string& record);

}  // namespace corvale::service
