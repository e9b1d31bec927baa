// Frame decoding plus request parsing, the daemon's per-request hot path.
#include <benchmark/benchmark.h>

#include "common/ipc.hpp"

namespace {

using namespace corvale::ipc;

std::string frame_of(const ServiceRequest& r) {
    return encode_frame(encode_request_body(r));
}

void BM_DecodePing(benchmark::State& state) {
    std::string frame = frame_of({1, std::string(32, 'a'), cmd::Ping{}});
    for (auto _ : state) {
        auto r = decode_request(frame);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_DecodePing);

// A ConnectXray whose two documents fill a 1 MiB frame.
void BM_DecodeConnectXray1MiB(benchmark::State& state) {
    // Grow the documents until the encoded body nearly fills the largest body the daemon can
    // buffer, then pad it to exactly that size with white space.
    const std::string entry = "{\"tag\":\"proxy\",\"protocol\":\"vless\",\"port\":443},";
    auto body_with = [&](std::size_t entries) {
        std::string doc = "{\"outbounds\":[";
        for (std::size_t i = 0; i < entries; ++i) doc += entry;
        doc += "{}]}";
        return encode_request_body({1, std::string(32, 'a'), cmd::ConnectXray{doc, doc}});
    };
    std::size_t base = body_with(0).size(), per_entry = body_with(1).size() - base;
    std::string body = body_with((kMaxMessageSize - 4 - base) / per_entry);
    body.append(kMaxMessageSize - 4 - body.size(), ' ');
    std::string frame = encode_frame(body);
    for (auto _ : state) {
        auto r = decode_request(frame);
        if (!r || !*r) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_DecodeConnectXray1MiB)->Unit(benchmark::kMillisecond);

// Baseline in the same run: a plain copy of the same megabyte.
void BM_CopyBaseline1MiB(benchmark::State& state) {
    std::string frame(kMaxMessageSize, 'x');
    for (auto _ : state) {
        std::string copy = frame;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_CopyBaseline1MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
