// Provisioning the whole-EDICT dictionary from the development server on
// loopback, split into the download pipeline (decrypt, decompress, write) and
// the install, beside their floors: the same body fetched by plain curl,
// `zstd -d` of the same frames, a bare INSERT … SELECT of the seven tables
// into an encrypted file and the full-text rebuild on its own. Last, the
// background agent's resident memory while it waits between ticks.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "cipher_utils/cipher.hpp"
#include "devserver/edict.hpp"
#include "devserver_process.hpp"
#include "kavren/db.hpp"
#include "kavren/dict/artifact.hpp"
#include "process_memory.hpp"
#include "sqlite/native.hpp"
#include "support_testing/temp_dir.hpp"
#include "zintral_testing/client_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace artifact = kavren::dict::artifact;

// Times the download and the install of a dictionary against plainer commands that do part of the
// same work, then samples the memory of an idle agent process. The benchmarks share one
// development server through running(), and its data directory supplies the sealed body and the
// plain database they read. The server member must stay first, because the client's port and both
// paths are taken from it during construction. Benchmarks that need an untouched target build it
// in a temporary directory while the clock is paused.
struct Running {
  devserver_testing::DevserverProcess server{MEKLO_EDICT_CACHE_DIR, {}, devserver::edict::DEFAULT_PATH};
  zintral_testing::ClientFixture client{server.port(), 1.0};
  fs::path sealed = server.data() / "dictionary" / "artifact.bin";
  fs::path plain = server.data() / "dictionary" / "dictionary.db";
  std::string storage;
  support_testing::TempDir scratch;

  Running() {
    auto status = server.raw().Get("/_dev/status");
    storage = nlohmann::json::parse(status->body)["storage"].get<std::string>();
  }
  // The sealed size is the common unit of throughput for the download, curl and zstd figures, so
  // their bytes per second compare directly even though zstd reads the decrypted frames.
  [[nodiscard]] int64_t body_bytes() const { return static_cast<int64_t>(fs::file_size(sealed)); }
};

// The server starts when the first selected benchmark calls this, ahead of its timing loop, and
// lives until the process exits.
Running& running() {
  static Running r;
  return r;
}

void DownloadDecryptDecompress(benchmark::State& state) {
  auto& r = running();
  // Every iteration provisions to this same path; the file is removed once, after the loop.
  const auto path = (r.scratch.path() / "dictionary.db.artifact").string();
  for (auto _ : state) {
    auto done = artifact::provision(path, r.client.artifact_time(), {});
    if (!done) {
      state.SkipWithError(done.error().full().c_str());
      break;
    }
  }
  fs::remove(path);
  state.SetBytesProcessed(state.iterations() * r.body_bytes());
}

// Runs `command` once per iteration, its throughput counted in body bytes.
void time_command(benchmark::State& state, const std::string& command, const char* failure) {
  for (auto _ : state) {
    // system() waits for the shell to finish, so the measured time includes starting the shell and
    // the program.
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError(failure);
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * running().body_bytes());
}

void FloorPlainCurl(benchmark::State& state) {
  // --fail turns an HTTP error status into a nonzero exit, which time_command reports, and
  // --noproxy keeps proxy settings in the environment from rerouting the loopback request.
  time_command(state,
               fmt::format("curl --silent --fail --noproxy '*' -o /dev/null '{}/artifacts/dictionary-6.bin'",
                           running().storage),
               "curl failed");
}

// The frames alone, decrypted once outside the timing.
void FloorZstdDecompress(benchmark::State& state) {
  auto& r = running();
  std::ifstream in(r.sealed, std::ios::binary);
  std::vector<uint8_t> sealed((std::istreambuf_iterator<char>(in)), {});
  auto frames = cipher_utils::decrypt(sealed);
  if (!frames) {
    state.SkipWithError(frames.error().full().c_str());
    return;
  }
  const auto path = r.scratch.path() / "frames.zst";
  // The temporary stream closes at the end of this statement, so the frames are flushed to disk
  // before zstd opens the file.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(frames->data()),
                                              static_cast<std::streamsize>(frames->size()));
  // The output goes to a real file, not /dev/null, so this floor includes writing the decompressed
  // database, as the download pipeline does.
  time_command(state, fmt::format("zstd -d -q -c '{}' > '{}'", path.string(), (r.scratch.path() / "out.db").string()),
               "zstd failed");
}

void Install(benchmark::State& state) {
  auto& r = running();
  for (auto _ : state) {
    state.PauseTiming();
    support_testing::TempDir dir;
    std::string dictionary;
    {
      // The store lives only in this inner block. It creates the device's files and yields the
      // dictionary path, then is destroyed before the timed install works on that path.
      auto store = kavren::db::init_device(dir.path(), 1);
      if (!store) {
        state.SkipWithError(store.error().full().c_str());
        break;
      }
      dictionary = *artifact::dictionary_path(*store, store->health());
    }
    state.ResumeTiming();
    if (auto done = artifact::install_artifact(dictionary, r.plain.string()); !done) {
      state.SkipWithError(done.error().full().c_str());
      break;
    }
  }
}

// SELECT * matches columns by position, so the attached src tables must have the same column order
// as the target's. A single transaction means one commit for the whole copy.
constexpr const char* BARE_COPY =
    "BEGIN;"
    "INSERT INTO entries SELECT * FROM src.entries;"
    "INSERT INTO entry_blobs SELECT * FROM src.entry_blobs;"
    "INSERT INTO spellings SELECT * FROM src.spellings;"
    "INSERT INTO inflection_texts SELECT * FROM src.inflection_texts;"
    "INSERT INTO readings SELECT * FROM src.readings;"
    "INSERT INTO inflection_readings SELECT * FROM src.inflection_readings;"
    "INSERT INTO languages SELECT * FROM src.languages;"
    "COMMIT;";

// The tables without their triggers, in a fresh encrypted file.
sqlite::native::Connection bare_target(const fs::path& file) {
  auto conn = *sqlite::native::establish_encrypted(file.string());
  (void)conn.execute_batch("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = OFF;");
  (void)conn.execute_batch(artifact::DICTIONARY_SCHEMA);
  // The names are collected in full before the first DROP, so the schema does not change under a
  // running query. Without triggers, the inserts of BARE_COPY cost only the tables and their own
  // indexes.
  auto triggers = *conn.query_all<std::string>("SELECT name FROM sqlite_master WHERE type = 'trigger'");
  for (const auto& t : triggers) (void)conn.execute_batch(fmt::format("DROP TRIGGER \"{}\"", t));
  return conn;
}

void FloorBareCopy(benchmark::State& state) {
  auto& r = running();
  for (auto _ : state) {
    state.PauseTiming();
    support_testing::TempDir dir;
    auto conn = bare_target(dir.path() / "copy.db");
    (void)sqlite::native::attach(conn, r.plain.string(), "src", false);
    state.ResumeTiming();
    if (auto done = conn.execute_batch(BARE_COPY); !done) {
      state.SkipWithError(done.error().full().c_str());
      break;
    }
  }
}

void FloorFtsRebuild(benchmark::State& state) {
  auto& r = running();
  for (auto _ : state) {
    state.PauseTiming();
    support_testing::TempDir dir;
    // The rebuild needs rows to index, so the copy is made here, untimed. Only the rebuild's
    // transaction is measured.
    auto conn = bare_target(dir.path() / "copy.db");
    (void)sqlite::native::attach(conn, r.plain.string(), "src", false);
    (void)conn.execute_batch(BARE_COPY);
    state.ResumeTiming();
    auto done = conn.transaction([](sqlite::native::Connection& c) {
      // "main" picks the encrypted copy, since the plain database is attached to the same
      // connection as src.
      return artifact::rebuild_fts_into_one_segment(c, "main");
    });
    if (!done) {
      state.SkipWithError(done.error().full().c_str());
      break;
    }
  }
}

// Starts the program with one flag and returns its pid, which the caller must reap. The child's
// environment holds just these three variables, so it works in the temporary home and talks to the
// given API base. If execve fails, _exit ends the child with 127 without running exit handlers or
// static destructors inherited from this process, among them the one for the shared server.
pid_t spawn(const fs::path& home, const std::string& api, const char* flag) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::string h = "HOME=" + home.string(), x = "XDG_DATA_HOME=" + home.string(), a = "MEKLO_API_BASE=" + api;
    char* envp[] = {h.data(), x.data(), a.data(), nullptr};
    char* argv[] = {const_cast<char*>(MEKLO_EXE), const_cast<char*>(flag), nullptr};
    ::execve(MEKLO_EXE, argv, envp);
    ::_exit(127);
  }
  return pid;
}

// Rereads the log from the start on each call. A file that does not exist yet simply yields no
// lines and returns false, so this can be polled while the agent is still starting.
bool log_has(const fs::path& home, std::string_view text) {
  std::ifstream in(home / "meklo/log/meklo.log");
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// A provisioned home; the agent's first tick walks the feed, then it waits.
void AgentIdleResidentMemory(benchmark::State& state) {
  auto& r = running();
  const auto api = fmt::format("http://127.0.0.1:{}", r.server.port());
  for (auto _ : state) {
    support_testing::TempDir home;
    int status = 0;
    ::waitpid(spawn(home.path(), api, "--sync-once"), &status, 0);
    pid_t agent = spawn(home.path(), api, "--sync-agent");
    // Polls ten times a second until the agent logs a finished tick, for at most five minutes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!log_has(home.path(), "sync agent tick complete") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // The resident set split into the process's own memory and the pages of
    // the libraries it maps (the window's among them: one executable).
    state.counters["idle_rss_MiB"] = bench::status_mib(agent, "VmRSS:");
    // Anonymous and file-backed pages, together with shared memory, add up to VmRSS. All three
    // readings have to come before the kill, while the process still has memory to report.
    state.counters["idle_anon_MiB"] = bench::status_mib(agent, "RssAnon:");
    state.counters["idle_file_MiB"] = bench::status_mib(agent, "RssFile:");
    ::kill(agent, SIGKILL);
    ::waitpid(agent, &status, 0);
  }
}

// Wall time is used because much of the work runs in other processes, whose CPU time is not
// charged to this one. The iteration counts are fixed and small since each pass handles a whole
// dictionary.
BENCHMARK(DownloadDecryptDecompress)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(FloorPlainCurl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(FloorZstdDecompress)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(Install)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(FloorBareCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(FloorFtsRebuild)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
// The result here is the memory counters; the reported time is mostly provisioning and waiting.
BENCHMARK(AgentIdleResidentMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
