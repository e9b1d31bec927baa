// Server catalog decoding and cache encoding for a large catalog, against a plain JSON parse of
// the same text as the baseline.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/src/catalog/records.hpp"

namespace {

std::string catalog(int n) {
    nlohmann::json servers = nlohmann::json::array();
    for (int i = 0; i < n; ++i) {
        servers.push_back(
            {{"id", "srv-" + std::to_string(i)},
             {"country", "Country " + std::to_string(i % 90)},
             {"city", "City " + std::to_string(i % 700)},
             {"ip", "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) +
                        "." + std::to_string(i % 256)},
             {"premium", i % 3 == 0},
             {"ovpn", true},
             {"wg", true},
             {"xray", i % 2 == 0},
             {"shadowsocks", i % 4 == 0},
             {"new", false},
             {"flag", "xx"},
             {"server_type", "vps"},
             {"vps_id", i}});
    }
    return nlohmann::json{{"servers", servers}}.dump();
}

void BM_JsonParseBaseline(benchmark::State& state) {
    const std::string text = catalog(static_cast<int>(state.range(0)));
    // The text is made before the loop, so only parsing is timed. DoNotOptimize keeps the compiler
    // from dropping a result nobody reads.
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
}

void BM_ParseServers(benchmark::State& state) {
    const std::string text = catalog(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(corvale::core::parse_servers(text));
}

// Escapes in every record: the general decoding path rather than the plain scan.
void BM_ParseServersEscaped(benchmark::State& state) {
    std::string text = catalog(static_cast<int>(state.range(0)));
    // The search goes on from the place just replaced. What stands there now begins with "Cit" and
    // a backslash, so it cannot match again and the loop ends.
    for (auto at = text.find("City "); at != std::string::npos; at = text.find("City ", at))
        text.replace(at, 5, "Cit\\u0079 ");
    // Checked once outside the timing, because a parse that gives up early would look like a fast
    // one.
    if (!corvale::core::parse_servers(text)) state.SkipWithError("catalog did not parse");
    for (auto _ : state) benchmark::DoNotOptimize(corvale::core::parse_servers(text));
}

void BM_SerializeServerCache(benchmark::State& state) {
    // Parsing happens once, ahead of the loop, so the figure covers serialization alone.
    const auto servers = *corvale::core::parse_servers(catalog(static_cast<int>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(corvale::core::serialize_servers(servers));
}

}  // namespace

// The argument arrives as state.range(0). It is the same in all four, so their times compare
// directly.
BENCHMARK(BM_JsonParseBaseline)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseServers)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseServersEscaped)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SerializeServerCache)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
