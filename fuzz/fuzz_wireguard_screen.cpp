// The WireGuard screen stands between a local user's text and a root wg-quick. Whatever it
// accepts must at least pass the plain rule (no hook, Table or SaveConfig key on any trimmed
// line), be UTF-8 and carry no control bytes bash would drop.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/text.hpp"
#include "common/wireguard_config.hpp"
#include "fuzz/check.hpp"

namespace text = corvale::text;

namespace {

bool plain_rule_refuses(std::string_view config) {
    constexpr std::array<std::string_view, 6> kHooks = {"preup",    "postup",     "predown",
                                                        "postdown", "saveconfig", "table"};
    bool refused = false;
    text::for_each_line(config, [&](std::string_view raw) {
        std::string_view line = text::trim_ascii(raw);
        if (line.empty() || line.front() == '#' || line.front() == ';') return true;
        std::string key = text::to_lower_ascii(text::trim_ascii(line.substr(0, line.find('='))));
        refused = std::find(kHooks.begin(), kHooks.end(), key) != kHooks.end();
        return !refused;
    });
    return refused;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view config = corvale::fuzz::as_text(data, size);
    const auto error = corvale::readers::read_wireguard_config(config).error;
    if (error) {
        FUZZ_CHECK(error->starts_with("WireGuard config "));
        return 0;
    }
    FUZZ_CHECK(!plain_rule_refuses(config));
    FUZZ_CHECK(text::valid_utf8(config));
    for (char c : config) {
        const auto u = static_cast<unsigned char>(c);
        FUZZ_CHECK(u >= 0x20 || c == '\t' || c == '\n' || c == '\r');
    }
    return 0;
}
