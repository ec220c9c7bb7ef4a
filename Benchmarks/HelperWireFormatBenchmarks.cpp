/*
 * Times how long HelperWireFormat takes to encode each of four sample messages and to decode the
 * text of its encoding, using Google Benchmark. Each benchmark runs once per argument from 0 to 3,
 * which picks the sample and the label.
 */
#include "HelperMessage.h"

#include <benchmark/benchmark.h>
#include <string>

namespace kestrio {
namespace {

// Kinds 0 to 2 give hello, request and response, and any other kind gives the announce sample;
// names must list the labels in this order.
HelperMessage sample(int kind) {
    switch (kind) {
    case 0:
        return HelperMessage::hello();
    case 1:
        return HelperMessage::request(HelperCapability::paste);
    case 2:
        return HelperMessage::response(HelperCapability::paste, true);
    default:
        return HelperMessage::announce(
            {1, "1.2.3", {HelperCapability::paste}, {HelperCapability::paste}});
    }
}

const char* const names[] = {"hello", "request", "response", "announce"};

void encode(benchmark::State& state) {
    const HelperMessage message = sample(static_cast<int>(state.range(0)));
    state.SetLabel(names[state.range(0)]);
    for (auto _ : state) {
        benchmark::DoNotOptimize(HelperWireFormat::encode(message));
    }
}

void decode(benchmark::State& state) {
    // The message is encoded once, before the loop, so only decode is timed.
    const auto bytes = HelperWireFormat::encode(sample(static_cast<int>(state.range(0))));
    const std::string text(bytes.begin(), bytes.end());
    state.SetLabel(names[state.range(0)]);
    for (auto _ : state) {
        benchmark::DoNotOptimize(HelperWireFormat::decode(text));
    }
}

BENCHMARK(encode)->DenseRange(0, 3);
BENCHMARK(decode)->DenseRange(0, 3);

} // namespace
} // namespace kestrio
