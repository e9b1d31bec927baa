/*
 * Checks who may run which daemon command by crossing every command with a table of callers and
 * control group states. The expectation rests on one rule: a read-only command runs for anybody,
 * and the rest depend on the caller's uid, gid and supplementary groups measured against the
 * group. Two more tests give real input to the lookups that feed the rule, a local socket pair for
 * the credentials and the system's group database for the group.
 */
#include "service/src/daemon/access.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <variant>

namespace corvale::service {
namespace {

using State = ControlGroup::State;

// One of each command the daemon knows.
std::vector<ipc::ServiceCommand> every_command() {
    // Expanding over the variant's own indices builds each alternative in declaration order, so a
    // command added later is covered without a change here.
    std::vector<ipc::ServiceCommand> all;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (all.emplace_back(std::in_place_index<I>), ...);
    }(std::make_index_sequence<std::variant_size_v<ipc::ServiceCommand>>());
    return all;
}

TEST(Access, OnlyQueriesAreOpenToEveryone) {
    std::vector<std::string_view> open;
    for (const auto& c : every_command())
        if (is_read_only(c)) open.push_back(ipc::command_name(c));
    // The comparison is ordered, so the names stand in the order the variant declares them, and a
    // new read-only command fails here until it is listed.
    EXPECT_EQ(open,
              (std::vector<std::string_view>{"GetStatus", "Ping", "GetSettings", "ListExcluded"}));
}

TEST(Access, WhoMayChangeTheVpn) {
    // Absent and Unknown both carry gid 0 but decide in opposite ways for uid 1000: without the
    // group a change is allowed, with an unreadable database it is refused.
    const ControlGroup present{State::Present, 900, {}};
    const ControlGroup absent{State::Absent, 0, {}};
    const ControlGroup unknown{State::Unknown, 0, "Input/output error"};
    struct Case {
        const char* what;
        std::optional<PeerCredentials> peer;
        ControlGroup group;
        bool may_change;
    } cases[] = {
        {"root", PeerCredentials{0, 0, {}}, present, true},
        {"root while the database cannot be read", PeerCredentials{0, 0, {}}, unknown, true},
        {"user outside the group", PeerCredentials{1000, 1000, {27, 100}}, present, false},
        {"primary group", PeerCredentials{1000, 900, {}}, present, true},
        {"supplementary group", PeerCredentials{1000, 1000, {27, 900}}, present, true},
        {"root's group is not root", PeerCredentials{1000, 0, {0}}, present, false},
        {"no group on the machine", PeerCredentials{1000, 1000, {}}, absent, true},
        {"database unreadable", PeerCredentials{1000, 900, {900}}, unknown, false},
        {"credentials unknown, no group", std::nullopt, absent, true},
        {"credentials unknown, group present", std::nullopt, present, false},
    };
    for (const auto& c : cases) {
        for (const auto& command : every_command()) {
            SCOPED_TRACE(std::string(c.what) + ": " + std::string(ipc::command_name(command)));
            EXPECT_EQ(may_run(command, c.peer, c.group), is_read_only(command) || c.may_change);
        }
    }
}

TEST(Access, PeerCredentialsAreTheConnectingProcesses) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // Both ends of the pair belong to this process, so the peer's credentials must equal the
    // test's own.
    auto peer = peer_credentials(fds[0]);
    ::close(fds[0]);
    ::close(fds[1]);
    ASSERT_TRUE(peer) << peer.error();
    EXPECT_EQ(peer->uid, ::geteuid());
    EXPECT_EQ(peer->gid, ::getegid());
    // A size of 0 only asks for the number of groups; the second call fills the list. Both lists
    // are then sorted, as their orders may differ.
    std::vector<gid_t> own(static_cast<std::size_t>(::getgroups(0, nullptr)));
    own.resize(static_cast<std::size_t>(::getgroups(static_cast<int>(own.size()), own.data())));
    std::sort(own.begin(), own.end());
    std::sort(peer->groups.begin(), peer->groups.end());
    EXPECT_EQ(peer->groups, own);
}

TEST(Access, GroupLookupReadsTheDatabase) {
    auto root = lookup_control_group("root");
    EXPECT_EQ(root.state, State::Present);
    EXPECT_EQ(root.gid, 0u);
    EXPECT_EQ(lookup_control_group("corvale-no-such-group-x").state, State::Absent);
}

}  // namespace
}  // namespace corvale::service
