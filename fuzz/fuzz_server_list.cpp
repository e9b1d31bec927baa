// The server catalog comes from the network and from the cache file. A list that parses must
// come back unchanged through the cache's own writer, and the fast reader must read every text
// exactly as the event reader alone does.
#include <cstddef>
#include <cstdint>

#include "core/src/catalog/records.hpp"
#include "fuzz/check.hpp"

namespace core = corvale::core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body = corvale::fuzz::as_text(data, size);
    auto servers = core::parse_servers(body);
    auto bare = core::parse_server_array(body);
    FUZZ_CHECK(bare == core::detail::read_catalog_events(body, false));
    auto object = core::detail::read_catalog_events(body, true);
    FUZZ_CHECK(servers.has_value() == object.has_value());
    if (object)
        FUZZ_CHECK(*servers == *object);
    else
        FUZZ_CHECK(servers.error().message == "Failed to parse servers: " + object.error());
    // A bare array reads the same either way.
    if (bare) FUZZ_CHECK(servers.has_value() && *servers == *bare);
    if (!servers) {
        FUZZ_CHECK(servers.error().kind == core::CoreError::Kind::Network);
        FUZZ_CHECK(servers.error().message.starts_with("Failed to parse servers: "));
        return 0;
    }
    auto cached = core::parse_server_array(core::serialize_servers(*servers));
    FUZZ_CHECK(cached.has_value() && *cached == *servers);
    return 0;
}
