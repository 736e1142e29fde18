// meklo-devserver: the development server. Prints the API's address as the
// first line of stdout once both listeners are bound, then serves until
// SIGINT or SIGTERM. An empty --ipadic, --kanjidic or --wordnet leaves that source out.
//
//   meklo-devserver [--host H] [--port N] [--storage-host H] [--storage-port N] [--data DIR]
//                   [--edict FILE] [--ipadic DIR] [--kanjidic FILE] [--wordnet DIR]
//                   [--user EMAIL] [--page-size N] [--keep-word WORD]...
//                   [--test-mode] [--dictionary-first] [--fault JSON]...
//                   [--release VERSION --bundle FILE [--signing-key DIR]
//                    [--release-target linux-ARCH] [--release-signed-as VERSION]]
//
// --release-signed-as signs the bundle as another version than the feed
// offers: a feed that lies, for the updater's tests.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include <fmt/format.h>

#include "devserver/edict.hpp"
#include "devserver/frequency.hpp"
#include "devserver/wordnet.hpp"
#include "devserver/server/server.hpp"
#include "meklo/build_settings.hpp"
#include "support/log.hpp"

namespace {

// Log records go to stderr, which leaves stdout to the two address lines that main prints.
class StderrSink final : public support::log::Sink {
 public:
  void write(const support::log::Record& r) override {
    // Threads may log at the same time; holding the lock for the whole print keeps one record's
    // line from mixing with another's.
    std::lock_guard lock(mutex_);
    fmt::print(stderr, "{} {}: {}\n", support::log::level_text(r.level), r.target, r.message);
  }

 private:
  std::mutex mutex_;
};

// Returns the exit status as well as printing, so main can write "return usage()". Status 2 stands
// for a bad command line, 1 for a server that did not start.
int usage() {
  std::fputs(
      "usage: meklo-devserver [--host H] [--port N] [--storage-host H] [--storage-port N] [--data DIR] [--edict FILE]\n"
      "                       [--ipadic DIR] [--kanjidic FILE] [--wordnet DIR] [--user EMAIL] [--page-size N] [--keep-word WORD]...\n"
      "                       [--test-mode] [--dictionary-first] [--artifact-size BYTES]\n"
      "                       [--fault JSON]... [--release VERSION --bundle FILE [--signing-key DIR]\n"
      "                        [--release-target linux-ARCH] [--release-signed-as VERSION]]\n",
      stderr);
  return 2;
}

// Picks the first usable base directory. A relative XDG_DATA_HOME is ignored: with
// XDG_DATA_HOME=data and HOME=/home/u the result is /home/u/.local/share/meklo-devserver. The
// working directory serves only when HOME is unset or empty too. Nothing is created here.
std::filesystem::path default_data_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return std::filesystem::path(xdg) / "meklo-devserver";
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / ".local/share/meklo-devserver";
  return std::filesystem::current_path() / "meklo-devserver-data";
}

}  // namespace

int main(int argc, char** argv) {
  devserver::server::Options options;
  // The defaults are set before the arguments are read, so that an option given on the command
  // line replaces them.
  options.data = default_data_dir();
  options.edict = devserver::edict::DEFAULT_PATH;
  options.ipadic = devserver::frequency::IPADIC_DIR;
  options.wordnet = devserver::wordnet::DEFAULT_DIR;
  options.kanjidic = devserver::frequency::KANJIDIC_PATH;
  // Only the exact value "1" counts; "true" or "0" leaves the mode as it was. --test-mode can
  // still turn it on below, and no option turns it off.
  if (const char* test = std::getenv("MEKLO_TEST_MODE"); test && std::string_view(test) == "1") options.test_mode = true;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Takes the argument after the option and moves i onto it, so the loop's own ++i then steps
    // past the value. Call it once per option; it gives nullptr when the option is the last
    // argument.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    // Reads a whole, non-negative decimal number into a field of any integer type. "80" is stored;
    // "80x" fails because end stops at the x, "" because there are no digits, and "-1" by its
    // sign. On failure the field keeps its old value.
    auto number = [&](auto& out) {
      const char* v = value();
      if (!v) return false;
      char* end = nullptr;
      long long n = std::strtoll(v, &end, 10);
      if (*v == '\0' || *end != '\0' || n < 0) return false;
      out = static_cast<std::remove_reference_t<decltype(out)>>(n);
      return true;
    };
    if (arg == "--port") {
      if (!number(options.port)) return usage();
    } else if (arg == "--storage-port") {
      if (!number(options.storage_port)) return usage();
    } else if (arg == "--artifact-size") {
      if (!number(options.artifact_size)) return usage();
    } else if (arg == "--page-size") {
      // number accepts 0, so the lower bound of 1 needs its own test after the value is stored.
      if (!number(options.page_size) || options.page_size < 1) return usage();
    } else if (arg == "--host" || arg == "--storage-host" || arg == "--data" || arg == "--edict" || arg == "--ipadic" || arg == "--wordnet" ||
               arg == "--kanjidic" ||
               arg == "--user" || arg == "--fault" || arg == "--keep-word") {
      const char* v = value();
      if (!v) return usage();
      if (arg == "--host") options.host = v;
      if (arg == "--storage-host") options.storage_host = v;
      if (arg == "--data") options.data = v;
      if (arg == "--edict") options.edict = v;
      if (arg == "--ipadic") options.ipadic = v;
      if (arg == "--wordnet") options.wordnet = v;
      if (arg == "--kanjidic") options.kanjidic = v;
      if (arg == "--user") options.user = v;
      if (arg == "--keep-word") options.kept_words.insert(v);
      if (arg == "--fault") {
        // With exceptions turned off, malformed JSON comes back as a discarded value instead of
        // throwing, and read_fault is handed that value.
        auto fault = devserver::server::read_fault(nlohmann::json::parse(v, nullptr, false));
        if (!fault) {
          fmt::print(stderr, "meklo-devserver: --fault: {:#}\n", fault.error());
          return 2;
        }
        options.faults.push_back(std::move(*fault));
      }
    } else if (arg == "--release" || arg == "--bundle" || arg == "--signing-key" || arg == "--release-target" ||
               arg == "--release-signed-as") {
      const char* v = value();
      if (!v) return usage();
      // Whichever release option comes first creates the release and fills in the default signing
      // key. Later ones find it there, so a --signing-key already read is not overwritten.
      if (!options.release) {
        options.release.emplace();
        options.release->signing_key = std::string(meklo::build_settings::DEV_UPDATE_KEY_DIR);
      }
      if (arg == "--release") options.release->version = v;
      if (arg == "--bundle") options.release->bundle = v;
      if (arg == "--signing-key") options.release->signing_key = v;
      if (arg == "--release-target") options.release->target = v;
      if (arg == "--release-signed-as") options.release->signed_version = v;
    } else if (arg == "--test-mode") {
      options.test_mode = true;
    } else if (arg == "--dictionary-first") {
      options.dictionary_first = true;
    } else {
      return usage();
    }
  }

  // Checked after the loop because the options may come in any order. --signing-key alone also
  // creates a release, and so ends here.
  if (options.release && (options.release->version.empty() || options.release->bundle.empty())) {
    fmt::print(stderr, "meklo-devserver: --release and --bundle go together\n");
    return 2;
  }

  // An unset MEKLO_LOG reads as "info", and a filter that does not parse falls back to the Info
  // level instead of stopping the server.
  auto level = support::log::Filter::parse(std::getenv("MEKLO_LOG") ? std::getenv("MEKLO_LOG") : "info");
  support::log::install(std::make_shared<StderrSink>(),
                        level ? *level : support::log::Filter::at(support::log::Level::Info));

  // Signals are taken by one thread with sigwait, never by a handler.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Must come before any thread is started: new threads inherit this mask. A thread with SIGTERM
  // unblocked could take the signal by its default action, ending the process before sigwait sees
  // it.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // Never destroyed: on a signal the process ends at once, with every answer
  // committed, rather than wait out idle keep-alive connections.
  auto& server = *new devserver::server::Server(options);
  if (auto started = server.start(); !started) {
    fmt::print(stderr, "meklo-devserver: {:#}\n", started.error());
    return 1;
  }
  fmt::print("{}\n", server.api_address());
  fmt::print("storage {}\n", server.storage_address());
  // Stdout into a pipe is buffered in full, so without the flush a program waiting for the address
  // would not get it while the server runs.
  std::fflush(stdout);
  // The signal set is captured by value because the thread is detached; the reference to the
  // server stays valid since that object is never deleted.
  std::thread([&server, signals] {
    int taken = 0;
    sigwait(&signals, &taken);
    server.stop();
  }).detach();
  server.wait();
  std::fflush(stderr);
  // Skips static destructors and the flushing of stdio, so both streams are flushed by hand before
  // this point.
  std::_Exit(0);
}
