// Prints the Xray-core and sing-box documents the client builds for a share link, as one JSON
// object {"config_json": ..., "xray_config_json": ...}. The end-to-end tests feed them to the
// daemon.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/proxy/xray.hpp"

namespace vpn = corvale::core::vpn;

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s LINK [SERVER_IP]\n", argv[0]);
        return 2;
    }
    std::string_view link = argv[1];
    std::optional<std::string_view> server_ip;
    if (argc == 3) server_ip = argv[2];
    auto xray = link.starts_with("ss://") ? vpn::build_xray_shadowsocks_config(link, server_ip)
                                          : vpn::build_xray_vless_config(link, server_ip);
    if (!xray) {
        std::fprintf(stderr, "%s\n", xray.error().display().c_str());
        return 1;
    }
    nlohmann::json out = {{"config_json", vpn::build_singbox_config(std::nullopt)},
                          {"xray_config_json", *xray}};
    std::printf("%s\n", out.dump().c_str());
    return 0;
}
