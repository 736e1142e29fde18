/*
 * Tests Base64, signing, verification and the parsing of public keys, first within this code and
 * then against the minisign program, run as a child process. Most keys come from key_with(), which
 * makes them repeatable, and public_of() derives the public half through its file text. The last
 * test checks the key pair and setting of a development build and skips itself when the build
 * names no key directory.
 */
#include "cipher_utils/minisign.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <string>
#include <vector>

#include "meklo/build_settings.hpp"
#include "support_testing/files.hpp"
#include "support_testing/must.hpp"
#include "support_testing/temp_dir.hpp"

// POSIX leaves it to the program to declare this; run() passes it on so that the child gets the
// same environment.
extern char** environ;

namespace cipher_utils::minisign {
namespace {

using support_testing::must;

// Borrows the characters, so the string must outlive the span; a temporary lasts until the end of
// the full expression.
std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The key id counts up from the fill byte, so key_with(3) has the id 03 to 0A, and its printed
// form reveals the byte order.
SecretKey key_with(uint8_t fill) {
  SecretKey key;
  key.seed.fill(fill);
  for (size_t i = 0; i < key.key_id.size(); ++i) key.key_id[i] = uint8_t(fill + i);
  return key;
}

// Goes through the file text, so every use also tests that the writer and the parser agree.
PublicKey public_of(const SecretKey& key) { return must(parse_public_key_file(must(public_key_file(key)))); }

void write(const std::filesystem::path& path, std::string_view text) {
  // The temporary stream closes at the end of the statement, so the text is in the file before a
  // child process reads it.
  std::ofstream(path, std::ios::binary) << text;
}

// Runs a program (no shell) with stdin from /dev/null; its exit status.
int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which must stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With no input to read, a prompt from the tool meets end of file instead of blocking the test.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number. This failure and death by a signal both become -1,
  // which no exit status can equal.
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Minisign, Base64RoundTripsAndRefusesWhatIsNotStandard) {
  // Lengths 0 to 6 cover each padding case twice or more: "f" gives "Zg==", "fo" gives "Zm8=" and
  // "foo" needs none.
  for (std::string_view text : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    EXPECT_EQ(must(from_base64(base64(bytes_of(text)))), text);
  }
  EXPECT_EQ(base64(bytes_of("foobar")), "Zm9vYmFy");
  // In order: a wrong length, a space, padding inside a group, too much padding, a symbol of the
  // URL-safe alphabet, and data after padding.
  for (std::string_view bad : {"Zm9", "Zm9v YmFy", "Zm=v", "Z===", "Zm9-", "Zg==Zg=="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(from_base64(bad));
  }
}

TEST(Minisign, WhatWeSignVerifiesAndEveryAlterationFails) {
  const auto key = key_with(7);
  const auto pub = public_of(key);
  const std::string bundle = "the new program";
  const auto signature = must(sign(key, bytes_of(bundle), "timestamp:1\tfile:meklo"));
  EXPECT_EQ(must(verify(pub, bytes_of(bundle), signature)).trusted_comment, "timestamp:1\tfile:meklo");

  auto flipped = bundle;
  flipped[3] ^= 1;
  auto other_key = key_with(9);
  auto same_id_other_key = key_with(9);
  // With the id equal, the comparison of ids passes and the Ed25519 check itself has to refuse.
  same_id_other_key.key_id = key.key_id;
  auto altered_comment = signature;
  // Both texts have 10 characters, so only the content of the line changes, not the layout of the
  // file.
  altered_comment.replace(altered_comment.find("file:meklo"), 10, "file:other");
  struct Case {
    const char* name;
    PublicKey key;
    std::string bundle;
    std::string signature;
    std::string error;
  };
  // For the missing line, the search starts at size() - 2 to pass over a closing newline, so
  // substr() drops the global signature line.
  const Case cases[] = {
      {"a flipped byte", pub, flipped, signature, "the signature does not match the bundle"},
      {"another key", public_of(other_key), bundle, signature, "the signature was made with another key"},
      {"another key with the same id", public_of(same_id_other_key), bundle, signature,
       "the signature does not match the bundle"},
      {"an altered trusted comment", pub, bundle, altered_comment, "the trusted comment does not match its signature"},
      {"not a signature file", pub, bundle, "hello", "the signature is not a minisign signature file"},
      {"a line missing", pub, bundle, signature.substr(0, signature.rfind('\n', signature.size() - 2) + 1),
       "the signature is not a minisign signature file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto verdict = verify(c.key, bytes_of(c.bundle), c.signature);
    ASSERT_FALSE(verdict);
    EXPECT_TRUE(verdict.error().full().starts_with(c.error)) << verdict.error().full();
  }
}

TEST(Minisign, PublicKeySettingIsTheBase64OfTheWholeFile) {
  const auto key = key_with(3);
  const auto file = must(public_key_file(key));
  // The id bytes 03 to 0A are printed last byte first. "RW" is how the algorithm mark "Ed" begins
  // in Base64.
  EXPECT_TRUE(file.starts_with("untrusted comment: minisign public key 0A09080706050403\nRW"));
  // The comment line has 56 bytes with its newline, and the key line encodes 42 bytes in 56
  // characters. With or without a closing newline that fills 38 groups of four, which is 152.
  EXPECT_EQ(base64(bytes_of(file)).size(), 152u);
  EXPECT_EQ(must(parse_public_key_setting(base64(bytes_of(file)))), public_of(key));
  EXPECT_FALSE(parse_public_key_setting("not base64"));
  EXPECT_FALSE(parse_public_key_setting(base64(bytes_of("untrusted comment: nothing\n"))));
}

// The reference tool and this code agree in both directions.
TEST(Minisign, AgreesWithTheMinisignTool) {
  support_testing::TempDir dir("minisign");
  const auto pub_file = dir.path() / "tool.pub", sec_file = dir.path() / "tool.key", bundle = dir.path() / "bundle";
  write(bundle, "bundle bytes\n");
  // -W creates the secret key without a password, so the signing runs below need no prompt.
  ASSERT_EQ(run({"minisign", "-G", "-W", "-p", pub_file, "-s", sec_file}), 0);
  const auto tool_key = must(parse_public_key_file(support_testing::read_file(pub_file)));
  const auto contents = support_testing::read_file(bundle);
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    std::vector<std::string> args = {"minisign", "-S", "-s", sec_file, "-m", bundle, "-t", "made by the tool"};
    if (legacy) args.push_back("-l");
    ASSERT_EQ(run(args), 0);
    // The tool writes its signature beside the bundle under this name, so the second pass replaces
    // the first.
    const auto signature = support_testing::read_file(dir.path() / "bundle.minisig");
    EXPECT_EQ(must(verify(tool_key, bytes_of(contents), signature)).trusted_comment, "made by the tool");
  }

  const auto ours = key_with(5);
  write(dir.path() / "ours.pub", must(public_key_file(ours)));
  write(dir.path() / "bundle.minisig", must(sign(ours, bytes_of(contents), "made by us")));
  EXPECT_EQ(run({"minisign", "-V", "-p", dir.path() / "ours.pub", "-m", bundle}), 0);
  write(dir.path() / "bundle", "other bytes\n");
  // run() also gives a nonzero result when the tool cannot start; the success just above shows
  // that it does.
  EXPECT_NE(run({"minisign", "-V", "-p", dir.path() / "ours.pub", "-m", bundle}), 0);
}

TEST(Minisign, TheBuildsDevelopmentKeyPairMatches) {
  const std::filesystem::path dir(meklo::build_settings::DEV_UPDATE_KEY_DIR);
  if (dir.empty()) GTEST_SKIP() << "built with a release key";
  SecretKey key;
  const auto seed = support_testing::read_file(dir / "seed"), id = support_testing::read_file(dir / "key_id");
  // The sizes are asserted before the copies, because std::copy would write past the fixed arrays
  // if a file were longer.
  ASSERT_EQ(seed.size(), 32u);
  ASSERT_EQ(id.size(), 8u);
  std::copy(seed.begin(), seed.end(), key.seed.begin());
  std::copy(id.begin(), id.end(), key.key_id.begin());
  EXPECT_EQ(support_testing::read_file(dir / "minisign.pub"), must(public_key_file(key)));
  EXPECT_EQ(must(parse_public_key_setting(meklo::build_settings::UPDATE_PUBKEY)), public_of(key));
  // The mode must be exactly 0600, so only the owner can read the seed.
  EXPECT_EQ(std::filesystem::status(dir / "seed").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
}  // namespace cipher_utils::minisign
