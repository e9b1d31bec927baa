#include "cli/src/commands.hpp"

#include <gtest/gtest.h>

#include "common/names.hpp"
#include "core/src/connect/connect_sequence.hpp"

namespace corvale::cli {
namespace {

using core::ConnectStop;
using core::CoreError;

TEST(Commands, WhatAStoppedConnectPrints) {
    core::ConnectRequest request;
    request.server = "Atlantis";
    request.protocol = core::TunnelProtocol::OpenVpn;
    const std::string refusal(names::kPermissionDenied);
    const struct {
        core::ConnectFailure failure;
        std::string message;
        const char* hint;
    } cases[] = {
        {{ConnectStop::DaemonNotRunning, std::nullopt},
         "The Corvale daemon is not running. Start it with: sudo corvale-service --install",
         ""},
        {{ConnectStop::Catalog, CoreError::auth("Not logged in")},
         "Not logged in — run `corvale login <email>` first",
         ""},
        {{ConnectStop::Catalog, CoreError::network("Failed to parse servers: x")},
         "Network error: Failed to parse servers: x",
         ""},
        {{ConnectStop::NoMatchingServer, std::nullopt},
         "No server matching 'Atlantis' with protocol OpenVPN — try `corvale servers`",
         ""},
        {{ConnectStop::Tunnel, CoreError::vpn("Server not found")},
         "VPN error: Server not found",
         ""},
        // The daemon's refusal of a caller outside the group, with the way in.
        {{ConnectStop::Tunnel, CoreError::vpn(refusal)}, refusal, kJoinGroupHint},
        {{ConnectStop::Tunnel, CoreError::service(refusal)}, "Service error: " + refusal, ""},
        {{ConnectStop::Tunnel, CoreError::auth("Not logged in")},
         "Not logged in — run `corvale login <email>` first",
         ""},
        {{ConnectStop::BypassRoute, CoreError::service("Service response timed out after 10s")},
         "Service error: Service response timed out after 10s",
         ""},
        {{ConnectStop::NoServerAddress, std::nullopt},
         "Server IP unknown — cannot enable kill switch",
         ""},
        {{ConnectStop::KillSwitch, CoreError::service("IPC read failed: x")},
         "Service error: IPC read failed: x",
         ""},
    };
    for (const auto& c : cases) {
        const auto error = connect_error(c.failure, request);
        EXPECT_EQ(error.message, c.message);
        EXPECT_EQ(error.hint, c.hint) << c.message;
        EXPECT_TRUE(error.causes.empty());
    }
}

}  // namespace
}  // namespace corvale::cli
