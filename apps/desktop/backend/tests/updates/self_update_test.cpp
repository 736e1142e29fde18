/*
 * Takes a release from feed to running program and checks what is refused on the way: versions are
 * compared, a manifest is fetched, its bundle is downloaded and verified, the executable is
 * replaced, and the process restarts into the new one. The feed tests script both the manifest and
 * the bundle on a fake server and share one signing key through their fixture. The install tests
 * work on files alone, with this machine's /bin/true as a program that can run here. The
 * SelfUpdate tests use the development server, and those that restart do so in a forked child,
 * because a restart replaces the calling process.
 */
#include "meklo_lib/self_update/updater.hpp"

#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "devserver_process.hpp"
#include "meklo/build_settings.hpp"
#include "support/version.hpp"
#include "support_testing/files.hpp"
#include "support_testing/must.hpp"
#include "support_testing/temp_dir.hpp"
#include "zintral_testing/client_fixture.hpp"
#include "zintral_testing/fake_server.hpp"

namespace meklo_lib::self_update {
namespace {

using namespace std::chrono_literals;
using support_testing::must;
using zintral_testing::Answer;
namespace minisign = cipher_utils::minisign;

// The span only points into `s`, so the string must outlive it. A temporary passed here lasts
// until the end of the full expression, which is enough for the nested calls below.
std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The seed and the key id both follow from `fill`: 1 gives a seed of 1s and an id of 2s, 9 gives a
// seed of 9s and an id of 10s. Two fills therefore make keys that differ in both parts, and the
// same fill gives the same key again.
minisign::SecretKey test_key(uint8_t fill = 1) {
  minisign::SecretKey key;
  key.seed.fill(fill);
  key.key_id.fill(uint8_t(fill + 1));
  return key;
}

// What this machine's feed path and a release signed for it name.
const std::string TARGET = "linux-" + machine_arch();
// Must stay equal to what the template in config() becomes for version 0.2.9, since the fake
// server is scripted by exact path.
const std::string FEED_PATH = "/releases/desktop/linux/" + machine_arch() + "/0.2.9";

// A program for this machine, and the same with its header changed.
std::string this_machines_program() { return support_testing::read_file("/bin/true"); }
// Takes the program by value, so the caller's copy keeps its header and can be changed in another
// way for the next case. `at` must lie inside the program.
std::string with_header_byte(std::string program, size_t at, char value) {
  program[at] = value;
  return program;
}

// The setting is the base64 of the whole public key file, not of the bare key bytes.
std::string key_setting(const minisign::SecretKey& key) { return minisign::base64(bytes_of(must(minisign::public_key_file(key)))); }

// Bounds on waits for another process's file work, not pauses.
bool eventually_present(const std::filesystem::path& path) {
  // 3000 turns of 10 ms bound the wait to about 30 seconds. The result comes from a fresh look
  // after the loop, so running out of turns and finding the file need no separate paths.
  for (int i = 0; i < 3000 && !std::filesystem::exists(path); ++i) ::usleep(10'000);
  return std::filesystem::exists(path);
}
bool eventually_gone(const std::filesystem::path& path) {
  for (int i = 0; i < 3000 && std::filesystem::exists(path); ++i) ::usleep(10'000);
  return !std::filesystem::exists(path);
}

TEST(Versions, CompareAsSemanticVersions) {
  struct Case {
    const char* a;
    const char* b;
    // No value means that the comparison itself must fail, because one side is not a full version.
    std::optional<int> order;
  };
  // 0.10.0 against 0.9.9 catches a comparison by text, which would put "1" before "9". A
  // pre-release sorts before its release, and build metadata after "+" does not count.
  const Case cases[] = {
      {"0.2.9", "0.3.0", -1}, {"0.3.0", "0.2.9", 1}, {"0.10.0", "0.9.9", 1}, {"1.0.0", "1.0.0", 0},
      {"1.0.0-rc.1", "1.0.0", -1}, {"1.0.0-alpha", "1.0.0-beta", -1}, {"1.0.0+build.5", "1.0.0", 0},
      {"1.0", "1.0.0", std::nullopt}, {"v1.0.0", "1.0.0", std::nullopt}, {"1.0.0-", "1.0.0", std::nullopt},
      {"1.x.0", "1.0.0", std::nullopt}, {"", "1.0.0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    auto got = support::compare_versions(c.a, c.b);
    EXPECT_EQ(got.has_value(), c.order.has_value());
    // Only the sign of the result is compared, so compare_versions may return any negative or
    // positive number.
    if (got && c.order) {
      EXPECT_EQ(*got < 0 ? -1 : (*got > 0 ? 1 : 0), *c.order);
    }
  }
}

// The order of the members matters: the client takes its port from the server, and `exe` takes its
// path from `dir`, so both sources must be declared first.
struct FeedTest : ::testing::Test {
  zintral_testing::FakeServer server;
  zintral_testing::ClientFixture client{server.port(), 100.0, zintral_testing::ClockPace::WhileStalled};
  minisign::SecretKey key = test_key();
  // A script is enough here because download() checks the signature and not the kind of file.
  // install() would refuse these same bytes for having no ELF header.
  std::string bundle = "#!/bin/sh\necho new\n";
  // Downloads are staged beside this program.
  support_testing::TempDir dir{"feed"};
  const std::filesystem::path exe = dir.path() / "meklo";

  // Counts everything in the directory. `exe` itself is never created by these tests, so 0 means
  // that no staged download is left.
  size_t files_left() const { return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir.path()), {})); }

  Config config() {
    Config c;
    // A plain string, so the double braces reach the updater as they stand. The tests that build
    // their endpoint with fmt::format have to write four braces to get the same two.
    c.endpoint = server.origin() + "/releases/desktop/{{target}}/{{arch}}/{{current_version}}";
    c.pubkey = key_setting(key);
    c.current_version = "0.2.9";
    return c;
  }
  // The signature travels as base64 of the whole signature text. Nothing ties `version` here to
  // the version inside that signature, which lets a test make the two disagree.
  std::string manifest(std::string version, std::string signature) {
    return nlohmann::json({{"version", version}, {"notes", "n"}, {"pub_date", "2026-12-01T00:00:00Z"},
                           {"url", server.origin() + "/bundle"},
                           {"signature", minisign::base64(bytes_of(signature))}})
        .dump();
  }
  // The feed offers `version` signed by `signature` and serves `served`: the
  // download of the offer.
  support::Result<Staged> download_served(const Updater& updater, const std::string& version,
                                          const std::string& signature, const std::string& served) {
    server.script("GET", FEED_PATH, Answer::json(200, manifest(version, signature)));
    server.script("GET", "/bundle", Answer::text(200, served, "application/octet-stream"));
    // A feed failure stops the test through must(), while an empty offer comes back as an error,
    // so a caller that compares error texts sees it as a mismatch.
    auto offered = must(updater.check());
    if (!offered) return support::Error("nothing offered");
    return updater.download(*offered, exe);
  }
  // `fields` is appended to the trusted comment as it stands, so each field brings its own leading
  // tab. The default gives "timestamp:1", "file:meklo", "hashed", "version:0.3.0" and "target:"
  // with TARGET, separated by tabs; an empty `fields` leaves the version and the target out.
  std::string signature_of(std::string_view bytes, const minisign::SecretKey& by,
                           std::string_view fields = "\tversion:0.3.0\ttarget:" + TARGET) {
    return must(minisign::sign(by, bytes_of(bytes), fmt::format("timestamp:1\tfile:meklo\thashed{}", fields)));
  }
};

TEST_F(FeedTest, TheFeedAddressFillsTheTemplate) {
  auto updater = must(Updater::prepare(config(), 30s));
  EXPECT_EQ(updater.feed_url(), server.origin() + FEED_PATH);
}

// Each refused configuration differs from the usable one in a single field, so the refusal can
// only come from that field.
TEST_F(FeedTest, PrepareRefusesAConfigurationItCannotUse) {
  auto no_key = config();
  no_key.pubkey = "";
  EXPECT_FALSE(Updater::prepare(no_key, 30s));
  auto no_endpoint = config();
  no_endpoint.endpoint = "";
  EXPECT_FALSE(Updater::prepare(no_endpoint, 30s));
  EXPECT_TRUE(Updater::prepare(built_in_config(), 30s)) << "the build's own configuration must be usable";
}

TEST(BuiltInConfig, TheEnvironmentMovesTheFeedButNeverTheKey) {
  const std::string built(meklo::build_settings::UPDATE_ENDPOINT);
  const std::string dev = "http://127.0.0.1:5999/releases/desktop/{{target}}/{{arch}}/{{current_version}}";
  const struct {
    // Optional, because a variable that is unset and one set to an empty string are separate
    // cases, though both must fall back to the built-in address.
    std::optional<std::string> set;
    std::string endpoint;
  } cases[] = {{std::nullopt, built}, {"", built}, {dev, dev}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set.value_or("(unset)"));
    // The lookup is passed in, so the test leaves the process's real environment alone. It answers
    // for one name only; an override of the key under another name would not be seen by this test,
    // but the key is compared for all three cases.
    const auto config = built_in_config([&](std::string_view name) {
      return name == "MEKLO_UPDATE_ENDPOINT" ? c.set : std::nullopt;
    });
    EXPECT_EQ(config.endpoint, c.endpoint);
    EXPECT_EQ(config.pubkey, meklo::build_settings::UPDATE_PUBKEY);
    EXPECT_EQ(config.current_version, meklo_lib::config::version());
  }
}

TEST_F(FeedTest, CurrentMeansNothingOffered) {
  const std::string path = FEED_PATH;
  // Five ways to say that there is nothing newer: no content, an empty body, a blank body, the
  // running version and an older one. The signature "x" in the last two is no obstacle, since a
  // release that is not newer is never downloaded.
  const Answer answers[] = {Answer::text(204, "", ""), Answer::json(200, ""), Answer::json(200, " \n"),
                            Answer::json(200, manifest("0.2.9", "x")), Answer::json(200, manifest("0.2.8", "x"))};
  auto updater = must(Updater::prepare(config(), 30s));
  for (const auto& a : answers) {
    server.script("GET", path, a);
    EXPECT_EQ(must(updater.check()), std::nullopt);
  }
}

TEST_F(FeedTest, ANewerReleaseIsOfferedAndItsVerifiedBundleDownloaded) {
  server.script("GET", FEED_PATH, Answer::json(200, manifest("0.3.0", signature_of(bundle, key))));
  server.script("GET", "/bundle", Answer::text(200, bundle, "application/octet-stream"));
  auto updater = must(Updater::prepare(config(), 30s));
  auto offered = must(updater.check());
  ASSERT_TRUE(offered);
  EXPECT_EQ(offered->version, "0.3.0");
  EXPECT_EQ(offered->current_version, "0.2.9");
  auto staged = must(updater.download(*offered, exe));
  EXPECT_EQ(support_testing::read_file(staged.path()), bundle);
  // Staging in the program's own directory keeps both on one filesystem, and a rename works only
  // within one.
  EXPECT_EQ(staged.path().parent_path(), dir.path());
}

TEST_F(FeedTest, ABundleThatDoesNotVerifyIsRefused) {
  auto altered = bundle;
  // Byte 10 is the "e" of "echo", which becomes "d". The length stays the same, so only the
  // content can give the change away.
  altered[10] ^= 1;
  auto good = signature_of(bundle, key);
  auto comment_changed = good;
  // Both texts are 10 characters long, so the layout of the signature file is kept. The signature
  // over the bundle still holds; what breaks is the second one, which covers the trusted comment.
  comment_changed.replace(comment_changed.find("file:meklo"), 10, "file:other");
  struct Case {
    const char* name;
    std::string served;
    std::string signature;
    std::string error;
  };
  const Case cases[] = {
      {"a flipped byte", altered, good, "the bundle's signature: the signature does not match the bundle"},
      {"another key", bundle, signature_of(bundle, test_key(9)),
       "the bundle's signature: the signature was made with another key"},
      {"an altered trusted comment", bundle, comment_changed,
       "the bundle's signature: the trusted comment does not match its signature"},
  };
  auto updater = must(Updater::prepare(config(), 30s));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = download_served(updater, "0.3.0", c.signature, c.served);
    ASSERT_FALSE(bytes);
    EXPECT_TRUE(bytes.error().full().starts_with(c.error)) << bytes.error().full();
    EXPECT_EQ(files_left(), 0u) << "a refused bundle leaves no file";
  }
}

// The manifest is unsigned: only the version and target in the signature's
// trusted comment count.
TEST_F(FeedTest, OnlyASignedNewerVersionForThisTargetIsTaken) {
  struct Case {
    const char* name;
    std::string offered;
    // Goes into the trusted comment, which is signed with the right key in each case here. The
    // refusals therefore come from what was signed and not from a bad signature.
    std::string fields;
    std::string error;
  };
  const Case cases[] = {
      {"an old bundle offered as 9.9.9", "9.9.9", "\tversion:0.1.0\ttarget:" + TARGET,
       "refused: the feed offers 9.9.9 but the bundle is signed as 0.1.0"},
      {"no signed version", "0.3.0", "", "refused: the bundle's signature names no version"},
      {"another machine's bundle", "0.3.0", "\tversion:0.3.0\ttarget:linux-riscv64",
       "refused: the bundle is signed for linux-riscv64, not " + TARGET},
      {"no signed target", "0.3.0", "\tversion:0.3.0", "refused: the bundle is signed for no target, not " + TARGET},
      {"the signed newer one", "0.3.0", "\tversion:0.3.0\ttarget:" + TARGET, ""},
  };
  auto updater = must(Updater::prepare(config(), 30s));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = download_served(updater, c.offered, signature_of(bundle, key, c.fields), bundle);
    // An accepted download counts as an empty error, so the one good case goes through the same
    // comparison as the refused ones.
    EXPECT_EQ(bytes ? "" : bytes.error().full(), c.error);
  }
  // A signed version that is not newer than the running one.
  auto old = check_signed_release({"0.2.9", TARGET}, "0.2.9", "0.2.9", TARGET);
  // Asked directly, because check() offers nothing when the feed names 0.2.9 to a running 0.2.9,
  // and the download would never be reached.
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().full(), "refused: the bundle is signed as 0.2.9, not newer than the running 0.2.9");
}

TEST_F(FeedTest, FeedFailuresAreErrors) {
  auto updater = must(Updater::prepare(config(), 30s));
  server.script("GET", FEED_PATH, Answer::json(503, "{}"));
  auto down = updater.check();
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().full(), "request failed with status 503 Service Unavailable {}");
  // Newer than the running version, but without an address or a signature to download by.
  server.script("GET", FEED_PATH, Answer::json(200, R"({"version":"0.3.0"})"));
  EXPECT_FALSE(updater.check());
  // A version that cannot be parsed must be an error and not pass for "nothing newer", which would
  // hide a broken feed.
  server.script("GET", FEED_PATH, Answer::json(200, manifest("three", "x")));
  EXPECT_FALSE(updater.check());
}

TEST(Install, ReplacesTheExecutableWholeKeepsItsModeAndThePreviousProgram) {
  support_testing::TempDir dir("install");
  const auto exe = dir.path() / "meklo";
  // The temporary stream is closed at the end of the statement, so "old" is on disk before the
  // mode is set and the install begins.
  std::ofstream(exe) << "old";
  ::chmod(exe.c_str(), 0750);
  const auto program = this_machines_program();
  must(install(bytes_of(program), exe));
  EXPECT_EQ(support_testing::read_file(exe), program);
  struct stat st{};
  ::stat(exe.c_str(), &st);
  // The mask drops the file type bits from st_mode. A file newly made by a stream has no execute
  // bits, so 0750 can only be there if the install carried it over.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(support_testing::read_file(previous_path(exe)), "old") << "kept until the new one has started";
  // The two entries are the new program and the previous one.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2) << "no temporary file left";
}

TEST(Install, ABundleThatCannotRunHereIsRefused) {
  const auto program = this_machines_program();
  // Byte 18 of an ELF header is where the machine field starts. Taking whichever of the two values
  // the program does not have keeps the case valid on both architectures; both values fit in one
  // byte, so byte 19 can stay.
  const char other_machine = program[18] == char(EM_AARCH64) ? char(EM_X86_64) : char(EM_AARCH64);
  struct Case {
    const char* name;
    std::string bundle;
    std::string error;
  };
  // The literal for the short case is split because "\x7fELF" would read the E as another hex
  // digit. For the object file, bytes 16 and 17 hold the file type, and both are set so that the
  // field reads exactly ET_REL.
  const Case cases[] = {
      {"a script", "#!/bin/sh\necho new\n", "refused: the bundle is not a program (no ELF header)"},
      {"too short", "\x7f" "ELF", "refused: the bundle is not a program (no ELF header)"},
      {"another architecture", with_header_byte(program, 18, other_machine),
       "refused: the bundle is a program for another machine"},
      {"another word size", with_header_byte(program, EI_CLASS, program[EI_CLASS] == ELFCLASS64 ? ELFCLASS32 : ELFCLASS64),
       "refused: the bundle is a program for another machine"},
      {"an object file", with_header_byte(with_header_byte(program, 16, ET_REL), 17, 0),
       "refused: the bundle is not an executable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support_testing::TempDir dir("install");
    const auto exe = dir.path() / "meklo";
    std::ofstream(exe) << "old";
    auto installed = install(bytes_of(c.bundle), exe);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().full(), c.error);
    EXPECT_EQ(support_testing::read_file(exe), "old");
    // The single entry is the old program: a refusal comes before even the previous copy is made.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "nothing left beside it";
  }
}

TEST(Install, AFailureLeavesTheOldProgramAndNoTemporaryFile) {
  support_testing::TempDir dir("install");
  const auto exe = dir.path() / "meklo";
  std::ofstream(exe) << "old";
  // A directory where the program should be: the rename cannot replace it.
  const auto blocked = dir.path() / "blocked";
  // The inner directory also keeps `blocked` from being removed as an empty directory to make way
  // for the program.
  std::filesystem::create_directories(blocked / "inside");
  const auto program = this_machines_program();
  // The program itself is one that can run here, so it passes the header checks and the failure
  // comes from the replacement.
  EXPECT_FALSE(install(bytes_of(program), blocked));
  EXPECT_EQ(support_testing::read_file(exe), "old");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
  // With no program at the path there is nothing to replace, and install() fails instead of
  // creating one.
  EXPECT_FALSE(install(bytes_of(program), dir.path() / "missing"));
}

// Against the development server's release feed: the running 0.2.9 finds
// 0.3.0, downloads and verifies it, installs it over a copy of the program
// and restarts that copy with the same arguments; the new program records
// how it was started.
TEST(SelfUpdate, EndToEndAgainstTheDevelopmentServer) {
  const std::filesystem::path key_dir(meklo::build_settings::DEV_UPDATE_KEY_DIR);
  // The configuration below keeps the built-in public key, so the development server's bundles
  // verify only in a build that has the development key.
  if (key_dir.empty()) GTEST_SKIP() << "built with a release key";
  support_testing::TempDir dir("self-update");
  const auto record = dir.path() / "started-with";
  std::filesystem::create_directories(dir.path() / "data");
  devserver_testing::DevserverProcess server(dir.path() / "data", {"--release", "0.3.0", "--bundle", MEKLO_UPDATE_PROBE});

  // The program gets a directory of its own, which keeps the staged download and the previous
  // program apart from the record and the server's data.
  const auto installed = dir.path() / "app" / "meklo";
  std::filesystem::create_directories(installed.parent_path());
  std::filesystem::copy_file("/bin/true", installed);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must leave through exec or _exit. Returning from the test would run its copies of
  // the destructors for `dir` and `server`, which belong to the parent, and then carry on with the
  // remaining tests.
  if (child == 0) {
    auto run = [&]() -> support::Result<void> {
      auto config = built_in_config();
      // fmt turns four braces into two, so only the single pair is filled, with the port, and the
      // updater still finds its own placeholders.
      config.endpoint = fmt::format("http://127.0.0.1:{}/releases/desktop/{{{{target}}}}/{{{{arch}}}}/{{{{current_version}}}}",
                                    server.port());
      config.current_version = "0.2.9";
      auto updater = TRY(Updater::prepare(config, 30s));
      auto offered = TRY(updater.check());
      if (!offered || offered->version != "0.3.0") return support::Error("0.3.0 was not offered");
      auto bundle = TRY(updater.download(*offered, installed));
      TRY(install(std::move(bundle), installed));
      ::setenv("MEKLO_PROBE_RECORD", record.c_str(), 1);
      return restart(installed, {installed.string(), "--flag", "two words"});
    }();
    ::_exit(run ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // An exec keeps the process id, so this is the exit code of the installed probe. A 3 can come
  // from the steps before the restart or from the probe failing to rename its record.
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // No wait is needed: the probe renames the finished record into place before it exits, and that
  // exit has already been collected.
  EXPECT_EQ(support_testing::read_file(record), installed.string() + "\n--flag\ntwo words\n");
  EXPECT_EQ(support_testing::read_file(installed), support_testing::read_file(MEKLO_UPDATE_PROBE));
  // The new program reported its start: the watcher drops the previous one.
  EXPECT_TRUE(eventually_gone(previous_path(installed)));

  // A program at 0.3.0 is current.
  auto config = built_in_config();
  config.endpoint = fmt::format("http://127.0.0.1:{}/releases/desktop/linux/x86_64/{{{{current_version}}}}", server.port());
  config.current_version = "0.3.0";
  EXPECT_EQ(must(must(Updater::prepare(config, 30s)).check()), std::nullopt);
}

// The development server's bundle for this machine that exits 1 at once:
// the previous program comes back and starts with the same arguments. A
// bundle for another machine is refused before anything is replaced.
TEST(SelfUpdate, ABundleThatDoesNotStartBringsThePreviousProgramBack) {
  if (std::string_view(meklo::build_settings::DEV_UPDATE_KEY_DIR).empty()) GTEST_SKIP() << "built with a release key";
  support_testing::TempDir dir("self-update-back");
  const auto record = dir.path() / "started-with";
  const auto installed = dir.path() / "app" / "meklo";
  std::filesystem::create_directories(installed.parent_path());
  // Here the installed program is the probe, so that its second start, after the failed update,
  // leaves a record.
  std::filesystem::copy_file(MEKLO_UPDATE_PROBE, installed);
  const auto program = this_machines_program();
  const auto foreign = dir.path() / "foreign";
  std::ofstream(foreign) << with_header_byte(program, 18, program[18] == char(EM_AARCH64) ? char(EM_X86_64) : char(EM_AARCH64));
  struct Served {
    std::string bundle;
    // Set when install() must refuse the bundle; without a value the bundle is installed, started
    // and then fails.
    std::optional<std::string> refused;
  };
  // The refused bundle goes first and leaves the probe in place, so the second case starts from
  // the same installed program.
  for (const Served& served : {Served{foreign.string(), "refused: the bundle is a program for another machine"},
                               Served{"/bin/false", std::nullopt}}) {
    SCOPED_TRACE(served.bundle);
    // Gives "data-foreign" and "data-false", so the second server does not start on the first
    // one's data.
    const auto data = dir.path() / ("data-" + std::filesystem::path(served.bundle).filename().string());
    std::filesystem::create_directories(data);
    devserver_testing::DevserverProcess server(data, {"--release", "0.3.0", "--bundle", served.bundle});
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto run = [&]() -> support::Result<void> {
        auto config = built_in_config();
        config.endpoint = fmt::format(
            "http://127.0.0.1:{}/releases/desktop/{{{{target}}}}/{{{{arch}}}}/{{{{current_version}}}}", server.port());
        config.current_version = "0.2.9";
        auto updater = TRY(Updater::prepare(config, 30s));
        auto offered = TRY(updater.check());
        if (!offered) return support::Error("nothing offered");
        auto bundle = TRY(updater.download(*offered, installed));
        TRY(install(std::move(bundle), installed));
        ::setenv("MEKLO_PROBE_RECORD", record.c_str(), 1);
        return restart(installed, {installed.string(), "--flag"});
      }();
      // Only the exit code crosses to the parent, so the reason for a failure is printed here.
      if (!run) std::fprintf(stderr, "%s\n", run.error().full().c_str());
      ::_exit(run ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (served.refused) {
      // 3 is the child's own code for a failed step, so the restart never took over the process.
      EXPECT_EQ(WEXITSTATUS(status), 3);
      EXPECT_EQ(support_testing::read_file(installed), support_testing::read_file(MEKLO_UPDATE_PROBE));
      continue;
    }
    // /bin/false exits with 1, which tells it apart from the 3 of a failure before the restart.
    EXPECT_EQ(WEXITSTATUS(status), 1) << "the new program ran and failed";
    // The process waited for above has already ended, and the previous program is started by
    // another one, so its record can only be polled for. It appears by rename, so once present it
    // is complete.
    ASSERT_TRUE(eventually_present(record)) << "the previous program started again";
    EXPECT_EQ(support_testing::read_file(record), installed.string() + "\n--flag\n");
    EXPECT_EQ(support_testing::read_file(installed), support_testing::read_file(MEKLO_UPDATE_PROBE));
    EXPECT_FALSE(std::filesystem::exists(previous_path(installed)));
  }
}

// A feed that serves an old signed bundle as 9.9.9: the download is refused
// and nothing is installed.
TEST(SelfUpdate, TheDevelopmentServersDowngradeIsRefused) {
  if (std::string_view(meklo::build_settings::DEV_UPDATE_KEY_DIR).empty()) GTEST_SKIP() << "built with a release key";
  support_testing::TempDir dir("self-update-downgrade");
  const auto bundle = dir.path() / "bundle";
  // A script will do, because the refusal comes at the download, before install() would look for
  // an ELF header.
  std::ofstream(bundle) << "#!/bin/sh\necho old\n";
  std::filesystem::create_directories(dir.path() / "data");
  devserver_testing::DevserverProcess server(
      dir.path() / "data", {"--release", "9.9.9", "--release-signed-as", "0.1.0", "--bundle", bundle.string()});
  auto config = built_in_config();
  config.endpoint = fmt::format("http://127.0.0.1:{}/releases/desktop/{{{{target}}}}/{{{{arch}}}}/{{{{current_version}}}}",
                                server.port());
  config.current_version = "0.2.9";
  auto updater = must(Updater::prepare(config, 30s));
  auto offered = must(updater.check());
  // The offer itself is expected: check() goes by the unsigned manifest, where 9.9.9 is newer than
  // 0.2.9. The signed version comes into play only at the download.
  ASSERT_TRUE(offered);
  EXPECT_EQ(offered->version, "9.9.9");
  auto bytes = updater.download(*offered, dir.path() / "meklo");
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().full(), "refused: the feed offers 9.9.9 but the bundle is signed as 0.1.0");
}

}  // namespace
}  // namespace meklo_lib::self_update
