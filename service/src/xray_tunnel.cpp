#include "service/src/xray_tunnel.hpp"

#include "common/log.hpp"
#include "service/src/vpn_handler.hpp"

namespace corvale::service {

using ipc::ServiceResponse;

boost::asio::awaitable<ServiceResponse> VpnHandler::connect_xray(const std::string& /*singbox_json*/,
                                                                 const std::string& /*xray_json*/) {
    endpoint_port_.reset();
    if (cancelled_before_start("Xray connect cancelled before start")) co_return get_status();
    begin_connecting(ipc::VpnProtocol::Xray);
    co_return fail("Xray tunnels are not supported by this build");
}

}  // namespace corvale::service
