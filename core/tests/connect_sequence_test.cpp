// The connect sequence over the local test backend and a stand-in for the daemon that records
// every request and answers from a script.
#include "core/src/connect/connect_sequence.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "core/tests/backend_fixture.hpp"

namespace corvale::test {
namespace {

using core::ConnectStop;
using core::CoreError;
using core::FollowUp;
using core::TunnelProtocol;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// These addresses come from the ranges reserved for documentation, so they name no real host.
constexpr const char* kGateway = "192.0.2.1";
constexpr const char* kBypass = "198.51.100.77";
constexpr const char* kWireGuard =
    "[Interface]\nPrivateKey = k\n[Peer]\nEndpoint = 203.0.113.10:51821\n";

// Each entry has its part in the cases: fr-1 is premium and offers the four protocols, de-1 has no
// address, and nl-1 claims WireGuard while its stored configuration in SetUp holds only an OpenVPN
// file.
const json kServers = json::array({
    {{"id", "fr-1"},
     {"country", "France"},
     {"city", "Paris"},
     {"ip", "203.0.113.10"},
     {"premium", true},
     {"wg", true},
     {"ovpn", true},
     {"xray", true},
     {"shadowsocks", true}},
    {{"id", "de-1"}, {"country", "Germany"}, {"city", "Berlin"}, {"wg", true}},
    {{"id", "nl-1"},
     {"country", "Netherlands"},
     {"city", "Amsterdam"},
     {"ip", "203.0.113.30"},
     {"wg", true}},
});

// Stands in for the daemon: every request is kept, in order, in `log` (with the progress events
// the sequence reports between them); replies come from `script` by command name, then success.
class FakeService final : public core::ServiceSender {
  public:
    // Records the command before choosing a reply, so a request that is answered with an error
    // still shows up in sent and log.
    core::Result<ipc::ServiceResponse> send(const ipc::ServiceCommand& command) const override {
        sent.push_back(command);
        const std::string name(ipc::command_name(command));
        log.push_back(name);
        // A used-up queue stays in the map, so finding the name is not enough; front() on an empty
        // deque would be undefined.
        if (auto queued = script.find(name); queued != script.end() && !queued->second.empty()) {
            auto reply = queued->second.front();
            queued->second.pop_front();
            return reply;
        }
        // Without a script the daemon looks like one whose tunnel is up, so a case only has to
        // script the replies that differ.
        if (name == "GetStatus") {
            ipc::VpnServiceStatus status;
            status.state = ipc::VpnState::Connected;
            return ipc::ServiceResponse::with_status(status);
        }
        return ipc::ServiceResponse::ok();
    }

    // Replies for one command are used up in the order they were added, one per request. An error
    // in place of a response stands for a command that got no reply.
    void answer(const std::string& command, core::Result<ipc::ServiceResponse> reply) {
        script[command].push_back(std::move(reply));
    }
    // Picks the commands of one type, in sending order, so that a whole list can be compared and
    // an extra command would fail the match.
    template <typename T>
    std::vector<T> sent_of() const {
        std::vector<T> out;
        for (const auto& c : sent)
            if (const auto* x = std::get_if<T>(&c)) out.push_back(*x);
        return out;
    }

    // Mutable because the interface declares send() const, yet the fake has to record requests and
    // consume its script.
    mutable std::vector<ipc::ServiceCommand> sent;
    mutable std::vector<std::string> log;

  private:
    mutable std::map<std::string, std::deque<core::Result<ipc::ServiceResponse>>> script;
};

const CoreError kUnreachable = CoreError::service("Service closed connection unexpectedly");

// Ties the shared backend, a real VpnManager and the fake daemon together. SetUp prepares an
// account with a live session, run() drives the sequence, and the order of events is read from
// service.log, where commands and progress callbacks meet.
class ConnectSequenceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The backend outlives a single test, so its state is set anew here; otherwise the free
        // plan set in one test would carry over into the next.
        backend.reset(
            {{"accounts",
              {{"u@example.com", {{"password", "pw"}, {"subscription", {{"premium", true}}}}}}},
             {"servers", kServers},
             {"configs",
              {{"wg/fr-1", {{"conf_file", kWireGuard}}},
               {"ovpn/fr-1", {{"ovpn_file", "client\nremote 203.0.113.10 1194\n"}}},
               {"xray/fr-1",
                {{"vless_url",
                  "vless://b831381d-6324-4d53-ad4f-8cda48b30811@203.0.113.10:8443?security=none"}}},
               {"shadowsocks/fr-1", {{"ss_url", "ss://YWVzLTI1Ni1nY206cHc=@203.0.113.10:8388#x"}}},
               {"wg/de-1", {{"conf_file", kWireGuard}}},
               {"wg/nl-1", {{"ovpn_file", "client\n"}}}}}});
        manager = make_manager();
        core::AuthClient auth(manager->api(), manager->tokens());
        auto r = auth.login("u@example.com", "pw");
        ASSERT_TRUE(r && r->access_token);
        // The sequence works on copies of this manager, so the session is saved in its token store
        // for them to find.
        ASSERT_TRUE(manager->tokens().save({*r->access_token, *r->refresh_token}));
    }

    std::optional<core::VpnManager> make_manager() {
        auto api = core::ApiManager::create(test_settings({backend.url(0)}, dir.path));
        core::VpnManagerOptions options;
        options.paths = core::ClientPaths{dir.path};
        // Retries go ahead without waiting, which keeps failing requests from slowing the tests.
        options.retry.sleep = [](std::chrono::milliseconds) {};
        return core::VpnManager(*api, options);
    }

    core::ConnectReport run(const core::ConnectRequest& request) {
        core::ConnectProgress progress;
        progress.chosen = [this](const core::Server& s) {
            service.log.push_back("chosen " + s.id);
        };
        // The returned handle marks how long the wait lasts. A shared_ptr calls its deleter even
        // for a null pointer, so "waited" is logged when the sequence lets go of the last copy.
        progress.waiting = [this] {
            service.log.push_back("wait");
            return std::shared_ptr<void>(nullptr,
                                         [this](void*) { service.log.push_back("waited"); });
        };
        progress.connected = [this] { service.log.push_back("connected"); };
        return core::connect_to_server(
            request, service,
            [this]() -> core::Result<core::VpnManager> {
                // Logged before the error check, so an attempt that fails to open the manager is
                // visible in the order of events too.
                service.log.push_back("open manager");
                if (open_error) return std::unexpected(*open_error);
                // Hands out a copy; the fixture keeps its own manager for the arrange steps and
                // later cases.
                return *manager;
            },
            progress, [this] { return gateway; });
    }

    // Leaves bypass, kill switch and split tunnel at their defaults; a test sets only what it is
    // about.
    static core::ConnectRequest ask(std::string server, TunnelProtocol protocol) {
        core::ConnectRequest r;
        r.server = std::move(server);
        r.protocol = protocol;
        return r;
    }

  public:  // the cases' set-up steps reach these
    Backend& backend = Backend::get();
    TempDir dir;
    std::optional<core::VpnManager> manager;
    // When set, run() returns this in place of a manager.
    std::optional<CoreError> open_error;
    // What run() reports as the client's gateway; resetting it plays a machine without one.
    std::optional<std::string> gateway = kGateway;
    FakeService service;
};

TEST_F(ConnectSequenceTest, OneConnectCarriesTheBypassAndTheKillSwitch) {
    // "paris" is given in lower case and matches the city of fr-1, not its id.
    auto want = ask("paris", TunnelProtocol::WireGuard);
    want.bypass = kBypass;
    want.kill_switch = true;
    const auto report = run(want);

    ASSERT_FALSE(report.failure);
    ASSERT_TRUE(report.server);
    EXPECT_EQ(report.server->id, "fr-1");
    EXPECT_TRUE(report.connected);
    EXPECT_EQ(report.bypass, FollowUp{});
    EXPECT_EQ(report.kill_switch, FollowUp{});
    // Nothing but the connect itself changes anything; the wait only around it.
    EXPECT_THAT(service.log, ElementsAre("Ping", "open manager", "chosen fr-1", "wait",
                                         "ConnectWireGuard", "waited", "connected"));
    // The backend's addresses ("127.0.0.1:port" resolves to nothing) and then the user's; the
    // daemon finds the server, its port and the interface in the configuration itself. The
    // catalog entry goes along for the status to name.
    EXPECT_THAT(
        service.sent_of<ipc::cmd::ConnectWireGuard>(),
        ElementsAre(ipc::cmd::ConnectWireGuard{
            kWireGuard, {true, {kBypass}, false, ipc::ServerLabel{"fr-1", "France", "Paris"}}}));
}

// Xray and Shadowsocks both reach the daemon as ConnectXray, so the command name cannot tell them
// apart; the payload column does. Only the Xray case asks for a split tunnel, and only there is
// the mark expected.
TEST_F(ConnectSequenceTest, EachProtocolsRequest) {
    const core::vpn::SplitTunnel apps{core::vpn::SplitMode::Exclude, {"firefox"}};
    struct Case {
        TunnelProtocol protocol;
        std::optional<core::vpn::SplitTunnel> split;
        const char* command;
        const char* payload;  // part of the tunnel configuration the command carries
        bool split_mark;
    } cases[] = {
        {TunnelProtocol::OpenVpn, std::nullopt, "ConnectOpenVpn", "remote 203.0.113.10 1194",
         false},
        {TunnelProtocol::Xray, apps, "ConnectXray", "\"vless\"", true},
        {TunnelProtocol::Shadowsocks, std::nullopt, "ConnectXray", "\"shadowsocks\"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(core::display_name(c.protocol));
        // A fresh fake drops the commands, events and scripts of the previous case. The callbacks
        // in run() go through the fixture member, so they write to the new one.
        service = FakeService{};
        auto want = ask("fr-1", c.protocol);
        want.split = c.split;
        want.kill_switch = true;
        const auto report = run(want);
        ASSERT_FALSE(report.failure);
        EXPECT_THAT(service.log, ElementsAre("Ping", "open manager", "chosen fr-1", "wait",
                                             c.command, "waited", "connected"));
        const ipc::cmd::ConnectProtection asked{
            true, {}, c.split_mark, ipc::ServerLabel{"fr-1", "France", "Paris"}};
        // Index 1 is the connect command, since sent holds commands only: Ping is 0, and the
        // progress entries exist just in log. at() throws when the command was never sent.
        EXPECT_EQ(*ipc::connect_protection(service.sent.at(1)), asked);
        // Other command types give an empty text, which the substring check below then rejects.
        const auto carried = std::visit(
            []<typename T>(const T& command) -> std::string {
                if constexpr (std::is_same_v<T, ipc::cmd::ConnectOpenVpn>)
                    return command.config;
                else if constexpr (std::is_same_v<T, ipc::cmd::ConnectXray>)
                    return command.xray_config_json;
                else
                    return {};
            },
            service.sent.at(1));
        EXPECT_THAT(carried, HasSubstr(c.payload));
    }
}

// The log column shows how far each attempt got. None reaches "wait" or a connect command, so a
// stop at this stage leaves no tunnel to clean up.
TEST_F(ConnectSequenceTest, StopsBeforeTheTunnel) {
    struct Case {
        const char* name;
        std::function<void(ConnectSequenceTest&)> arrange;
        core::ConnectRequest request;
        core::ConnectFailure failure;
        std::vector<std::string> log;
    } cases[] = {
        {"daemon unreachable",
         [](auto& t) { t.service.answer("Ping", std::unexpected(kUnreachable)); },
         ask("paris", TunnelProtocol::WireGuard),
         {ConnectStop::DaemonNotRunning, std::nullopt},
         {"Ping"}},
        {"ping refused",
         [](auto& t) { t.service.answer("Ping", ipc::ServiceResponse::failure("nope")); },
         ask("paris", TunnelProtocol::WireGuard),
         {ConnectStop::DaemonNotRunning, std::nullopt},
         {"Ping"}},
        {"manager cannot be opened",
         [](auto& t) { t.open_error = CoreError::storage("no home"); },
         ask("paris", TunnelProtocol::WireGuard),
         {ConnectStop::Catalog, CoreError::storage("no home")},
         {"Ping", "open manager"}},
        {"no server with the protocol",
         [](auto&) {},
         ask("germany", TunnelProtocol::OpenVpn),
         {ConnectStop::NoMatchingServer, std::nullopt},
         {"Ping", "open manager"}},
        // A free plan never asks for a premium server's configuration.
        {"premium server on a free plan",
         [](auto& t) {
             // The change stays in force for the cases after this one. They are unaffected,
             // because nl-1 is not marked premium and the last case stops at the missing session.
             t.backend.update({{"accounts",
                                {{"u@example.com",
                                  {{"password", "pw"}, {"subscription", {{"premium", false}}}}}}}});
         },
         ask("fr-1", TunnelProtocol::Xray),
         {ConnectStop::PlanRefused, std::nullopt},
         {"Ping", "open manager"}},
        {"configuration without the protocol's item",
         [](auto&) {},
         ask("nl-1", TunnelProtocol::WireGuard),
         {ConnectStop::Tunnel, CoreError::vpn("No WireGuard config from API")},
         {"Ping", "open manager", "chosen nl-1"}},
        // Last: the session stays gone.
        {"not logged in",
         [](auto& t) { t.manager->tokens().clear(); },
         ask("paris", TunnelProtocol::WireGuard),
         {ConnectStop::Catalog, CoreError::auth("Not logged in")},
         {"Ping", "open manager"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        service = FakeService{};
        // Only the case that cannot open the manager sets this; left in place it would stop the
        // cases after it at the same point.
        open_error.reset();
        // Must come after the fake is replaced, or the scripted replies would be thrown away with
        // the old one.
        c.arrange(*this);
        const auto report = run(c.request);
        // Compares the stop and its error together, so a stop that should carry no error fails if
        // it brings one.
        EXPECT_EQ(report.failure, c.failure);
        EXPECT_FALSE(report.connected);
        EXPECT_EQ(service.log, c.log);
    }
}

// Separates a command that got no reply from one the daemon refused. Only the first is followed by
// "Disconnect", because a refusal is an answer and shows that the daemon did not take the request.
TEST_F(ConnectSequenceTest, TunnelFailures) {
    struct Case {
        const char* name;
        core::Result<ipc::ServiceResponse> reply;
        CoreError error;
        std::vector<std::string> after_connect;
    } cases[] = {
        // Undelivered: the daemon is told to drop whatever it started.
        {"daemon unreachable", std::unexpected(kUnreachable), kUnreachable, {"Disconnect"}},
        {"refused",
         ipc::ServiceResponse::failure("Rate limited"),
         CoreError::vpn("Rate limited"),
         {}},
        {"refused without a reason",
         ipc::ServiceResponse{false, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
         CoreError::vpn("Unknown error"),
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service = FakeService{};
        // Scripts this one command; Ping and a possible Disconnect still get the default success.
        service.answer("ConnectWireGuard", c.reply);
        auto want = ask("paris", TunnelProtocol::WireGuard);
        want.bypass = kBypass;
        want.kill_switch = true;
        const auto report = run(want);
        EXPECT_EQ(report.failure, (core::ConnectFailure{ConnectStop::Tunnel, c.error}));
        EXPECT_FALSE(report.connected);
        // Both were asked for, but a failed connect leaves their outcomes empty instead of
        // reporting them as done or skipped.
        EXPECT_FALSE(report.bypass);
        EXPECT_FALSE(report.kill_switch);
        // "waited" comes before a Disconnect, so the wait has ended by the time the clean-up is
        // sent, and "connected" must not appear.
        std::vector<std::string> log = {"Ping", "open manager",     "chosen fr-1",
                                        "wait", "ConnectWireGuard", "waited"};
        log.insert(log.end(), c.after_connect.begin(), c.after_connect.end());
        EXPECT_EQ(service.log, log);
    }
}

// The daemon reads the server from the configuration: a catalog entry without an address still
// gets its kill switch.
TEST_F(ConnectSequenceTest, ServerWithoutAnAddressInTheCatalog) {
    // de-1 has no "ip" in kServers, while its configuration is the same WireGuard text as that of
    // fr-1, with an endpoint in it.
    auto want = ask("de-1", TunnelProtocol::WireGuard);
    want.kill_switch = true;
    const auto report = run(want);
    ASSERT_FALSE(report.failure);
    EXPECT_EQ(report.kill_switch, FollowUp{});
    // Looks at the command itself as well, since the report alone would not show that the daemon
    // was asked for the kill switch.
    EXPECT_TRUE(ipc::connect_protection(service.sent.at(1))->kill_switch);
}

// The daemon routes through its own uplink; the client's missing gateway only words the report.
TEST_F(ConnectSequenceTest, WithoutAGatewayTheBypassIsReportedSkipped) {
    gateway.reset();
    auto want = ask("paris", TunnelProtocol::WireGuard);
    want.bypass = kBypass;
    const auto report = run(want);
    ASSERT_FALSE(report.failure);
    // The connect succeeds and only this outcome differs from the default one in the first test.
    EXPECT_EQ(report.bypass, (FollowUp{FollowUp::Outcome::NoGateway, std::nullopt}));
    // Empty because it was not requested, which is distinct from a request that was carried out.
    EXPECT_FALSE(report.kill_switch);
    // The same order of events as with a gateway: the missing one neither stops the connect nor
    // adds a command.
    EXPECT_THAT(service.log, ElementsAre("Ping", "open manager", "chosen fr-1", "wait",
                                         "ConnectWireGuard", "waited", "connected"));
}

}  // namespace
}  // namespace corvale::test
