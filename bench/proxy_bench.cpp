// Cost of turning a share link into the two proxy documents, as a connect does it.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "core/src/proxy/xray.hpp"

namespace {

using namespace corvale::core::vpn;

constexpr std::string_view kReality =
    "vless://b831381d-6324-4d53-ad4f-8cda48b30811@203.0.113.10:443?type=tcp&security=reality"
    "&pbk=Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw&fp=chrome&sni=www.example.com"
    "&sid=6ba85179e30d4fc2&flow=xtls-rprx-vision#Paris";
constexpr std::string_view kShadowsocks =
    "ss://YWVzLTI1Ni1nY206dGVzdC1wYXNz@203.0.113.20:8388/?plugin=v2ray#Tokyo";
constexpr std::optional<std::string_view> kIp = "203.0.113.10";

const SplitTunnel kSplit{SplitMode::Exclude, {"firefox", "/usr/bin/steam", "Telegram", "code"}};

// Baseline: copying a string of the document's size, to relate the figures to the machine.
void BM_Baseline_CopyDocumentSizedString(benchmark::State& state) {
    const std::string doc = build_singbox_config(kSplit);
    for (auto _ : state) {
        std::string copy = doc;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_Baseline_CopyDocumentSizedString);

// Baseline: reading and re-writing the same document with the JSON library, which is the
// floor for building it with that library.
void BM_Baseline_JsonRoundTrip(benchmark::State& state) {
    const std::string doc = build_singbox_config(kSplit);
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(doc).dump(2));
}
BENCHMARK(BM_Baseline_JsonRoundTrip);

void BM_ParseVlessLink(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(parse_vless_link(kReality, kIp));
}
BENCHMARK(BM_ParseVlessLink);

void BM_ParseShadowsocksLink(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(parse_shadowsocks_link(kShadowsocks, kIp));
}
BENCHMARK(BM_ParseShadowsocksLink);

void BM_SingboxConfig(benchmark::State& state) {
    const std::optional<SplitTunnel> split =
        state.range(0) ? std::optional<SplitTunnel>(kSplit) : std::nullopt;
    for (auto _ : state) benchmark::DoNotOptimize(build_singbox_config(split));
}
BENCHMARK(BM_SingboxConfig)->Arg(0)->Arg(1)->ArgName("split");

// One connect's worth: the port lookup, the Xray-core document and the sing-box document.
void BM_ConnectDocumentsVless(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(share_link_port(kReality, kIp));
        benchmark::DoNotOptimize(build_xray_vless_config(kReality, kIp));
        benchmark::DoNotOptimize(build_singbox_config(kSplit));
    }
}
BENCHMARK(BM_ConnectDocumentsVless);

void BM_ConnectDocumentsShadowsocks(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(share_link_port(kShadowsocks, kIp));
        benchmark::DoNotOptimize(build_xray_shadowsocks_config(kShadowsocks, kIp));
        benchmark::DoNotOptimize(build_singbox_config(kSplit));
    }
}
BENCHMARK(BM_ConnectDocumentsShadowsocks);

}  // namespace

BENCHMARK_MAIN();
