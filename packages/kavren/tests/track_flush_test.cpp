/*
 * Runs the event spool's flush against a temporary store and a fake server. Tests put rows in with
 * add, flush uploads them to /e in encrypted batches and deletes what the server accepted, and
 * batch_of opens a recorded request again to compare its contents. flush hands back a row count or
 * an error, while sync::flush_spool reports its outcome in the log. The later tests break one step
 * at a time: the upload, the deletion after it, and the store itself.
 */
#include "kavren/track/flush.hpp"

#include <gtest/gtest.h>

#include "support/clock.hpp"
#include "zintral/host_breaker.hpp"

#include <openssl/evp.h>

#include <algorithm>

#include "cipher_utils/cipher.hpp"
#include "kavren/account.hpp"
#include "kavren/health.hpp"
#include "kavren/settings.hpp"
#include "kavren/sync/spool.hpp"
#include "kavren/track.hpp"
#include "kavren_testing/store_fixture.hpp"
#include "zintral_testing/client_fixture.hpp"
#include "zintral_testing/fake_server.hpp"

namespace kavren::track {
namespace {

using kavren::testing::must;
using zintral_testing::Answer;
using zintral_testing::RecordedRequest;

// This is 2025-01-01T00:00:00Z, the occurred_at text expected in the uploaded events.
constexpr support::Instant T0 = support::Instant::from_unix(1'735'689'600);

// The batch a request carried, decrypted.
nlohmann::json batch_of(const RecordedRequest& request) {
  auto body = nlohmann::json::parse(request.body);
  const std::string d = body.at("d").get<std::string>();
  std::vector<uint8_t> sealed(d.size());
  const int n = EVP_DecodeBlock(sealed.data(), reinterpret_cast<const unsigned char*>(d.data()),
                                static_cast<int>(d.size()));
  // EVP_DecodeBlock counts padding as decoded zero bytes: four characters ending in two equals
  // signs give 3, of which 1 is real. The surplus must go before decrypting, and d must hold at
  // least two characters for the count.
  sealed.resize(static_cast<size_t>(n) - std::count(d.end() - 2, d.end(), '='));
  auto plain = must(cipher_utils::decrypt(sealed));
  return nlohmann::json::parse(std::string(plain.begin(), plain.end()));
}

class SpoolFlush : public ::testing::Test {
 protected:
  void SetUp() override {
    // Captured from Debug up, because a successful flush logs its count at that level.
    logs = kavren::testing::LogCapture::install(support::log::Level::Debug);
    // The standing answer for uploads; answers queued with script are used up before it.
    server.route("POST", "/e", [](const RecordedRequest&) { return Answer::json(204, ""); });
  }
  // Writes the row by plain SQL, so props can be an array or text that is not JSON at all.
  void add(std::string_view name, std::string_view props = "{}") {
    auto conn = must(pool.get());
    must(conn->execute("INSERT INTO event_spool (name, occurred_at, props) VALUES (?, ?, ?)", std::string(name),
                       support::to_store_text(T0), std::string(props)));
  }
  int64_t rows() {
    auto conn = must(pool.get());
    return must(conn->query_one<int64_t>("SELECT count(*) FROM event_spool"));
  }
  std::vector<RecordedRequest> uploads() {
    std::vector<RecordedRequest> out;
    for (auto& r : server.requests()) {
      if (r.path == "/e") out.push_back(r);
    }
    return out;
  }

  // Declaration order matters: pool opens its store inside dir, and client needs the port of a
  // running server. Destruction goes the other way round.
  kavren::testing::TempDir dir;
  OpenedStore pool = kavren::testing::open_store(dir);
  zintral_testing::FakeServer server;
  zintral_testing::ClientFixture client{server.port()};
  std::shared_ptr<kavren::testing::LogCapture> logs;
};

TEST_F(SpoolFlush, AnEmptySpoolSendsNothing) {
  {
    zintral::HostBreaker breaker(support::system_clock());
    sync::flush_spool(pool, pool.health(), breaker, support::system_clock());
  }
  // Looks at requests to any path, not just uploads.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(logs->lines().empty());
}

TEST_F(SpoolFlush, ItemsContextAndToken) {
  add(std::string(128, 'a'), R"({"b":1,"a":"x"})");
  add(std::string(129, 'b'));
  add("props.array", "[]");
  add("props.text", "not json");
  add("名前");

  // Five rows leave the spool but four events are sent: the name of 129 characters is dropped and
  // still counted, while 128 is accepted. Props that are not an object are left out and their
  // event is kept.
  EXPECT_EQ(must(flush(pool, pool.health())), 5u);
  ASSERT_EQ(uploads().size(), 1u);
  const auto request = uploads()[0];
  EXPECT_EQ(request.header("authorization"), std::nullopt);
  const auto batch = batch_of(request);
  const auto install_id = must(settings::install_id(pool));
  // Comparing the whole object also shows that no version key is sent while client_version is
  // unset.
  EXPECT_EQ(batch.at("context"),
            (nlohmann::json{{"install_id", install_id}, {"os", "linux"}, {"schema_version", 6}}));
  const auto occurred = "2025-01-01T00:00:00Z";
  EXPECT_EQ(batch.at("events"), nlohmann::json::parse(fmt::format(
                                    R"([{{"name":"{}","occurred_at":"{}","props":{{"a":"x","b":1}}}},)"
                                    R"({{"name":"props.array","occurred_at":"{}"}},)"
                                    R"({{"name":"props.text","occurred_at":"{}"}},)"
                                    R"({{"name":"名前","occurred_at":"{}","props":{{}}}}])",
                                    std::string(128, 'a'), occurred, occurred, occurred, occurred)));
  EXPECT_EQ(rows(), 0);

  // Signed in, with a client version.
  must(account::create_account(pool, {"11111111-1111-4111-8111-111111111111", "a@example.com", "aiko", "token-1"}));
  must(settings::set(pool, "client_version", "1.2.3"));
  add("after.sign_in");
  EXPECT_EQ(must(flush(pool, pool.health())), 1u);
  ASSERT_EQ(uploads().size(), 2u);
  EXPECT_EQ(uploads()[1].header("authorization"), "Bearer token-1");
  EXPECT_EQ(batch_of(uploads()[1]).at("context").at("version"), "1.2.3");
}

TEST_F(SpoolFlush, AFailedUploadKeepsItsBatchAndTheRest) {
  // A batch holds 500 events, so 600 rows need two uploads: e.0 to e.499 are accepted, and the
  // failed second one leaves 100 rows.
  for (int i = 0; i < 600; ++i) add(fmt::format("e.{}", i));
  server.script("POST", "/e", Answer::json(204, ""));
  server.script("POST", "/e", Answer::json(500, "{}"));
  {
    zintral::HostBreaker breaker(support::system_clock());
    sync::flush_spool(pool, pool.health(), breaker, support::system_clock());
  }
  EXPECT_EQ(rows(), 100);
  EXPECT_EQ(logs->lines().back(), "WARN kavren::sync events flush: request failed with status 500 Internal Server Error {}");

  {
    // A new breaker, so this flush does not share the one that was in use when the upload failed.
    zintral::HostBreaker breaker(support::system_clock());
    sync::flush_spool(pool, pool.health(), breaker, support::system_clock());
  }
  EXPECT_EQ(rows(), 0);
  ASSERT_EQ(uploads().size(), 3u);
  // Starting at e.500 shows that the accepted batch was not sent again and that rows go out in
  // insertion order.
  EXPECT_EQ(batch_of(uploads()[2]).at("events").front().at("name"), "e.500");
  EXPECT_EQ(logs->lines().back(), "DEBUG kavren::sync flushed 100 events");
}

TEST_F(SpoolFlush, AcceptedRowsWhoseDeletionFailedAreNotSentAgain) {
  for (int i = 0; i < 3; ++i) add(fmt::format("e.{}", i));
  {
    auto conn = must(pool.get());
    // The trigger makes deletes fail while inserts and reads still work. The enclosing block lets
    // go of conn before flush runs.
    must(conn->execute_batch("CREATE TRIGGER keep BEFORE DELETE ON event_spool BEGIN SELECT RAISE(ABORT, 'disk full'); END;"));
  }
  EXPECT_FALSE(flush(pool, pool.health()).has_value());
  // One upload was made, so the error came after the server had taken the events.
  EXPECT_EQ(uploads().size(), 1u);
  EXPECT_EQ(rows(), 3);
  {
    auto conn = must(pool.get());
    must(conn->execute_batch("DROP TRIGGER keep;"));
  }
  add("e.3");
  // The three rows accepted earlier are deleted here as well, without being sent or counted, so
  // the answer is 1 and the spool ends empty.
  EXPECT_EQ(must(flush(pool, pool.health())), 1u);
  EXPECT_EQ(rows(), 0);
  ASSERT_EQ(uploads().size(), 2u);
  const auto events = batch_of(uploads()[1]).at("events");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("name"), "e.3");
}

// The rows the old store's server took but could not delete are that
// store's: once its damaged file is set aside, the new store's first events
// (numbered from 1 again) are sent, not deleted as if they had been.
TEST_F(SpoolFlush, AcceptedRowsOfASetAsideStoreAreNotTheNewStores) {
  for (int i = 0; i < 3; ++i) add(fmt::format("old.{}", i));
  {
    auto conn = must(pool.get());
    must(conn->execute_batch("CREATE TRIGGER keep BEFORE DELETE ON event_spool BEGIN SELECT RAISE(ABORT, 'disk full'); END;"));
  }
  EXPECT_FALSE(flush(pool, pool.health()).has_value());
  ASSERT_EQ(uploads().size(), 1u) << "the server took the old rows";
  health::mark_user_damaged(pool, pool.health());
  ASSERT_TRUE(health::set_aside_user_database(pool, pool.health()).has_value());
  // These rows get numbers 1 and 2, which the accepted old rows had too. Remembering accepted rows
  // by number alone would delete them unsent.
  add("new.0");
  add("new.1");
  // Deletion works again without dropping the trigger, which belonged to the database that was set
  // aside.
  EXPECT_EQ(must(flush(pool, pool.health())), 2u);
  ASSERT_EQ(uploads().size(), 2u);
  const auto events = batch_of(uploads()[1]).at("events");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].at("name"), "new.0");
}

}  // namespace
}  // namespace kavren::track
