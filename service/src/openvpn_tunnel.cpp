#include "service/src/openvpn_tunnel.hpp"

#include "common/log.hpp"
#include "service/src/vpn_handler.hpp"

namespace corvale::service {

using ipc::ServiceResponse;

boost::asio::awaitable<ServiceResponse> VpnHandler::connect_openvpn(const std::string& /*config*/) {
    endpoint_port_.reset();
    if (cancelled_before_start("OpenVPN connect cancelled before start")) co_return get_status();
    begin_connecting(ipc::VpnProtocol::OpenVpn);
    co_return fail("OpenVPN tunnels are not supported by this build");
}

}  // namespace corvale::service
