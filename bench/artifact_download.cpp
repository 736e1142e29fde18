// Downloading a 100 MiB dictionary artifact from the loopback fake through the
// chunk handler (payload decryption and zstd streaming into a file), beside a
// plain curl download of the same body to /dev/null as the floor.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "zintral/artifact.hpp"
#include "zintral/test_hooks.hpp"
#include "zintral_testing/artifact_sink.hpp"
#include "zintral_testing/fake_server.hpp"

namespace {

constexpr size_t BODY_TARGET = 100 * 1024 * 1024;

struct Served {
  zintral_testing::FakeServer server;
  std::shared_ptr<const std::string> body;

  Served() {
    // Four bits of entropy a byte: about 2:1 under zstd, so the decoder has
    // real work and the sealed body comes out near 100 MiB.
    std::string plain(2 * BODY_TARGET + BODY_TARGET / 16, '\0');
    std::mt19937_64 rng(7);
    for (size_t i = 0; i < plain.size(); i += 8) {
      uint64_t r = rng();
      for (size_t k = 0; k < 8 && i + k < plain.size(); ++k) plain[i + k] = static_cast<char>('a' + ((r >> (k * 4)) & 0xf));
    }
    auto sealed = zintral_testing::seal_artifact(std::span(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()), 1);
    body = std::make_shared<const std::string>(sealed.begin(), sealed.end());
    server.serve_object("/dictionary/artifact", body, "\"bench\"");
    zintral::test_hooks::Hooks hooks;
    hooks.api_base = server.origin();
    zintral::test_hooks::install(hooks);
  }
};

Served& served() {
  static Served s;
  return s;
}

void ArtifactThroughChunkHandler(benchmark::State& state) {
  auto& s = served();
  const auto path = std::filesystem::temp_directory_path() / fmt::format("bench-artifact-{}.db", ::getpid());
  for (auto _ : state) {
    zintral_testing::ArtifactSink sink(path);
    auto result = zintral::get_dictionary_artifact(6, {support::system_clock(), support::real_sleeper()}, [&](std::span<const uint8_t> c, uint64_t n, std::optional<uint64_t> len) { return sink.on_chunk(c, n, len); });
    if (!result) {
      state.SkipWithError(result.error().full().c_str());
      break;
    }
    if (auto finished = sink.finish(); !finished) {
      state.SkipWithError(finished.error().full().c_str());
      break;
    }
  }
  std::filesystem::remove(path);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.body->size()));
  state.counters["body_MiB"] = static_cast<double>(s.body->size()) / (1024 * 1024);
}

// The client alone: the same download into a handler that keeps nothing.
void ArtifactIntoDiscardingHandler(benchmark::State& state) {
  auto& s = served();
  for (auto _ : state) {
    auto result = zintral::get_dictionary_artifact(6, {support::system_clock(), support::real_sleeper()}, [](std::span<const uint8_t>, uint64_t, std::optional<uint64_t>) { return support::ok(); });
    if (!result) {
      state.SkipWithError(result.error().full().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.body->size()));
}

void PlainCurlToDevNull(benchmark::State& state) {
  auto& s = served();
  const auto command =
      fmt::format("curl --silent --fail --noproxy '*' -o /dev/null '{}/dictionary/artifact?schema_version=6'",
                  s.server.origin());
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.body->size()));
}

BENCHMARK(ArtifactThroughChunkHandler)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(ArtifactIntoDiscardingHandler)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(PlainCurlToDevNull)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
