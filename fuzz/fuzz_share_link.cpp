// Share links come from the backend and from users pasting them. A link that parses must build
// a well-formed Xray-core document carrying its values; the app names of a split tunnel (taken
// here from the same bytes, one per line) must build a well-formed sing-box document.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "core/src/proxy/xray.hpp"
#include "fuzz/check.hpp"

namespace vpn = corvale::core::vpn;
using nlohmann::json;

namespace {

constexpr std::string_view kCatalogIp = "198.51.100.7";

json parse_document(const std::string& text) {
    auto doc = json::parse(text, nullptr, false);
    FUZZ_CHECK(!doc.is_discarded() && doc.is_object());
    return doc;
}

const json& first_outbound_target(const json& doc, const char* list) {
    const json& settings = doc.at("outbounds").at(0).at("settings");
    return settings.at(list).at(0);
}

void check_vless(std::string_view link, std::optional<std::string_view> server_ip) {
    auto parsed = vpn::parse_vless_link(link, server_ip);
    auto built = vpn::build_xray_vless_config(link, server_ip);
    FUZZ_CHECK(parsed.has_value() == built.has_value());
    if (!parsed) {
        FUZZ_CHECK(built.error() == parsed.error());
        return;
    }
    FUZZ_CHECK(link.starts_with("vless://"));
    FUZZ_CHECK(vpn::share_link_port(link, server_ip) == parsed->port);
    const json doc = parse_document(*built);
    FUZZ_CHECK(first_outbound_target(doc, "vnext").at("port") == parsed->port);
}

void check_shadowsocks(std::string_view link, std::optional<std::string_view> server_ip) {
    auto parsed = vpn::parse_shadowsocks_link(link, server_ip);
    auto built = vpn::build_xray_shadowsocks_config(link, server_ip);
    FUZZ_CHECK(parsed.has_value() == built.has_value());
    if (!parsed) {
        FUZZ_CHECK(built.error() == parsed.error());
        return;
    }
    FUZZ_CHECK(link.starts_with("ss://"));
    FUZZ_CHECK(!parsed->method.empty() && !parsed->password.empty() && !parsed->address.empty());
    FUZZ_CHECK(vpn::share_link_port(link, server_ip) == parsed->port);
    const json doc = parse_document(*built);
    const json& server = first_outbound_target(doc, "servers");
    FUZZ_CHECK(server.at("port") == parsed->port);
    if (corvale::text::valid_utf8(parsed->password))
        FUZZ_CHECK(server.at("password") == parsed->password);
}

void check_split_tunnel(std::string_view text) {
    vpn::SplitTunnel split;
    split.mode = text.size() % 2 ? vpn::SplitMode::Include : vpn::SplitMode::Exclude;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        split.apps.emplace_back(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    }
    const auto apps = vpn::normalized_apps(split);
    const json doc = parse_document(vpn::build_singbox_config(split));
    const json& rules = doc.at("route").at("rules");
    FUZZ_CHECK(rules.size() == (apps.empty() ? 2u : 3u));
    if (!apps.empty()) FUZZ_CHECK(rules.at(1).at("process_path_regex").size() == apps.size());
    for (const auto& app : apps) FUZZ_CHECK(!app.empty() && app.size() < 256);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view link = corvale::fuzz::as_text(data, size);
    for (auto server_ip : {std::optional<std::string_view>{}, std::optional{kCatalogIp}}) {
        check_vless(link, server_ip);
        check_shadowsocks(link, server_ip);
    }
    // Building the sing-box document is the slow part; links spend the time on links.
    if (!link.starts_with("vless://") && !link.starts_with("ss://")) check_split_tunnel(link);

    // The strict decoders on their own: percent decoding never grows a text, and accepted base64
    // is always UTF-8.
    FUZZ_CHECK(vpn::percent_decode(link).size() <= link.size());
    if (auto plain = vpn::decode_base64_any(link)) FUZZ_CHECK(corvale::text::valid_utf8(*plain));
    return 0;
}
