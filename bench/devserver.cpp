// The development server's own share of a sync: pages of 500 cards from
// GET /cards/modifications read raw (no client decoding), and the whole-EDICT
// artifact served to plain curl. The server runs as its own process over a
// data directory in the build tree, where the artifact is built once.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include <fmt/format.h>

#include "devserver/edict.hpp"
#include "devserver_process.hpp"
#include "zintral/endpoints.hpp"
#include "zintral_testing/client_fixture.hpp"

namespace {

constexpr int CARDS = 5000;

struct Running {
  devserver_testing::DevserverProcess server{MEKLO_EDICT_CACHE_DIR, {}, devserver::edict::DEFAULT_PATH};
  zintral_testing::ClientFixture client{server.port(), 1.0};
  std::string token;
  std::string storage;

  Running() {
    // One account per run, so that the kept data directory does not pile up cards.
    token = devserver_testing::sign_in(server, fmt::format("bench-{}@meklo.test", ::getpid()));
    for (int i = 0; i < CARDS; ++i) {
      zintral::api::types::CardParamsCard card;
      card.id = support::Uuid::v4();
      card.entry_id = support::Uuid::v4();
      card.accepted_answers = {"neko", "cat"};
      card.notes = "a note long enough to look like one a reader writes";
      card.updated_at = support::system_clock().now();
      if (auto made = zintral::create_card({token}, card); !made) std::abort();
    }
    auto status = server.raw().Get("/_dev/status");
    storage = nlohmann::json::parse(status->body)["storage"].get<std::string>();
  }
};

Running& running() {
  static Running r;
  return r;
}

void CardPagesOf500(benchmark::State& state) {
  auto& r = running();
  auto raw = r.server.raw();
  httplib::Headers auth{{"Authorization", "Bearer " + r.token}};
  int64_t pages = 0;
  for (auto _ : state) {
    std::string after;
    do {
      auto res = raw.Get(after.empty() ? "/cards/modifications" : "/cards/modifications?after=" + after, auth);
      if (!res || res->status != 200) {
        state.SkipWithError("page failed");
        return;
      }
      ++pages;
      auto body = nlohmann::json::parse(res->body);
      auto next = body["metadata"].find("after");
      after = next == body["metadata"].end() ? "" : next->get<std::string>();
    } while (!after.empty());
  }
  state.counters["pages_per_s"] = benchmark::Counter(static_cast<double>(pages), benchmark::Counter::kIsRate);
}

void ArtifactToPlainCurl(benchmark::State& state) {
  auto& r = running();
  const auto command = fmt::format(
      "curl --silent --fail --noproxy '*' -o /dev/null '{}/artifacts/dictionary-6.bin'", r.storage);
  std::error_code ec;
  auto size = std::filesystem::file_size(r.server.data() / "dictionary" / "artifact.bin", ec);
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["artifact_MiB"] = static_cast<double>(size) / (1024 * 1024);
}

BENCHMARK(CardPagesOf500)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(ArtifactToPlainCurl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
