#include "meklo_lib/crash_report.hpp"

#include <signal.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "meklo/build_settings.hpp"
#include "meklo_lib/crash_report/event.hpp"
#include "meklo_lib/crash_report/fatal.hpp"
#include "support/fake_ingest.hpp"
#include "support_testing/temp_dir.hpp"

namespace {

using namespace meklo_lib::crash_report;
using namespace std::chrono_literals;
using meklo_test::FakeIngest;

struct Envelope {
  nlohmann::json header;
  nlohmann::json item;
  nlohmann::json payload;
  std::size_t payload_size = 0;
};

Envelope parse_envelope(const std::string& body) {
  auto first = body.find('\n');
  auto second = body.find('\n', first + 1);
  Envelope e;
  e.header = nlohmann::json::parse(body.substr(0, first));
  e.item = nlohmann::json::parse(body.substr(first + 1, second - first - 1));
  std::string payload = body.substr(second + 1);
  if (payload.ends_with('\n')) payload.pop_back();
  e.payload_size = payload.size();
  e.payload = nlohmann::json::parse(payload);
  return e;
}

using support_testing::TempDir;

Options options_for(const std::string& dsn, std::optional<std::filesystem::path> spool = std::nullopt) {
  Options o;
  o.dsn = dsn;
  o.release = "v1.2.3-linux";
  o.spool_dir = std::move(spool);
  // The flush at the guard's end returns once the ingest has everything; the
  // long bound only keeps a loaded machine from dropping a report.
  o.shutdown_timeout = std::chrono::seconds(60);
  o.crash_watchdog_seconds = 60;
  return o;
}

TEST(CrashReportDsn, ParsesGoodAddresses) {
  struct Case {
    const char* name;
    const char* text;
    Dsn expected;
    const char* url;
  };
  const Case cases[] = {
      {"https", "https://abc123@o1.ingest.example.com/42", {"https", "abc123", "o1.ingest.example.com", {}, "", "42"},
       "https://o1.ingest.example.com/api/42/envelope/"},
      {"port", "http://k@127.0.0.1:9000/7", {"http", "k", "127.0.0.1", 9000, "", "7"},
       "http://127.0.0.1:9000/api/7/envelope/"},
      {"path prefix", "https://k@host.example/ingest/sub/5", {"https", "k", "host.example", {}, "/ingest/sub", "5"},
       "https://host.example/ingest/sub/api/5/envelope/"},
      {"ipv6", "http://k@[::1]:8080/3", {"http", "k", "[::1]", 8080, "", "3"}, "http://[::1]:8080/api/3/envelope/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dsn = parse_dsn(c.text);
    ASSERT_TRUE(dsn.has_value()) << dsn.error().full();
    EXPECT_EQ(*dsn, c.expected);
    EXPECT_EQ(dsn->envelope_url(), c.url);
  }
}

TEST(CrashReportDsn, RefusesBadAddressesWithoutEchoingTheKey) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"", "crash-report address has no scheme"},
      {"abc123@host/42", "crash-report address has no scheme"},
      {"ftp://abc123@host/42", "crash-report address scheme must be http or https"},
      {"https://host/42", "crash-report address has no public key"},
      {"https://@host/42", "crash-report address has no public key"},
      {"https://abc123:s3cret@host/42", "crash-report address has a malformed public key"},
      {"https://abc123@host", "crash-report address has no project id"},
      {"https://abc123@host/", "crash-report address has a malformed project id"},
      {"https://abc123@host/abc", "crash-report address has a malformed project id"},
      {"https://abc123@/42", "crash-report address has no host"},
      {"https://abc123@ho_st/42", "crash-report address has a malformed host"},
      {"https://abc123@[::1/42", "crash-report address has a malformed host"},
      {"https://abc123@host:0/42", "crash-report address has a malformed port"},
      {"https://abc123@host:70000/42", "crash-report address has a malformed port"},
      {"https://abc123@host:/42", "crash-report address has a malformed port"},
      {"https://abc123@host:80x/42", "crash-report address has a malformed port"},
      {"https://abc123@host/42?x=1", "crash-report address has a query, fragment or blank"},
      {"https://abc123@host/42 ", "crash-report address has a query, fragment or blank"},
      {"https://abc123@host//42", "crash-report address has a malformed path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto dsn = parse_dsn(c.text);
    ASSERT_FALSE(dsn.has_value());
    EXPECT_EQ(dsn.error().full(), c.message);
    EXPECT_EQ(dsn.error().full().find("s3cret"), std::string::npos);
  }
}

TEST(CrashReportDsn, AuthHeaderNamesKeyAndClient) {
  auto dsn = parse_dsn("https://abc123@host/42");
  ASSERT_TRUE(dsn.has_value());
  EXPECT_EQ(auth_header(*dsn), "Sentry sentry_version=7, sentry_key=abc123, sentry_client=meklo/" +
                                   std::string(meklo::build_settings::VERSION));
}

struct ApiFailure final : support::Cause {
  [[nodiscard]] std::string message() const override { return "HTTP 400: bad card"; }
};

TEST(CrashReport, ErrorEventReachesTheIngestAsAnEnvelope) {
  FakeIngest ingest;
  {
    auto guard = init(options_for(ingest.dsn()));
    ASSERT_TRUE(guard.active());
    for (int i = 0; i < 105; ++i) add_breadcrumb("sync", "step " + std::to_string(i));
    auto error = support::Error::from(ApiFailure{}).context("push cards").context("sync cards");
    capture_error(error, {{"sync.subsystem", "cards"}});
    capture_error(support::Error("second \xff"));  // not UTF-8
  }
  auto requests = ingest.requests();
  ASSERT_EQ(requests.size(), 2U);

  const auto& req = requests[0];
  EXPECT_EQ(req.path, "/api/42/envelope/");
  EXPECT_EQ(req.auth, "Sentry sentry_version=7, sentry_key=0123abcd, sentry_client=meklo/" +
                          std::string(meklo::build_settings::VERSION));
  EXPECT_EQ(req.content_type, "application/x-sentry-envelope");

  auto env = parse_envelope(req.body);
  const auto& event = env.payload;
  EXPECT_EQ(env.item["type"], "event");
  EXPECT_EQ(env.item["length"], env.payload_size);
  EXPECT_EQ(env.header["event_id"], event["event_id"]);
  EXPECT_EQ(event["event_id"].get<std::string>().size(), 32U);
  EXPECT_EQ(event["release"], "v1.2.3-linux");
  EXPECT_EQ(event["platform"], "native");
  EXPECT_EQ(event["level"], "error");
  struct utsname u {};
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(event["contexts"]["os"]["name"], u.sysname);
  EXPECT_EQ(event["contexts"]["os"]["kernel_version"], u.release);

  // Innermost cause first, the outermost message last and carrying the stack.
  const auto& values = event["exception"]["values"];
  ASSERT_EQ(values.size(), 3U);
  EXPECT_EQ(values[0]["type"], "(anonymous namespace)::ApiFailure");
  EXPECT_EQ(values[0]["value"], "HTTP 400: bad card");
  EXPECT_EQ(values[1]["value"], "push cards");
  EXPECT_EQ(values[2]["type"], "Error");
  EXPECT_EQ(values[2]["value"], "sync cards");
  ASSERT_TRUE(values[2].contains("stacktrace"));
  EXPECT_FALSE(values[2]["stacktrace"]["frames"].empty());
  // The service lists the reporting code last.
  EXPECT_NE(values[2]["stacktrace"]["frames"].back()["function"].get<std::string>().find("TestBody"),
            std::string::npos);

  const auto& crumbs = event["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), MAX_BREADCRUMBS);
  EXPECT_EQ(crumbs.front()["message"], "step 5");
  EXPECT_EQ(crumbs.back()["message"], "step 104");
  EXPECT_EQ(crumbs.back()["category"], "sync");
  EXPECT_EQ(event["tags"], nlohmann::json({{"sync.subsystem", "cards"}}));

  // Tags belong to their one event; a message that is not UTF-8 still goes.
  auto second = parse_envelope(requests[1].body).payload;
  EXPECT_EQ(second["exception"]["values"][0]["value"], "second \xEF\xBF\xBD");
  EXPECT_FALSE(second.contains("tags"));
  EXPECT_NE(second["event_id"], event["event_id"]);
}

TEST(CrashReport, DroppingTheGuardGivesUpAtTheShutdownTimeout) {
  FakeIngest ingest(200, /*hang=*/true);
  auto options = options_for(ingest.dsn());
  options.shutdown_timeout = 50ms;
  auto guard = init(options);
  capture_error(support::Error("never answered"));
  ASSERT_TRUE(ingest.wait_for(1));
  auto started = std::chrono::steady_clock::now();
  guard = Guard{};
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

TEST(CrashReport, NoAddressOrABadOneSendsNothing) {
  FakeIngest ingest;
  TempDir spool;
  for (const std::string& dsn : {std::string(), std::string("not an address")}) {
    SCOPED_TRACE(dsn);
    auto guard = init(options_for(dsn, spool.path() / "crash"));
    EXPECT_FALSE(guard.active());
    add_breadcrumb("ui", "click");
    capture_error(support::Error("nobody hears this"));
  }
  EXPECT_TRUE(ingest.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(spool.path() / "crash"));
}

TEST(CrashReport, OnlyOneClientRunsAtATime) {
  FakeIngest ingest;
  auto first = init(options_for(ingest.dsn()));
  auto second = init(options_for(ingest.dsn()));
  EXPECT_TRUE(first.active());
  EXPECT_FALSE(second.active());
}

// A spooled report leaves the spool once the service took it or refused it for
// good; it stays for the next start when the service could not take it now.
TEST(CrashReport, SpooledReportsAreSentAtStartAndKeptOnlyWhenUndelivered) {
  struct Case {
    int status;
    bool kept;
  };
  const Case cases[] = {{200, false}, {400, false}, {429, true}, {503, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    FakeIngest ingest(c.status);
    TempDir spool;
    const std::string body = "{\"event_id\":\"0123456789abcdef0123456789abcdef\"}\n{\"type\":\"event\"}\n{}\n";
    auto file = spool.path() / "1700000000000-0123456789abcdef0123456789abcdef.envelope";
    std::ofstream(file) << body;
    { auto guard = init(options_for(ingest.dsn(), spool.path())); }
    auto requests = ingest.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].body, body);
    EXPECT_EQ(std::filesystem::exists(file), c.kept);
  }
}

// What a crash leaves when symbolising never finishes must still be a valid event.
TEST(CrashReport, MinimalCrashEventIsValidJson) {
  EventBase base{"v1.2.3-linux", {{"type", "os"}, {"name", "Linux"}}};
  std::string head = event_head(base, "0123456789abcdef0123456789abcdef", "fatal").dump();
  head.pop_back();
  void* frames[] = {reinterpret_cast<void*>(0x1000), reinterpret_cast<void*>(0xabcdef)};
  char buffer[4096];
  auto text = render_minimal_event(buffer, head, SIGBUS, frames, timespec{1700000000, 250000000});

  auto event = nlohmann::json::parse(text);
  EXPECT_EQ(event["release"], "v1.2.3-linux");
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["timestamp"], 1700000000.25);
  const auto& value = event["exception"]["values"][0];
  EXPECT_EQ(value["type"], "SIGBUS");
  EXPECT_EQ(value["mechanism"]["meta"]["signal"]["number"], SIGBUS);
  EXPECT_EQ(value["stacktrace"]["frames"],
            nlohmann::json::parse(R"([{"instruction_addr":"0xabcdef"},{"instruction_addr":"0x1000"}])"));
}

[[gnu::noinline]] void crash_by_null_write() {
  volatile std::uintptr_t address = 16;  // opaque and unmapped; not null, which sanitizers catch first
  *reinterpret_cast<volatile int*>(address) = 1;
}

[[gnu::noinline]] void crash_by_uncaught_exception() { throw std::runtime_error("boom in the worker"); }
// The test framework would catch the exception; nothing may here.
[[gnu::noinline]] void terminate_by_uncaught_exception() noexcept { crash_by_uncaught_exception(); }

// The child installs the handlers and dies; a later start sends what it spooled.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

TEST(CrashReport, FatalCrashesAreReportedWithTheirStack) {
  // The sanitizer's own fault handling and allocator make a forked crashing
  // child hang now and then; the plain build covers this path.
  if (SANITIZED) GTEST_SKIP() << "crash handlers are tested in the build without sanitizers";
  struct Case {
    const char* name;
    void (*crash)();
    int signal;
    const char* type;
    const char* value_part;
    const char* frame_part;
  };
  const Case cases[] = {
      {"segfault", crash_by_null_write, SIGSEGV, "SIGSEGV", "segmentation fault", "crash_by_null_write"},
      {"abort", [] { std::abort(); }, SIGABRT, "SIGABRT", "aborted", "FatalCrashesAreReportedWithTheirStack"},
      {"terminate", terminate_by_uncaught_exception, SIGABRT, "std::runtime_error", "boom in the worker",
       "crash_by_uncaught_exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIngest ingest;
    TempDir dir;
    auto spool = dir.path() / "meklo" / "crash-reports";

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto guard = init(options_for(ingest.dsn(), spool));
      add_breadcrumb("ui", "about to crash");
      if (guard.active()) c.crash();
      _exit(guard.active() ? 4 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);
    EXPECT_EQ(std::filesystem::status(spool).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);

    { auto guard = init(options_for(ingest.dsn(), spool)); }
    auto requests = ingest.requests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_TRUE(std::filesystem::is_empty(spool));

    auto event = parse_envelope(requests[0].body).payload;
    EXPECT_EQ(event["level"], "fatal");
    EXPECT_EQ(event["release"], "v1.2.3-linux");
    const auto& value = event["exception"]["values"][0];
    EXPECT_EQ(value["type"], c.type);
    EXPECT_NE(value["value"].get<std::string>().find(c.value_part), std::string::npos) << value["value"];
    EXPECT_EQ(value["mechanism"]["handled"], false);
    EXPECT_FALSE(value["stacktrace"]["frames"].empty());
    bool found = false;
    for (const auto& frame : value["stacktrace"]["frames"]) {
      found = found || frame.value("function", "").find(c.frame_part) != std::string::npos;
    }
    EXPECT_TRUE(found) << value["stacktrace"].dump(1);
    ASSERT_EQ(event["breadcrumbs"]["values"].size(), 1U);
    EXPECT_EQ(event["breadcrumbs"]["values"][0]["message"], "about to crash");
  }
}

}  // namespace
