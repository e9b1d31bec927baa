// The sing-box document screen, on arbitrary documents, and on the client's own document with
// split-tunnel app names taken from the same bytes: the daemon must never refuse what the client
// builds.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "core/src/proxy/xray.hpp"
#include "fuzz/check.hpp"
#include "service/src/screens/proxy_screen.hpp"

namespace svc = corvale::service;
namespace vpn = corvale::core::vpn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = corvale::fuzz::as_text(data, size);
    const auto error = svc::singbox_document_error(input);
    if (!error) FUZZ_CHECK(nlohmann::json::accept(input));

    // Documents are JSON; only the rest is worth spending a build on.
    if (input.starts_with('{')) return 0;
    vpn::SplitTunnel split;
    split.mode = size % 2 ? vpn::SplitMode::Include : vpn::SplitMode::Exclude;
    while (!input.empty()) {
        const auto nl = input.find('\n');
        split.apps.emplace_back(input.substr(0, nl));
        input = nl == std::string_view::npos ? std::string_view{} : input.substr(nl + 1);
    }
    const std::string doc = vpn::build_singbox_config(split);
    const auto own = svc::singbox_document_error(doc);
    if (own) std::fprintf(stderr, "refused: %s\n", own->c_str());
    FUZZ_CHECK(!own);
    return 0;
}
