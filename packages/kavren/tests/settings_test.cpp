/*
 * Checks the settings table, the install id and the recorded client version against a store in a
 * fresh temporary directory. The install id is made on first use and read back afterwards, so its
 * tests let several callers race for that first use. For the race between processes, the test
 * binary starts itself again with a filter that picks one test, and passes the store directory and
 * an output file through the environment. The version test compares what was spooled with the rows
 * it expects.
 */
#include "kavren/settings.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "kavren/install.hpp"
#include "kavren_testing/store_fixture.hpp"

// POSIX leaves the declaration of environ to the program, and it must stand at global scope to
// name the C library's variable.
extern char** environ;

namespace kavren::settings {
namespace {

using kavren::testing::must;
using kavren::testing::TempDir;

using SpoolRow = std::tuple<std::string, std::string>;

// Rows come back in id order, so comparing the vectors checks their order as well as their
// content.
std::vector<SpoolRow> spooled(const KavrenPool& store) {
  auto conn = must(store.get());
  return must(conn->query_all<SpoolRow>("SELECT name, props FROM event_spool ORDER BY id"));
}

TEST(Settings, GetSetRemove) {
  TempDir dir;
  auto store = kavren::testing::open_store(dir);
  EXPECT_EQ(must(get(store, "absent")), std::nullopt);
  must(set(store, "k", "one"));
  // The second set must replace the first: the count below would be 2 if it added a row.
  must(set(store, "k", "two"));
  EXPECT_EQ(must(get(store, "k")), "two");
  auto conn = must(store.get());
  EXPECT_EQ(must(conn->query_one<int64_t>("SELECT count(*) FROM settings WHERE key = 'k'")), 1);
  must(remove(store, "k"));
  // The key is already gone here, and removing it again must still succeed.
  must(remove(store, "k"));
  EXPECT_EQ(must(get(store, "k")), std::nullopt);
  must(set_dictionary_edition(store, "2026.10"));
  EXPECT_EQ(must(get(store, "dictionary.edition")), "2026.10");
}

TEST(InstallId, MadeOnceThenStable) {
  TempDir dir;
  auto store = kavren::testing::open_store(dir);
  std::string first = must(install_id(store));
  // The fixed 4 and the [89ab] class are the version and variant digits of a random UUID;
  // upper-case hex would not match.
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << first;
  EXPECT_EQ(must(install_id(store)), first);
  EXPECT_EQ(must(get(store, "install_id")), first);
}

// Run by InstallId.TwoProcessesAgree in child processes of this test binary.
TEST(InstallIdChild, WritesTheInstallId) {
  const char* data_dir = std::getenv("MEKLO_STORE_CHILD_DIR");
  const char* out = std::getenv("MEKLO_STORE_CHILD_OUT");
  // In an ordinary run the variables are unset and the test skips. A skipped test still exits with
  // 0, which is why the parent also checks the files.
  if (data_dir == nullptr || out == nullptr) GTEST_SKIP() << "run by InstallId.TwoProcessesAgree";
  auto store = must(db::init_device(data_dir, 1));
  std::ofstream(out) << must(install_id(store));
}

TEST(InstallId, TwoProcessesAgree) {
  TempDir dir;
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args{exe, "--gtest_filter=InstallIdChild.WritesTheInstallId"};
    // Both children share the store directory, but each gets its own output file.
    std::vector<std::string> env{"MEKLO_STORE_CHILD_DIR=" + dir.path().string(),
                                 "MEKLO_STORE_CHILD_OUT=" + dir.file(fmt::format("child-{}.txt", i))};
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    // These pointers lead into the strings of args and env, so they are taken only once both
    // vectors have stopped growing. posix_spawn needs a null pointer at the end of each array.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    for (auto& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    children.push_back(pid);
  }
  // Waiting starts only after both children are running, so that they can overlap on the first
  // call.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto read = [&](int i) {
    std::ifstream in(dir.file(fmt::format("child-{}.txt", i)));
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  std::string first = read(0);
  // 32 hex digits and 4 hyphens; an empty or absent file fails here.
  EXPECT_EQ(first.size(), 36u);
  EXPECT_EQ(read(1), first);
  auto store = kavren::testing::open_store(dir);
  EXPECT_EQ(must(install_id(store)), first);
}

TEST(InstallId, ConcurrentFirstCallsInOneProcessAgree) {
  TempDir dir;
  // Two stores opened on one directory, so the threads share the data on disk but not the store
  // object.
  auto a = kavren::testing::open_store(dir);
  auto b = kavren::testing::open_store(dir);
  std::string from_a, from_b;
  std::thread ta([&] { from_a = must(install_id(a)); });
  std::thread tb([&] { from_b = must(install_id(b)); });
  ta.join();
  tb.join();
  EXPECT_EQ(from_a, from_b);
}

TEST(RecordVersion, SpoolsAnUpdateOnlyWhenTheVersionChanged) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::vector<SpoolRow> events;
  };
  const Case cases[] = {
      {"first start", std::nullopt, {}},
      {"same version", "1.2.0", {}},
      {"new version", "1.1.9", {{"app.update", R"({"from":"1.1.9","to":"1.2.0"})"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto store = kavren::testing::open_store(dir);
    // Written with set, so the spool is still empty when record_version runs.
    if (c.stored) must(set(store, "client_version", *c.stored));
    must(install::record_version(store, "1.2.0"));
    EXPECT_EQ(must(get(store, "client_version")), "1.2.0");
    EXPECT_EQ(spooled(store), c.events);
    // Once recorded, a restart with the same version adds nothing.
    must(install::record_version(store, "1.2.0"));
    EXPECT_EQ(spooled(store), c.events);
  }
}

}  // namespace
}  // namespace kavren::settings
