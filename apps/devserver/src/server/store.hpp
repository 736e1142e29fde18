// The development server's own database: accounts, token digests, the
// per-user records of every feed with the server's change stamps, settings,
// installs, feedback and usage events. Records are kept as their wire JSON.
// Not thread-safe: the caller serialises every call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sqlite/native/connection.hpp"
#include "support/error.hpp"
#include "support/time.hpp"

namespace devserver::server {

// The three change feeds and what they hold.
enum class Feed { Cards, Reviews, ReviewSessions };
std::string_view feed_kind(Feed feed);

struct StoredUser {
  std::string id;
  std::string email;
  std::string profile;  // UserProfile JSON
};

struct FeedRow {
  int64_t stamp = 0;  // microseconds of the server clock; the feed's order
  std::string body;
};

class Store {
 public:
  // Opens or creates `dir`/devserver.db.
  static support::Result<Store> open(const std::filesystem::path& dir);

  // A stamp later than every stamp handed out before, close to `now`.
  support::Result<int64_t> next_stamp(support::Instant now);

  support::Result<std::optional<StoredUser>> user_by_email(std::string_view email);
  support::Result<std::optional<StoredUser>> user(std::string_view id);
  support::Result<void> put_user(const StoredUser& user);

  support::Result<void> add_token(std::string_view digest, std::string_view user_id);
  support::Result<std::optional<std::string>> token_user(std::string_view digest);
  support::Result<void> revoke_token(std::string_view digest);

  support::Result<std::optional<std::string>> record(Feed feed, std::string_view user_id, std::string_view id);
  support::Result<void> put_record(Feed feed, std::string_view user_id, std::string_view id, int64_t stamp,
                                   std::string_view body);
  // Rows stamped after `since` and after `after`, oldest first, at most `limit`.
  support::Result<std::vector<FeedRow>> feed(Feed feed, std::string_view user_id, std::optional<int64_t> since,
                                             std::optional<int64_t> after, int64_t limit);
  support::Result<std::optional<int64_t>> head(Feed feed, std::string_view user_id);

  support::Result<std::vector<std::string>> settings(std::string_view user_id);
  support::Result<std::optional<std::string>> setting(std::string_view user_id, std::string_view kind);
  support::Result<void> put_setting(std::string_view user_id, std::string_view kind, std::string_view body);

  support::Result<std::optional<std::string>> install(std::string_view id);
  support::Result<void> put_install(std::string_view id, std::string_view body);

  support::Result<int64_t> add_feedback(std::string_view user_id, std::string_view body);

  support::Result<void> add_events(std::optional<std::string> user_id, std::string_view body);
  // Every stored batch (IngestParams JSON), oldest first.
  support::Result<std::vector<std::string>> events();

  support::Result<std::optional<std::string>> parameters(std::string_view user_id);
  support::Result<void> set_parameters(std::string_view user_id, std::string_view body);

  sqlite::native::Connection& connection() { return conn_; }

 private:
  explicit Store(sqlite::native::Connection conn) : conn_(std::move(conn)) {}
  sqlite::native::Connection conn_;
  int64_t last_stamp_ = 0;
};

}  // namespace devserver::server
