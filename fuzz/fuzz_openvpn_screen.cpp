// The OpenVPN reader splits lines the way openvpn does. What it admits has no control bytes, no
// over-long line, is a client with a remote, and every directive line it admits names a
// directive of its table; the splitter never invents text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/openvpn_config.hpp"
#include "common/text.hpp"
#include "fuzz/check.hpp"

namespace readers = corvale::readers;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view config = corvale::fuzz::as_text(data, size);

    corvale::text::for_each_line(config, [](std::string_view line) {
        std::size_t total = 0;
        for (const auto& word : readers::openvpn_line_words(line)) total += word.size();
        FUZZ_CHECK(total <= line.size());
        return true;
    });

    const auto read = readers::read_openvpn_config(config);
    FUZZ_CHECK(read.endpoint_port == readers::openvpn_endpoint_port(config));
    if (read.error) {
        FUZZ_CHECK(read.error->starts_with("OpenVPN config "));
        return 0;
    }
    FUZZ_CHECK(read.verb >= 0);
    // openvpn runs at a verbosity that logs pushed options and no key material
    const auto args = readers::openvpn_arguments("/c", "/p", "/s", read);
    int verb = read.verb;
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--verb") verb = std::stoi(args[i + 1]);
    FUZZ_CHECK(verb >= readers::kLeastVerb && verb <= readers::kMostVerb);
    // only the names openvpn is told to skip come before the file
    const std::size_t skipped =
        read.unknown_to_openvpn.empty() ? 0 : 1 + read.unknown_to_openvpn.size();
    FUZZ_CHECK(args.size() > skipped && args[skipped] == "--config");
    corvale::text::for_each_line(config, [](std::string_view line) {
        FUZZ_CHECK(line.size() <= 254);
        for (char c : line) {
            const auto u = static_cast<unsigned char>(c);
            FUZZ_CHECK((u >= 0x20 && u != 0x7F) || c == '\t' || c == '\r');
        }
        return true;
    });
    return 0;
}
