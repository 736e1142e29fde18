// meklo-devserver: the server API on loopback, stateful and persistent, with
// the sign-in page, the dictionary artifact on a second "storage host"
// listener, the dictionary change feed, and fault switches under /_dev.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "devserver/server/faults.hpp"
#include "devserver/server/releases.hpp"
#include "support/error.hpp"

namespace devserver::server {

struct Options {
  std::string host = "127.0.0.1";
  int port = 4000;
  // The storage listener's own address (empty: `host`): on another loopback
  // address it is a host of its own to the client.
  std::string storage_host;
  int storage_port = 0;
  std::filesystem::path data;
  std::filesystem::path edict;
  // IPAdic's word lists and WordNet's files; empty leaves them out.
  std::filesystem::path ipadic;
  std::filesystem::path wordnet;
  std::filesystem::path kanjidic;
  // An account made at start.
  std::optional<std::string> user;
  int64_t page_size = 500;
  // The sign-in page sends the browser on at once.
  bool test_mode = false;
  // Build the dictionary before listening, not while serving.
  bool dictionary_first = false;
  // The sealed artifact padded to at least this many bytes (0: as built): a
  // long download of the same small dictionary.
  uint64_t artifact_size = 0;
  std::vector<Fault> faults;
  // Headwords the dictionary's second edition neither changes nor deletes.
  std::set<std::string> kept_words;
  // A newer program offered on the release feed.
  std::optional<ReleaseOptions> release;
};

// Loopback addresses as a socket reports them: 127.0.0.0/8, ::1, and
// 127.0.0.0/8 mapped into IPv6.
bool is_loopback(std::string_view address);

// HTML text with &, <, >, " and ' escaped.
std::string html_escape(std::string_view text);

class Server {
 public:
  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the store, binds both listeners and starts serving on threads of
  // its own; the dictionary is built on another unless dictionary_first.
  support::Result<void> start();
  // "http://host:port" of each listener.
  [[nodiscard]] std::string api_address() const;
  [[nodiscard]] std::string storage_address() const;
  // Blocks until stop() (from any thread, a signal handler's thread included).
  void wait();
  void stop();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace devserver::server
