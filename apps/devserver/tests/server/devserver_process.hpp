// The built meklo-devserver as the tests run it: a real process on an
// ephemeral port over a data directory, a small EDICT sample for its
// dictionary, and the sign-in every test that needs a token goes through.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <httplib.h>

namespace devserver_testing {

// Every `stride`-th line of Debian's EDICT (the header line included),
// written once per test process.
const std::filesystem::path& sample_edict(size_t stride = 200);
// Every `stride`-th WordNet lemma (and cat and go), written once per test
// process: the sample's English entries.
const std::filesystem::path& sample_wordnet_dir(size_t stride = 200);

class DevserverProcess {
 public:
  // Starts the server over `data` (kept by the caller) and waits for its
  // address line.
  // Over the sample, a data directory without a dictionary is first given a
  // copy of the one the sample builds (`seed`), so the start skips the build.
  explicit DevserverProcess(std::filesystem::path data, std::vector<std::string> args = {},
                            std::filesystem::path edict = sample_edict(), bool seed = true);
  ~DevserverProcess();
  DevserverProcess(const DevserverProcess&) = delete;
  DevserverProcess& operator=(const DevserverProcess&) = delete;

  [[nodiscard]] uint16_t port() const { return port_; }
  [[nodiscard]] const std::filesystem::path& data() const { return data_; }
  // A raw client of the API listener (no redirects followed).
  [[nodiscard]] httplib::Client raw() const;
  // POST of a JSON text to a /_dev route; the status.
  int dev_post(const std::string& path, const std::string& json) const;

  void stop();
  void start();

 private:
  [[nodiscard]] std::filesystem::path sample_dictionary() const;

  std::filesystem::path data_;
  std::vector<std::string> args_;
  std::filesystem::path edict_;
  bool seed_ = true;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

struct Verifier {
  std::string verifier;
  std::string challenge;
};
// A fresh PKCE pair: 32 random bytes and BASE64URL(SHA-256(verifier)).
Verifier make_verifier();

// GET /authorize in test mode: the code of the meklo://auth redirect, or
// empty when there was none. Checks that the state comes back unchanged.
std::string authorize(const DevserverProcess& server, const std::string& email, const Verifier& pair);

// The whole sign-in for `email` through the project's client: the token.
std::string sign_in(const DevserverProcess& server, const std::string& email);

}  // namespace devserver_testing
