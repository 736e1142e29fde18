/*
 * Runs two HTTP listeners over one shared state: an API server for sign-in, accounts, cards,
 * reviews and the dictionary feed, and a storage server that hands out only the dictionary
 * artifact. Each route passes through one wrapper, which guards the development routes, applies a
 * matching fault, runs the handler and turns thrown refusals into JSON errors. Handlers that touch
 * the store or the pending codes hold one mutex; the dictionary has its own, because it may be
 * built on a separate thread while requests are answered. Startup fills the state and binds both
 * ports before either listener runs; shutdown wakes waiting handlers first, then stops the
 * listeners.
 */
#include "devserver/server/server.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "cipher_utils/cipher.hpp"
#include "devserver/server/dictionary.hpp"
#include "devserver/server/requests.hpp"
#include "devserver/server/store.hpp"
#include "devserver/server/text_codec.hpp"
#include "kavren/srs/session/life_cycle.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "support/uuid.hpp"

namespace devserver::server {

using httplib::Request;
using httplib::Response;
using support::Instant;
using support::Result;

namespace {

constexpr std::string_view LOG = "devserver::server";
// Measured on the server's own clock, so advancing that clock through the development route also
// ages codes. A code is still good at exactly 10 minutes and expired after that.
constexpr auto CODE_LIFETIME = std::chrono::minutes(10);
constexpr int64_t MAX_DICTIONARY_LIMIT = 1000;
// Used both as the storage server's route and as the end of the redirect from the API server, so
// the two cannot drift apart.
constexpr std::string_view ARTIFACT_STORAGE_PATH = "/artifacts/dictionary-6.bin";
constexpr std::string_view DEFAULT_EMAIL = "dev@meklo.test";

// What a code stands for until it is redeemed: the challenge the verifier must answer and the
// account to sign in. The code itself is not kept here; the table's key is its digest.
struct PendingCode {
  std::string challenge;
  std::string email;
  Instant expires_at;
};

// Thrown out of a handler for an answer other than its record: the error
// body, or a plain status.
struct Refusal {
  int status;
  std::string code;
  std::string message;
};

// Leaves a handler from any depth by throwing. Refusal is no std::exception, so a catch of that
// type does not see it: callers outside a wrapped handler, such as start, need a catch of their
// own.
[[noreturn]] void refuse(int status, std::string code, std::string message) {
  throw Refusal{status, std::move(code), std::move(message)};
}

// Unwraps a result inside a handler. The full error goes to the log, while the client gets a 500
// with only the short text in what.
template <class T>
T must(Result<T> result, std::string_view what) {
  if (!result) {
    LOG_ERROR(LOG, "{}: {}", what, result.error().full());
    refuse(500, "server_error", std::string(what));
  }
  // The constexpr test keeps the template valid for void, though a Result<void> picks the plain
  // overload below.
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

void must(Result<void> result, std::string_view what) {
  if (!result) {
    LOG_ERROR(LOG, "{}: {}", what, result.error().full());
    refuse(500, "server_error", std::string(what));
  }
}

// The nested braces build an array with one object, for example
// {"errors":[{"code":"not_found","message":"no such card"}]}. One brace level fewer would let the
// JSON library read the pairs differently.
std::string error_body(std::string_view code, std::string_view message) {
  nlohmann::json body = {{"errors", nlohmann::json::array({{{"code", code}, {"message", message}}})}};
  return body.dump();
}

void answer_error(Response& res, int status, std::string_view code, std::string_view message) {
  res.status = status;
  res.set_content(error_body(code, message), "application/json");
}

template <class T>
void answer(Response& res, const T& record, int status = 200) {
  res.status = status;
  res.set_content(support::json::write(record), "application/json");
}

// A body that does not read as T is the client's error, so it ends in 422 with the reader's own
// message, unlike must, which blames the server with a 500.
template <class T>
T read_body(const Request& req) {
  auto parsed = support::json::read<T>(req.body);
  if (!parsed) refuse(422, "invalid_body", parsed.error().full());
  return std::move(*parsed);
}

// Index 0 of the matches is the whole path, so the first captured segment of a route is index 1.
support::Uuid path_uuid(const Request& req, size_t index, std::string_view what) {
  auto parsed = support::Uuid::parse(req.matches[index].str());
  if (!parsed) refuse(400, "invalid_id", fmt::format("the {} is not a UUID", what));
  return *parsed;
}

// Tells an absent parameter from an empty one: "?after=" gives an empty string, and no "after" at
// all gives nullopt. Handlers that need text must test for empty themselves.
std::optional<std::string> param(const Request& req, const char* name) {
  if (!req.has_param(name)) return std::nullopt;
  return req.get_param_value(name);
}

std::optional<Instant> instant_param(const Request& req, const char* name) {
  auto text = param(req, name);
  if (!text) return std::nullopt;
  auto parsed = support::parse_rfc3339(*text);
  if (!parsed) refuse(400, "invalid_query", fmt::format("{} is not an RFC 3339 time", name));
  return *parsed;
}

// The whole text must be the number. "12x" stops before the end, "+5" and an empty value do not
// parse, and a number beyond 64 bits sets the error code; each ends in 400.
std::optional<int64_t> integer_param(const Request& req, const char* name) {
  auto text = param(req, name);
  if (!text) return std::nullopt;
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || ptr != text->data() + text->size()) {
    refuse(400, "invalid_query", fmt::format("{} is not a number", name));
  }
  return value;
}

// Used where a fault or the HTTP library sets a status without a code. For example 502 becomes
// server_error and 409 becomes refused.
std::string default_code(int status) {
  switch (status) {
    case 401: return "unauthorized";
    case 403: return "forbidden";
    case 404: return "not_found";
    case 429: return "rate_limited";
    default: return status >= 500 ? "server_error" : "refused";
  }
}

std::string username_of(std::string_view email) {
  auto at = email.find('@');
  return std::string(email.substr(0, at));
}

// The body of an answer served piece by piece, so that a fault can cut or
// stall it after a number of bytes, trickle it, pad it or send it without
// a length.
using ByteReader = std::function<bool(uint64_t offset, char* out, size_t n)>;

// Sets up a body that the HTTP library pulls after the handler has returned, so whatever read uses
// must outlive the handler. Faults is held by reference and lives in the server's state. The
// release callback runs once the library is finished with the answer, also when it was broken off.
void serve_bytes(Response& res, uint64_t length, const std::string& type, ByteReader read,
                 std::optional<Fault> fault, Faults& faults, std::function<void()> release = nullptr) {
  // Padding only lengthens. With a real body of 100 bytes and pad_to 150, a read of 150 bytes at
  // offset 0 takes 100 from the source and fills 50 with spaces, which a JSON reader skips as
  // trailing white space.
  if (fault && fault->pad_to && *fault->pad_to > length) {
    const uint64_t real = length;
    read = [real, read = std::move(read)](uint64_t offset, char* out, size_t n) {
      // The test against real comes before the subtraction, because past the real end the unsigned
      // difference would wrap to a huge number.
      const size_t own = offset < real ? static_cast<size_t>(std::min<uint64_t>(n, real - offset)) : 0;
      if (own > 0 && !read(offset, out, own)) return false;
      std::fill(out + own, out + n, ' ');
      return true;
    };
    length = *fault->pad_to;
  }
  // Sends one piece of the body from `offset`, as the fault shapes it: its
  // size, or 0 to break the answer off.
  auto piece = [length, read = std::move(read), fault = std::move(fault), &faults](
                   uint64_t offset, httplib::DataSink& sink) -> size_t {
    // At most 64 KiB are held in memory for one piece, so a large artifact is not loaded whole.
    size_t n = static_cast<size_t>(std::min<uint64_t>(length - offset, 64 * 1024));
    // With a body of 200000 bytes and drop_after at 100000, the pieces are 65536 and 34464 bytes;
    // the third call finds the offset at the limit and returns 0. When both limits are set,
    // drop_after decides where to stop.
    if (fault && (fault->silence == Silence::AfterBytes || fault->drop_after)) {
      uint64_t stop_at = fault->drop_after ? *fault->drop_after : fault->after_bytes.value_or(0);
      if (offset >= stop_at) {
        // A silent fault keeps the connection open without data first and only then breaks it off;
        // a drop breaks it off at once.
        if (fault->silence == Silence::AfterBytes) faults.wait_silent();
        return 0;
      }
      n = static_cast<size_t>(std::min<uint64_t>(n, stop_at - offset));
    }
    if (fault && fault->trickle_bytes) {
      // The pause comes before each piece, the first included. A false result from pace ends the
      // answer instead of sending more.
      if (!faults.pace(fault->trickle_every)) return 0;
      n = static_cast<size_t>(std::min<uint64_t>(n, *fault->trickle_bytes));
    }
    std::vector<char> buffer(n);
    // The head may already be with the client, so a failed read cannot become an error status any
    // more. Returning 0 makes the provider fail, and the client sees a body shorter than
    // announced.
    if (!read(offset, buffer.data(), n) || !sink.write(buffer.data(), n)) return 0;
    return n;
  };
  auto done = [release = std::move(release)](bool) {
    if (release) release();
  };
  if (fault && fault->unsized) {
    // Without a length the end has to be told: done sends the closing chunk. The lambda counts its
    // own offset, hence mutable. A piece of 0 returns false before that closing chunk, so the
    // client can tell a cut body from a complete one.
    res.set_chunked_content_provider(
        type,
        [length, piece, offset = uint64_t{0}](size_t, httplib::DataSink& sink) mutable {
          if (offset >= length) {
            sink.done();
            return true;
          }
          const size_t sent = piece(offset, sink);
          offset += sent;
          return sent > 0;
        },
        std::move(done));
    return;
  }
  // The library calls this again with the offset it has reached until length bytes are written, so
  // a piece may be smaller than what was asked for.
  res.set_content_provider(
      length, type, [piece](size_t offset, size_t, httplib::DataSink& sink) { return piece(offset, sink) > 0; },
      std::move(done));
}

}  // namespace

bool is_loopback(std::string_view address) {
  if (address.starts_with("::ffff:")) address.remove_prefix(7);
  return address == "::1" || address.starts_with("127.");
}

// Works through the input once and writes to a new string, so the ampersand of an entity it has
// just written is not escaped again. "a<b&c" becomes "a&lt;b&amp;c". Both quote signs are covered
// because the pages place these values inside attributes.
std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Everything the routes share. The mutex is not recursive: helpers that use the store, such as
// user_for_email, upsert_card and save_session, expect the caller to hold it, while issue_code
// takes it itself and must be called without it. No method here holds mutex and dictionary_mutex
// together, so there is no lock order to keep.
struct Server::State {
  // Members are built in the order of their declaration. The options come before page_size, so the
  // page size is read from the options already moved into place, not from the emptied parameter.
  explicit State(Options o) : options(std::move(o)), page_size(options.page_size) {}

  Options options;
  std::mutex mutex;  // the store and the pending codes
  std::optional<Store> store;
  std::map<std::string, PendingCode> codes;  // by the code's digest
  // In test mode, the secrets of each completed sign-in, so that a test can
  // search everything a run wrote for them.
  nlohmann::json sign_ins = nlohmann::json::array();
  // Atomic because the development routes change these while other handlers read them, some of
  // them without the mutex.
  std::atomic<int64_t> page_size;
  std::atomic<int64_t> clock_offset_seconds{0};
  // A test that drives the time itself pins the server's clock to its own.
  static constexpr int64_t NOT_PINNED = INT64_MIN;
  std::atomic<int64_t> pinned_micros{NOT_PINNED};

  std::mutex dictionary_mutex;
  std::shared_ptr<Dictionary> dictionary;
  // Takes the values "building", "ready" or "failed: " with the reason. The destructor compares it
  // with "building" to decide whether to wait for the build, so that word must stay the same in
  // both places.
  std::string dictionary_status = "building";
  std::string dictionary_phase;  // while building: the step under way

  Faults faults;
  std::optional<Release> release;
  httplib::Server api;
  httplib::Server storage;
  int api_port = 0;
  int storage_port = 0;
  std::thread api_thread;
  std::thread storage_thread;
  std::thread build_thread;

  std::mutex stop_mutex;
  std::condition_variable stopped_cv;
  bool stopped = false;

  // The one clock for stamps, expiry and session rules. The offset is added to a pinned time as
  // well: pinned at second 1000 and advanced by 60, it reads 1060. A pinned clock stands still
  // between calls.
  Instant now() const {
    if (const int64_t pinned = pinned_micros.load(); pinned != NOT_PINNED) {
      return Instant::from_unix_micros(pinned) + std::chrono::seconds(clock_offset_seconds.load());
    }
    return Instant::from_unix_nanos(
               std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count()) +
           std::chrono::seconds(clock_offset_seconds.load());
  }

  // Hands out a shared pointer, so the caller keeps the dictionary alive after the lock is gone.
  // Before the build is done, and also after it has failed, the caller's request ends in 503; the
  // wrapper adds a Retry-After to it.
  std::shared_ptr<Dictionary> ready_dictionary() {
    std::lock_guard lock(dictionary_mutex);
    if (!dictionary) {
      throw Refusal{503, "artifact_pending", "the dictionary is being built"};
    }
    return dictionary;
  }

  // May run on its own thread, where an uncaught exception would end the process. For that reason
  // it works with results and does not use must or refuse. A failed build leaves the server
  // running with the reason in the status.
  void build_dictionary() {
    // The progress callback takes dictionary_mutex itself, so the lock must not be held across
    // this call. The final lock is taken only after the slow work, and the status route can answer
    // meanwhile.
    auto built = Dictionary::prepare({options.edict, options.ipadic, options.wordnet, options.kanjidic},
                                     options.data / "dictionary", options.kept_words, [this](std::string_view phase) {
                                       std::lock_guard lock(dictionary_mutex);
                                       dictionary_phase = std::string(phase);
                                     });
    if (built) {
      // A failed padding turns the finished build into an error, and the dictionary is then not
      // published at all.
      if (auto padded = (*built)->pad_artifact(options.artifact_size); !padded) built = std::move(padded).error();
    }
    std::lock_guard lock(dictionary_mutex);
    if (built) {
      dictionary = std::move(*built);
      dictionary_status = "ready";
    } else {
      LOG_ERROR(LOG, "{}", built.error().full());
      dictionary_status = fmt::format("failed: {}", built.error().full());
    }
  }

  // ---- routing ------------------------------------------------------------

  using Handler = std::function<void(const Request&, Response&, const std::optional<Fault>&)>;

  // Wraps a handler in what all routes share. The order is fixed: the loopback guard, then faults
  // that answer in place of the handler, then the handler, and last the faults that shape a
  // finished body. The method is passed in because faults are matched by method and path.
  httplib::Server::Handler wrap(std::string method, Handler handler) {
    return [this, method = std::move(method), handler = std::move(handler)](const Request& req, Response& res) {
      const bool dev = req.path.starts_with("/_dev");
      // Other machines get the same 404 status as for a route that does not exist, and the handler
      // is not reached.
      if (dev && !is_loopback(req.remote_addr)) {
        answer_error(res, 404, "not_found", "development routes exist only on loopback");
        return;
      }
      // Development routes take no faults, so a fault that matches every path cannot block the
      // route that clears faults.
      std::optional<Fault> fault = dev ? std::nullopt : faults.take(method, req.path);
      if (fault) {
        // The client gets not even a status line while this waits. When the wait ends, the request
        // is finished without running its handler, so nothing is stored for it.
        if (fault->silence == Silence::BeforeHead) {
          faults.wait_silent();
          res.status = 503;
          res.set_header("Connection", "close");
          return;
        }
        // Unlike the silence above, a held request goes on afterwards: the later faults and the
        // handler still run, only late.
        if (fault->hold) faults.wait_silent();
        // Picks out single requests by their content. A body without the text falls through to the
        // checks below and may be served normally.
        if (fault->refuse_containing && req.body.find(*fault->refuse_containing) != std::string::npos) {
          answer_error(res, 422, fault->code.value_or("refused"), "fault switch");
          return;
        }
        if (fault->artifact_pending) {
          answer_error(res, 503, fault->code.value_or("artifact_pending"), "the artifact is being built");
          res.set_header("Retry-After", std::to_string(fault->retry_after.value_or(30)));
          return;
        }
        if (fault->status) {
          answer_error(res, *fault->status, fault->code.value_or(default_code(*fault->status)), "fault switch");
          if (fault->retry_after) res.set_header("Retry-After", std::to_string(*fault->retry_after));
          return;
        }
      }
      try {
        handler(req, res, fault);
      } catch (const Refusal& r) {
        // The library prefers a content provider to the body. If a handler had set one before it
        // refused, the error text would not be sent unless the provider and its length were
        // cleared.
        res.content_provider_ = nullptr;
        res.content_length_ = 0;
        answer_error(res, r.status, r.code, r.message);
        if (r.code == "artifact_pending") res.set_header("Retry-After", "30");
      } catch (const std::exception& e) {
        // The exception's text goes only to the log; the client gets a fixed message.
        LOG_ERROR(LOG, "{} {}: {}", method, req.path, e.what());
        answer_error(res, 500, "server_error", "internal error");
      }
      // Shapes ordinary answers, error bodies included. An answer that already has a provider,
      // such as the artifact, went through serve_bytes in its handler and must not be shaped
      // twice.
      if (fault && fault->shapes_body() && !res.content_provider_ && !res.body.empty()) {
        // The body moves into shared ownership because the provider reads it after this function
        // has returned, and std::function needs a callable that can be copied.
        auto body = std::make_shared<std::string>(std::move(res.body));
        res.body.clear();
        auto type = res.get_header_value("Content-Type");
        serve_bytes(
            res, body->size(), type.empty() ? "application/json" : type,
            [body](uint64_t offset, char* out, size_t n) {
              std::copy_n(body->data() + offset, n, out);
              return true;
            },
            fault, faults);
      }
    };
  }

  void get(httplib::Server& http, const std::string& pattern, Handler h) { http.Get(pattern, wrap("GET", std::move(h))); }
  void post(httplib::Server& http, const std::string& pattern, Handler h) { http.Post(pattern, wrap("POST", std::move(h))); }
  void put(httplib::Server& http, const std::string& pattern, Handler h) { http.Put(pattern, wrap("PUT", std::move(h))); }
  void del(httplib::Server& http, const std::string& pattern, Handler h) { http.Delete(pattern, wrap("DELETE", std::move(h))); }

  // ---- accounts -----------------------------------------------------------

  StoredUser user_for_email(const std::string& email) {
    // Needs the mutex held, so that two first sign-ins with one address cannot both find no
    // account and make two. The profile is kept as JSON text inside the stored user.
    if (auto found = must(store->user_by_email(email), "failed to read the account")) return *found;
    types::UserProfile profile;
    profile.id = support::Uuid::v4();
    profile.email = email;
    profile.username = username_of(email);
    profile.confirmed_at = now();
    StoredUser user{profile.id.to_string(), email, support::json::write(profile)};
    must(store->put_user(user), "failed to store the account");
    LOG_INFO(LOG, "account made for a new e-mail address");
    return user;
  }

  types::UserProfile profile_of(const StoredUser& user) {
    return must(support::json::read<types::UserProfile>(user.profile), "failed to read the stored profile");
  }

  // The user of the request's bearer token; 401 without one that is valid.
  StoredUser bearer_user(const Request& req) {
    auto user = optional_bearer_user(req);
    if (!user) refuse(401, "unauthorized", "a valid bearer token is required");
    return *user;
  }

  // No Authorization header: no user; a header with a token that is not
  // valid: 401.
  std::optional<StoredUser> optional_bearer_user(const Request& req) {
    if (!req.has_header("Authorization")) return std::nullopt;
    auto header = req.get_header_value("Authorization");
    constexpr std::string_view PREFIX = "Bearer ";
    // The prefix is 7 characters, so a header of exactly "Bearer " carries no token and is refused
    // before anything is hashed.
    if (!header.starts_with(PREFIX) || header.size() == PREFIX.size()) {
      refuse(401, "unauthorized", "a valid bearer token is required");
    }
    // Tokens are stored and looked up by their SHA-256 digest in hex, so the store does not hold
    // the text a client would need to present.
    auto digest = hex(sha256(std::string_view(header).substr(PREFIX.size())));
    auto user_id = must(store->token_user(digest), "failed to read the token");
    if (!user_id) refuse(401, "unauthorized", "a valid bearer token is required");
    auto user = must(store->user(*user_id), "failed to read the account");
    // A token whose account is gone gets the same answer as an unknown token.
    if (!user) refuse(401, "unauthorized", "a valid bearer token is required");
    return user;
  }

  // The caller gets the only copy of the code; the table keeps its digest. Sweeping here bounds
  // the table without a timer, since it grows only in this method.
  std::string issue_code(const std::string& challenge, const std::string& email) {
    auto code = random_token(24);
    std::lock_guard lock(mutex);
    // Spent and expired codes leave the table as new ones come.
    std::erase_if(codes, [&](const auto& item) { return item.second.expires_at < now(); });
    codes[hex(sha256(code))] = PendingCode{challenge, email, now() + CODE_LIFETIME};
    return code;
  }

  void sign_in_routes() {
    get(api, "/authorize", [this](const Request& req, Response& res, const auto&) {
      auto state = param(req, "state");
      auto challenge = param(req, "challenge");
      if (!state || !challenge || state->empty() || challenge->empty()) {
        refuse(400, "invalid_query", "state and challenge are required");
      }
      std::string email = param(req, "email").value_or(options.user.value_or(std::string(DEFAULT_EMAIL)));
      // In test mode no person has to press a button: the redirect carries the code at once.
      // Otherwise the form below leads to /authorize/approve, which issues it.
      if (options.test_mode) {
        auto code = issue_code(*challenge, email);
        res.set_redirect(callback_url(code, *state), 302);
        return;
      }
      res.set_content(fmt::format(R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Sign in to Meklo</title></head>
<body style="font-family: sans-serif; max-width: 28em; margin: 4em auto">
<h1>Sign in to Meklo</h1>
<p>Development server: any e-mail address signs in, and a new one makes an account.</p>
<form method="get" action="/authorize/approve">
<input type="hidden" name="state" value="{}"><input type="hidden" name="challenge" value="{}">
<p><label>E-mail <input type="email" name="email" value="{}" required></label></p>
<p><button type="submit">Sign in</button></p>
</form></body></html>
)",
                                  html_escape(*state), html_escape(*challenge), html_escape(email)),
                      "text/html; charset=utf-8");
    });
    get(api, "/authorize/approve", [this](const Request& req, Response& res, const auto&) {
      auto state = param(req, "state");
      auto challenge = param(req, "challenge");
      auto email = param(req, "email");
      if (!state || !challenge || !email || email->empty()) refuse(400, "invalid_query", "state, challenge and email are required");
      auto code = issue_code(*challenge, *email);
      auto url = callback_url(code, *state);
      // The page stays and shows the code while the browser hands the
      // callback on: a browser that cannot reach the program still lets
      // the user paste the code into its sign-in screen.
      const auto shown = html_escape(url);
      res.set_content(fmt::format(R"(<!doctype html>
<html><head><meta charset="utf-8"><meta http-equiv="refresh" content="0; url={}"><title>Signed in</title></head>
<body style="font-family: sans-serif; max-width: 28em; margin: 4em auto">
<h1>Back to Meklo</h1>
<p>Meklo opens by itself. If it does not, <a href="{}">open Meklo</a>, or paste this code into its sign-in screen:</p>
<p><code id="code" style="font-size: 1.25em; user-select: all">{}</code></p>
</body></html>
)",
                                  shown, shown, html_escape(code)),
                      "text/html; charset=utf-8");
    });

    post(api, "/sessions", [this](const Request& req, Response& res, const auto&) {
      auto params = read_body<LoginCodeParams>(req);
      if (params.method != "login_code") refuse(422, "unsupported_method", "the method must be login_code");
      // Held from the lookup to the stored token. Two requests with one code therefore run one
      // after the other, and the second no longer finds it.
      std::lock_guard lock(mutex);
      auto it = codes.find(hex(sha256(params.code)));
      if (it == codes.end()) refuse(401, "invalid_code", "the code is unknown or was used");
      // One attempt per code, whatever its outcome.
      PendingCode pending = it->second;
      // Erased before the expiry and the verifier are checked, so a wrong verifier also uses up
      // the code. The copy made above is needed because erasing ends the entry's life.
      codes.erase(it);
      if (pending.expires_at < now()) refuse(401, "invalid_code", "the code has expired");
      // The client sent the digest of a secret as the challenge and now shows the secret itself,
      // as in PKCE. Someone who only saw the code cannot give the matching verifier.
      auto expected = base64url(sha256(params.verifier));
      // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from
      // both sides. It takes the same time wherever the texts differ.
      if (expected.size() != pending.challenge.size() ||
          CRYPTO_memcmp(expected.data(), pending.challenge.data(), expected.size()) != 0) {
        refuse(401, "invalid_verifier", "the verifier does not match the challenge");
      }
      auto user = user_for_email(pending.email);
      auto token = random_token(32);
      // Only the digest is stored. The token itself leaves in this answer and cannot be shown
      // again, except in test mode, which records it in sign_ins.
      must(store->add_token(hex(sha256(token)), user.id), "failed to store the session");
      if (options.test_mode) sign_ins.push_back({{"code", params.code}, {"verifier", params.verifier}, {"token", token}});
      types::CreateSessionResponse out;
      out.token = std::move(token);
      out.user = profile_of(user);
      answer(res, out);
    });
    del(api, "/sessions", [this](const Request& req, Response& res, const auto&) {
      std::lock_guard lock(mutex);
      bearer_user(req);
      auto header = req.get_header_value("Authorization");
      // The call to bearer_user above has proved that the header starts with the 7 characters of
      // "Bearer ", so the cut is within range. Only this one token ends; other sessions of the
      // user stay.
      must(store->revoke_token(hex(sha256(std::string_view(header).substr(7)))), "failed to end the session");
      res.status = 204;
    });
  }

  // The state is text from the client and may hold an ampersand or a space. Encoding keeps it one
  // parameter, so it comes back unchanged.
  static std::string callback_url(const std::string& code, const std::string& state) {
    return fmt::format("meklo://auth?code={}&state={}", httplib::detail::encode_query_param(code),
                       httplib::detail::encode_query_param(state));
  }

  void account_routes() {
    get(api, "/account", [this](const Request& req, Response& res, const auto&) {
      std::lock_guard lock(mutex);
      answer(res, profile_of(bearer_user(req)));
    });
    put(api, "/account", [this](const Request& req, Response& res, const auto&) {
      std::lock_guard lock(mutex);
      auto user = bearer_user(req);
      auto params = read_body<types::UpdateUserParams>(req);
      auto profile = profile_of(user);
      // A field that is absent keeps its stored value, so a client can send just what changed. For
      // the same reason leaving a field out does not clear it.
      if (params.bio) profile.bio = params.bio;
      if (params.family_name) profile.family_name = params.family_name;
      if (params.given_name) profile.given_name = params.given_name;
      // The cast carries over the number behind the enumerator, not its name. The two locale types
      // must list their values in the same order, or a profile would silently get another locale.
      if (params.locale) profile.locale = static_cast<types::UserProfileLocale>(params.locale->value);
      if (params.time_zone) profile.time_zone = params.time_zone;
      if (params.username) profile.username = *params.username;
      user.profile = support::json::write(profile);
      must(store->put_user(user), "failed to store the account");
      answer(res, profile);
    });
  }

  // ---- cards ----------------------------------------------------------------

  std::optional<types::Card> stored_card(const std::string& user_id, const support::Uuid& id) {
    auto body = must(store->record(Feed::Cards, user_id, id.to_string()), "failed to read the card");
    if (!body) return std::nullopt;
    return must(support::json::read<types::Card>(*body), "failed to read the stored card");
  }

  // Creates or replaces a card for both POST and PUT. The sent fields replace the stored ones and
  // are not merged with them; only inserted_at, status and deleted_at look back at the existing
  // card. An edit with the same updated_at as the stored one is still written.
  types::Card upsert_card(const StoredUser& user, const types::CardParamsCard& params) {
    auto existing = stored_card(user.id, params.id);
    const Instant at = now();
    // An edit without a time counts as made now on the server's clock.
    Instant updated_at = params.updated_at.value_or(at);
    // The later edit wins; an older one is answered with what the server holds.
    if (existing && existing->updated_at > updated_at) return *existing;
    types::Card card;
    card.accepted_answers = params.accepted_answers;
    card.difficulty = params.difficulty;
    card.entry_id = params.entry_id;
    card.id = params.id;
    card.inserted_at = params.inserted_at.value_or(existing ? existing->inserted_at : at);
    card.last_reviewed_at = params.last_reviewed_at;
    card.next_review_at = params.next_review_at;
    card.notes = params.notes;
    card.original_page_title = params.original_page_title;
    card.original_sentence = params.original_sentence;
    card.original_url = params.original_url;
    card.stability = params.stability;
    card.status = params.status.value_or(existing ? existing->status : types::CardStatus::Learning);
    card.target_lang = params.target_lang.value == types::CardParamsCardTargetLang::Jpn ? types::CardTargetLang::Jpn
                                                                                        : types::CardTargetLang::Eng;
    card.updated_at = updated_at;
    // A card deleted on the server stays deleted.
    if (existing) card.deleted_at = existing->deleted_at;
    // The stamp goes into the card as server_updated_at and into the store as the position the
    // feed pages by. Both must come from the same value, or clients would resume at a different
    // place than the records show.
    auto stamp = must(store->next_stamp(at), "failed to stamp the card");
    card.server_updated_at = Instant::from_unix_micros(stamp);
    must(store->put_record(Feed::Cards, user.id, card.id.to_string(), stamp, support::json::write(card)),
         "failed to store the card");
    return card;
  }

  void card_routes() {
    post(api, "/cards", [this](const Request& req, Response& res, const auto&) {
      std::lock_guard lock(mutex);
      auto user = bearer_user(req);
      auto body = read_body<CardBody>(req);
      answer(res, upsert_card(user, body.card), 201);
    });
    put(api, R"(/cards/([^/]+))", [this](const Request& req, Response& res, const auto&) {
      std::lock_guard lock(mutex);
      auto user = bearer_user(req);
      auto id = path_uuid(req, 1, "card id");
      auto body = read_body<CardBody>(req);
      // The path and the body both name the card. Without this check a client could address one
      // card and overwrite another.
      if (body.card.id != id) refuse(422, "id_mismatch", "the card's id differs from the path's");
      answer(res, upsert_card(user, body.card));
    });
    del(api, R"(/cards/([^/]+))", [this](const Request& req, Response& res, const auto&) {
      std::lock_guard lock(mutex);
      auto user = bearer_user(req);
      auto id = path_uuid(req, 1, "card id");
      auto card = stored_card(user.id, id);
      if (!card) refuse(404, "not_found", "no such card");
      // Deletion is a change, not a removal: the record stays and gets a new stamp, so the feed
      // can tell other devices. Deleting twice gives 204 again but no second stamp, and the first
      // time of deletion stays.
      if (!card->deleted_at) {
        const Instant at = now();
        card->deleted_at = at;
        card->updated_at = at;
        auto stamp = must(store->next_stamp(at), "failed to stamp the card");
        card->server_updated_at = Instant::from_unix_micros(stamp);
        must(store->put_record(Feed::Cards, user.id, id.to_string(), stamp, support::json::write(*card)),
             "failed to store the card");
      }
      res.status = 204;
    });
  }

  // ---- feeds ----------------------------------------------------------------

  template <class Page, class Item>
  void feed_route(const std::string& path, Feed feed) {
    get(api, path, [this, feed](const Request& req, Response& res, const auto&) {
      // One body serves all three feeds; the page and item types and the feed differ. The
      // parameter since is a time from the client, while after is a cursor from an earlier page,
      // and both are passed to the store together.
      std::lock_guard lock(mutex);
      auto user = bearer_user(req);
      std::optional<int64_t> since;
      if (auto at = instant_param(req, "since")) since = at->unix_micros();
      std::optional<int64_t> after;
      if (auto cursor = param(req, "after")) {
        // The cursor is the encoded stamp of the last record sent. Leftover characters after the
        // digits mean that the text did not come from this feed, and it is refused.
        auto text = cursor_from(*cursor);
        int64_t stamp = 0;
        if (!text || text->empty() ||
            std::from_chars(text->data(), text->data() + text->size(), stamp).ptr != text->data() + text->size()) {
          refuse(400, "invalid_cursor", "after is not a cursor of this feed");
        }
        after = stamp;
      }
      // Read once, because a development request may change the page size meanwhile; the query,
      // the metadata and the test for more must agree.
      const int64_t limit = page_size.load();
      // One row more than the page holds is asked for, to learn whether another page follows. With
      // a limit of 2 and 3 rows returned, the third is dropped and after becomes the stamp of the
      // second; with 2 rows after stays empty and the client stops.
      auto rows = must(store->feed(feed, user.id, since, after, limit + 1), "failed to read the feed");
      Page page;
      page.metadata.limit = static_cast<int32_t>(limit);
      const bool more = static_cast<int64_t>(rows.size()) > limit;
      if (more) rows.pop_back();
      for (const auto& row : rows) {
        page.entries.push_back(must(support::json::read<Item>(row.body), "failed to read a stored record"));
      }
      if (more && !rows.empty()) page.metadata.after = cursor_text(std::to_string(rows.back().stamp));
      answer(res, page);
    });
  }

  // ---- reviews and sessions -------------------------------------------------

  std::optional<types::ReviewSession> stored_session(const std::string& user_id, const support::Uuid& id) {
    auto body = must(store->record(Feed::ReviewSessions, user_id, id.to_string()), "failed to read the session");
    if (!body) return std::nullopt;
    return must(support::json::read<types::ReviewSession>(*body), "failed to read the stored session");
  }

  // What the server keeps of the session's latest extension, in the stored
  // record beside the session, never sent: when it was made (the earliest
  // change that carried it), and whether it stands over an end the timer or
  // the drained queue made before it (it reopened that end, or would have,
  // had the end come first).
  struct Extension {
    std::optional<Instant> at;
    bool over_end = false;
  };
  static constexpr const char* EXTENDED_AT = "extended_at_micros";
  static constexpr const char* OVER_END = "extension_over_end";

  // Reads the same stored record as stored_session, but as raw JSON, because the session type has
  // no fields for these two keys. A session that is not stored yet, or was never extended, gives
  // the empty value.
  Extension stored_extension(const std::string& user_id, const support::Uuid& id) {
    auto body = must(store->record(Feed::ReviewSessions, user_id, id.to_string()), "failed to read the session");
    if (!body) return {};
    auto record = nlohmann::json::parse(*body);
    Extension out;
    if (record.contains(EXTENDED_AT)) out.at = Instant::from_unix_micros(record[EXTENDED_AT].get<int64_t>());
    out.over_end = record.value(OVER_END, false);
    return out;
  }

  // For changes that do not touch the extension, such as a recount or a heartbeat. The record is
  // written anew each time, so the extension has to be read back first or its two keys would be
  // lost.
  void save_session(const std::string& user_id, types::ReviewSession& session, Instant at) {
    save_session(user_id, session, at, stored_extension(user_id, session.id));
  }

  void save_session(const std::string& user_id, types::ReviewSession& session, Instant at,
                    const Extension& extension) {
    auto stamp = must(store->next_stamp(at), "failed to stamp the session");
    session.server_updated_at = Instant::from_unix_micros(stamp);
    // Starts from the session's own fields alone and then adds the private keys. The session
    // answered to the client is the typed one and does not carry them.
    auto record = nlohmann::json::parse(support::json::write(session));
    if (extension.at) record[EXTENDED_AT] = extension.at->unix_micros();
    if (extension.over_end) record[OVER_END] = true;
    must(store->put_record(Feed::ReviewSessions, user_id, session.id.to_string(), stamp, record.dump()),
         "failed to store the session");
  }

  // The stored reviews of the given sessions, by session.
  std::map<support::Uuid, std::vector<types::Review>> session_reviews(const std::string& user_id,
                                                                      const std::set<support::Uuid>& ids) {
    std::map<support::Uuid, std::vector<types::Review>> given;
    // Walks through all reviews of the user and keeps those that match. A session without reviews
    // gets no entry in the map, so callers that loop over the result skip it.
    for (const auto& row : must(store->feed(Feed::Reviews, user_id, std::nullopt, std::nullopt, INT64_MAX),
                                "failed to read the reviews")) {
      auto review = must(support::json::read<types::Review>(row.body), "failed to read a stored review");
      if (review.session_id && ids.contains(*review.session_id)) given[*review.session_id].push_back(std::move(review));
    }
    return given;
  }

  // A session's counts come from its stored reviews in the order they were
  // given (as a device folds its own), whatever order the devices pushed
  // them in: right is a rating of 3 or more, and a card graded twice is
  // listed twice.
  static void count_reviews(types::ReviewSession& session, std::vector<types::Review> reviews) {
    std::sort(reviews.begin(), reviews.end(), [](const types::Review& a, const types::Review& b) {
      // Equal times are ordered by id. Without this second key the streaks of two reviews given at
      // the same moment could change from one recount to the next.
      return std::pair(a.reviewed_at, a.id.to_string()) < std::pair(b.reviewed_at, b.id.to_string());
    });
    // Counts from zero instead of adding to the old numbers, so repeating it changes nothing.
    // Ratings 3, 4, 1, 3 give 4 answered, 3 correct, a best streak of 2, a current streak of 1 and
    // an accuracy of 0.75.
    session.answered = session.correct = session.streak = session.best_streak = 0;
    session.graded_card_ids.clear();
    for (const auto& r : reviews) {
      session.answered += 1;
      if (r.rating >= 3) {
        session.correct += 1;
        session.streak += 1;
      } else {
        session.streak = 0;
      }
      session.best_streak = std::max(session.best_streak, session.streak);
      session.graded_card_ids.push_back(r.card_id);
      // Moves only forward: a review pushed late with an old time must not make the session look
      // idle for longer than it was.
      session.last_activity_at = std::max(session.last_activity_at, r.reviewed_at);
    }
    // With no reviews the accuracy stays empty, which avoids a division by zero and differs from
    // an accuracy of 0.
    session.accuracy.reset();
    if (session.answered > 0) session.accuracy = static_cast<double>(session.correct) / session.answered;
  }

  void recount_sessions(const std::string& user_id, const std::set<support::Uuid>& ids, Instant at) {
    for (auto& [id, reviews] : session_reviews(user_id, ids)) {
      auto session = stored_session(user_id, id);
      // Reviews may arrive before their session. They are stored all the same, and the route that
      // creates the session counts them then.
      if (!session) continue;
      count_reviews(*session, std::move(reviews));
      save_session(user_id, *session, at);
    }
  }

  // Whether an extension may reopen the session: the rule a device applies
  // to its own copy (idle six hours, or its local day over).
  static bool lapsed(const types::ReviewSession& s, Instant at) {
    // True means that the session has run out and must not be reopened. The last sign of life is
    // the later of its activity and the holder's last contact; with no holder seen yet, the start
    // takes that place.
    auto last = std::max(s.last_activity_at, s.holder_seen_at.value_or(s.started_at));
    return kavren::srs::session::expired(last, s.started_local_date, s.utc_offset_minutes, at, std::nullopt);
  }

  // Whether the user has another open session that started after `s`.
  bool later_open(const std::string& user_id, const types::ReviewSession& s) {
    for (const auto& row : must(store->feed(Feed::ReviewSessions, user_id, std::nullopt, std::nullopt, INT64_MAX),
                                "failed to read the sessions")) {
      auto other = must(support::json::read<types::ReviewSession>(row.body), "failed to read a stored session");
      // A session is open while ended_at is empty. The comparison is strict, so another session
      // with the same start does not count as later.
      if (other.id != s.id && !other.ended_at && other.started_at > s.started_at) return true;
    }
    return false;
  }

  // One change from a device, merged so that every copy converges whatever
  // order the changes arrive in: the active time and the extensions only
  // grow; an extension reopens a session the timer or the drained queue
  // ended, unless a later session of the user is open (one open session at
  // a time); an end made before the latest extension ended what it reopened
  // when the extension stands over a timer's or drained queue's end made
  // before it, and among the others the first holds (a session ended stays
  // ended, whether the extension or the end arrives first); the holder and
  // the other fields follow the later change.
  static void merge_change(types::ReviewSession& s, const types::ReviewSessionUpdateParams& params, Instant at,
                           bool later_open, Extension& extension) {
    std::optional<Instant>& extended_at = extension.at;
    const auto reopenable = [](std::optional<types::ReviewSessionEndedBy> by) {
      return by == types::ReviewSessionEndedBy::Timer || by == types::ReviewSessionEndedBy::Drained;
    };
    // Taken before updated_at is raised at the end of this function; the tests below compare with
    // the state before this change.
    const bool later = params.updated_at > s.updated_at;
    // Another holder takes the session only with a later change (a device
    // taking it back); an older or equal one (a stale copy sent again)
    // leaves the server's holder in place.
    if (params.holder && (!s.holder || *s.holder == *params.holder || later)) {
      s.holder = params.holder;
      s.holder_seen_at = at;
    }
    // The largest value wins, so repeating a change or receiving two in reverse order gives the
    // same total: 60000 and then 45000 stays at 60000.
    if (params.active_ms) s.active_ms = std::max(s.active_ms, *params.active_ms);
    // A change carrying the latest extension was made after it.
    if (params.extended_minutes && *params.extended_minutes == s.extended_minutes && extended_at) {
      // Finds the earliest change that knew of this extension. If the stored time is 12:05 and
      // another change with the same minutes says 12:03, the extension was made by 12:03 at the
      // latest.
      extended_at = std::min(*extended_at, params.updated_at);
    }
    if (params.extended_minutes && *params.extended_minutes > s.extended_minutes) {
      s.extended_minutes = *params.extended_minutes;
      extended_at = params.updated_at;
      // This flag belongs to one extension, so a longer one starts without it and sets it again
      // only if it reopens an end itself.
      extension.over_end = false;
      if (s.ended_at && reopenable(s.ended_by) && !lapsed(s, at) && !later_open) {
        s.ended_at.reset();
        s.ended_by.reset();
        extension.over_end = true;
      }
    }
    if (params.ended_by) {
      const Instant ended_at = params.ended_at.value_or(params.updated_at);
      // An end belongs to the extension its body names: one made before the
      // latest extension ended what that reopened. Only a body that names
      // none is placed by its time, which another device's clock wrote.
      const bool after_extension = params.extended_minutes ? *params.extended_minutes >= s.extended_minutes
                                                           : !extended_at || ended_at >= *extended_at;
      // As with the locale, the cast relies on both enumerations giving the same number to the
      // same reason.
      const auto by = static_cast<types::ReviewSessionEndedBy>(*params.ended_by);
      // A timer's end before the extension is one the extension reopens,
      // and with it any end after it and before the extension.
      if (!after_extension && reopenable(by) && !lapsed(s, at) && !later_open) extension.over_end = true;
      // Any other end before the extension holds as it would have, had it
      // arrived first: the extension reopens no end of the user's.
      const bool holds = after_extension || (!extension.over_end && !reopenable(by));
      // Of several ends that hold, the earliest stays, so the result does not depend on which
      // arrived first.
      if (holds && (!s.ended_at || ended_at < *s.ended_at)) {
        s.ended_at = ended_at;
        s.ended_by = by;
      }
    }
    // An equal time counts as well: a new session starts with this change's own time, and its
    // first fields would otherwise be left out. An older change does not alter these fields.
    if (later || params.updated_at == s.updated_at) {
      if (params.budget_minutes) s.budget_minutes = params.budget_minutes;
      if (params.planned_cards) s.planned_cards = *params.planned_cards;
      // An empty queue means that the change did not name one; it does not empty the stored queue.
      if (!params.queue_ids.empty()) s.queue_ids = params.queue_ids;
      if (params.started_at) s.started_at = *params.started_at;
      if (params.started_local_date) s.started_local_date = *params.started_local_date;
      if (params.surface) s.surface = static_cast<types::ReviewSessionSurface>(*params.surface);
      if (params.utc_offset_minutes) s.utc_offset_minutes = *params.utc_offset_minutes;
    }
    if (s.ended_by == types::ReviewSessionEndedBy::Expired) s.expired = true;
    // Never older than the change: the sender's merge of this answer then
    // finds its own change in it and stops sending it.
    s.updated_at = std::max(s.updated_at, params.updated_at);
    s.last_activity_at = std::max(s.last_activity_at, params.updated_at);
  }

  void review_routes() {
    post(api, "/reviews", [this](const Request& req, Response& res, const auto&) {
      std::lock_guard lock(mutex);
      auto user = bearer_user(req);
      auto batch = read_body<ReviewBatch>(req);
      for (const auto& r : batch.reviews) {
        // The whole batch is checked before the first write, so a refused batch leaves nothing
        // half stored.
        if (r.rating < 1 || r.rating > 4) refuse(422, "invalid_body", "a review's rating is 1 to 4");
      }
      types::ReviewBatchResult result;
      std::set<support::Uuid> sessions;
      std::set<support::Uuid> touched;  // sessions that gained a review
      for (const auto& input : batch.reviews) {
        // The insert succeeds only the first time, which gives one reference per session even if
        // many reviews name it. Reviews that were sent before still name their session here, so a
        // resend gets the same references back.
        if (input.session_id && sessions.insert(*input.session_id).second) {
          result.sessions.push_back(types::ReviewSessionRef{std::nullopt, *input.session_id});
        }
        // Idempotent by id: a review sent again changes nothing.
        if (must(store->record(Feed::Reviews, user.id, input.id.to_string()), "failed to read the review")) continue;
        const Instant at = now();
        auto stamp = must(store->next_stamp(at), "failed to stamp the review");
        types::Review review;
        review.card_id = input.card_id;
        review.duration_ms = input.duration_ms;
        review.id = input.id;
        review.inserted_at = Instant::from_unix_micros(stamp);
        review.mode = input.mode;
        review.rating = static_cast<int32_t>(input.rating);
        review.reviewed_at = input.reviewed_at;
        review.session_id = input.session_id;
        review.updated_at = review.inserted_at;
        must(store->put_record(Feed::Reviews, user.id, review.id.to_string(), stamp, support::json::write(review)),
             "failed to store the review");
        // Only sessions with a new review are counted again. A batch that was sent before
        // therefore gives no session a new stamp, and the feed stays quiet.
        if (input.session_id) touched.insert(*input.session_id);
      }
      if (!touched.empty()) recount_sessions(user.id, touched, now());
      // Tells the device who holds each session now. The holder stays empty for a session that the
      // server does not know yet.
      for (auto& ref : result.sessions) {
        if (auto session = stored_session(user.id, ref.id)) ref.holder = session->holder;
      }
      answer(res, result);
    });

    get(api, "/reviews/session", [this](const Request& req, Response& res, const auto&) {
      std::lock_guard lock(mutex);
      auto user = bearer_user(req);
      types::OpenReviewSession out;
      // The newest stamp of a feed, or nothing when the store has none. A client can compare it
      // with what it has and skip feeds that did not move.
      auto head = [&](Feed feed) -> std::optional<Instant> {
        auto stamp = must(store->head(feed, user.id), "failed to read the feed head");
        if (!stamp) return std::nullopt;
        return Instant::from_unix_micros(*stamp);
      };
      out.feeds.cards = head(Feed::Cards);
      out.feeds.reviews = head(Feed::Reviews);
      out.feeds.review_sessions = head(Feed::ReviewSessions);
      // The open session of today, today being the date at the session's own UTC offset.
      const Instant at = now();
      auto rows = must(store->feed(Feed::ReviewSessions, user.id, std::nullopt, std::nullopt, INT64_MAX),
                       "failed to read the sessions");
      for (const auto& row : rows) {
        auto s = must(support::json::read<types::ReviewSession>(row.body), "failed to read a stored session");
        if (s.ended_at) continue;
        // At 23:30 UTC with an offset of 60 minutes the local date is already the next day, so a
        // session begun on the earlier date is passed over.
        if (support::utc_date(at + std::chrono::minutes(s.utc_offset_minutes)) != s.started_local_date) continue;
        // If several sessions are open today, the one with the latest activity is answered.
        if (!out.session || out.session->last_activity_at < s.last_activity_at) out.session = std::move(s);
      }
      answer(res, out);
    });

    put(api, R"(/reviews/sessions/([^/]+))", [this](const Request& req, Response& res, const auto&) {
      std::lock_guard lock(mutex);
      auto user = bearer_user(req);
      auto id = path_uuid(req, 1, "review session id");
      auto params = read_body<types::ReviewSessionUpdateParams>(req);
      const Instant at = now();
      auto existing = stored_session(user.id, id);
      types::ReviewSession s;
      if (existing) {
        s = *existing;
      } else {
        s.id = id;
        // The first change may leave out the start, so its own time stands in. The local date
        // follows from the start and the offset, which is why those two are set first.
        s.started_at = params.started_at.value_or(params.updated_at);
        s.utc_offset_minutes = params.utc_offset_minutes.value_or(0);
        s.started_local_date = params.started_local_date.value_or(
            support::utc_date(s.started_at + std::chrono::minutes(s.utc_offset_minutes)));
        s.surface = types::ReviewSessionSurface::Desktop;
        s.last_activity_at = s.started_at;
        // Equal to the change's time, so that merge_change takes the change's fields as current
        // and not as older ones.
        s.updated_at = params.updated_at;
        // Its reviews may have come first.
        count_reviews(s, std::move(session_reviews(user.id, {id})[id]));
      }
      // Read before the save, and passed on to it, because merge_change may alter it. Whether a
      // later session is open is also settled before the merge.
      auto extension = stored_extension(user.id, id);
      merge_change(s, params, at, later_open(user.id, s), extension);
      save_session(user.id, s, at, extension);
      answer(res, s);
    });

    post(api, R"(/reviews/sessions/([^/]+)/heartbeat)", [this](const Request& req, Response& res, const auto&) {
      std::lock_guard lock(mutex);
      auto user = bearer_user(req);
      auto id = path_uuid(req, 1, "review session id");
      auto params = read_body<types::ReviewSessionHeartbeatParams>(req);
      auto s = stored_session(user.id, id);
      if (!s) refuse(404, "not_found", "no such review session");
      // The time studied counts also from a device that has not yet heard
      // that the session was ended or taken: it was studying all the same.
      const bool holds = !s->ended_at && (!s->holder || *s->holder == params.holder);
      // Nothing to gain: a late heartbeat with no more active time is answered without a save, so
      // it causes no new stamp.
      if (!holds && params.active_ms <= s->active_ms) return answer(res, *s);
      const Instant at = now();
      if (holds) {
        s->holder = params.holder;
        s->holder_seen_at = at;
      }
      // For an ended session with 60000 ms stored, a heartbeat of 90000 raises the time to 90000
      // and leaves the end and the holder as they are.
      s->active_ms = std::max(s->active_ms, params.active_ms);
      save_session(user.id, *s, at);
      answer(res, *s);
    });

    get(api, "/reviews/parameters", [this](const Request& req, Response& res, const auto&) {
      std::lock_guard lock(mutex);
      auto user = bearer_user(req);
      types::FsrsParameters out;
      // A user without stored parameters gets an answer with that field left as it was made, not
      // an error.
      if (auto body = must(store->parameters(user.id), "failed to read the parameters")) {
        out.parameters = must(support::json::read<types::FsrsParametersParameters>(*body), "failed to read the parameters");
      }
      answer(res, out);
    });
  }

  // ---- settings, installs, feedback, events ---------------------------------

  types::UserSettings settings_of(const std::string& user_id) {
    types::UserSettings out;
    for (const auto& body : must(store->settings(user_id), "failed to read the settings")) {
      out.settings.push_back(must(support::json::read<types::UserSetting>(body), "failed to read a stored setting"));
    }
    return out;
  }

  void other_routes() {
    get(api, "/settings", [this](const Request& req, Response& res, const auto&) {
      std::lock_guard lock(mutex);
      answer(res, settings_of(bearer_user(req).id));
    });
    put(api, "/settings", [this](const Request& req, Response& res, const auto&) {
      std::lock_guard lock(mutex);
      auto user = bearer_user(req);
      auto params = read_body<types::UpdateUserSettingsParams>(req);
      // Each kind is settled on its own, so one request can change some settings and lose on
      // others. The answer lists the settings as they are afterwards, which shows the client where
      // it lost.
      for (const auto& setting : params.settings) {
        auto kind = std::string(support::json::enum_text(setting.kind));
        if (auto body = must(store->setting(user.id, kind), "failed to read the setting")) {
          auto stored = must(support::json::read<types::UserSetting>(*body), "failed to read a stored setting");
          // An equal time keeps the stored value, so sending the same change again writes nothing.
          if (stored.updated_at >= setting.updated_at) continue;  // the later change wins
        }
        must(store->put_setting(user.id, kind, support::json::write(setting)), "failed to store the setting");
      }
      answer(res, settings_of(user.id));
    });

    post(api, "/installs", [this](const Request& req, Response& res, const auto&) {
      std::lock_guard lock(mutex);
      // The user is not needed here. The call is made for its refusal: no token is accepted, but a
      // token that is not valid gives 401.
      optional_bearer_user(req);
      auto params = read_body<types::CreateInstallParams>(req);
      const Instant at = now();
      types::Install install;
      install.id = params.install.id;
      install.inserted_at = at;
      // A known install keeps the time of its first report; everything else is replaced by this
      // launch.
      if (auto body = must(store->install(install.id.to_string()), "failed to read the install")) {
        install.inserted_at = must(support::json::read<types::Install>(*body), "failed to read a stored install").inserted_at;
      }
      install.last_launch_at = at;
      // These casts, like those for the locale, need both enumerations in the same order.
      install.os = static_cast<types::InstallOs>(params.install.os);
      install.platform = static_cast<types::InstallPlatform>(params.install.platform);
      install.version = params.install.version;
      must(store->put_install(install.id.to_string(), support::json::write(install)), "failed to store the install");
      answer(res, install);
    });

    post(api, "/feedback", [this](const Request& req, Response& res, const auto&) {
      std::unique_lock lock(mutex);
      auto user = bearer_user(req);
      auto body = read_body<FeedbackBody>(req);
      // The lock is given up while the dictionary is read, so that other requests can use the
      // store meanwhile. It is taken again for the write below; a refusal in between leaves it
      // unlocked, which unique_lock handles.
      lock.unlock();
      auto dictionary = ready_dictionary();
      auto entry_json = must(dictionary->entry(body.feedback_report.entry_id), "failed to read the entry");
      if (!entry_json) refuse(422, "unknown_entry", "no dictionary entry has that id");
      auto entry = nlohmann::json::parse(*entry_json);
      entry.erase("deleted_at");
      types::FeedbackReport report;
      report.entry = must(support::json::from_value<types::DictionaryEntry>(entry), "failed to read the entry");
      report.id = fmt::format("fb_{}", random_token(9));
      report.issue = static_cast<types::FeedbackReportIssue>(body.feedback_report.issue);
      report.notes = body.feedback_report.notes;
      auto profile = profile_of(user);
      report.user = types::User{profile.id, profile.username};
      lock.lock();
      must(store->add_feedback(user.id, support::json::write(report)), "failed to store the report");
      answer(res, report, 201);
    });

    // Opens the body in layers: the outer record, Base64, decryption, then the batch. Each layer
    // that fails gives 422. A token is optional, and events without one are stored without a user.
    post(api, "/e", [this](const Request& req, Response& res, const auto&) {
      std::lock_guard lock(mutex);
      auto user = optional_bearer_user(req);
      auto sealed = read_body<SealedBody>(req);
      auto bytes = from_base64(sealed.d);
      if (!bytes) refuse(422, "invalid_payload", "d is not Base64");
      auto plain = cipher_utils::decrypt(*bytes);
      if (!plain) refuse(422, "invalid_payload", "the payload does not decrypt");
      std::string text(plain->begin(), plain->end());
      auto batch = support::json::read<IngestBatch>(text);
      if (!batch) refuse(422, "invalid_payload", batch.error().full());
      // The decrypted text is stored as it came, not written again from the record, so the events
      // route shows what the client sent.
      must(store->add_events(user ? std::optional(user->id) : std::nullopt, text), "failed to store the events");
      res.status = 204;
    });
  }

  // ---- dictionary -----------------------------------------------------------

  void serve_artifact(const Request& req, Response& res, const std::optional<Fault>& fault) {
    auto dictionary = ready_dictionary();
    // The tag, the size and the path used below all come from this one call.
    auto info = dictionary->artifact();
    std::optional<uint64_t> from;
    // If-Range: a range of another object is not what the client holds the start of.
    const bool same_object = !req.has_header("If-Range") || req.get_header_value("If-Range") == info.etag;
    if (req.has_header("Range") && same_object && !(fault && fault->ignore_range)) {
      auto range = req.get_header_value("Range");
      uint64_t start = 0;
      if (range.starts_with("bytes=") && range.find(',') == std::string::npos) {
        // Only a start is read: "bytes=1000-" gives 1000. A list of ranges, or a suffix such as
        // "bytes=-500", leaves from empty, and the whole artifact is sent with 200.
        auto digits = std::string_view(range).substr(6);
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), start);
        if (ec == std::errc() && ptr != digits.data() && *ptr == '-') from = start;
      }
    }
    // The ranges are answered here, against the file; the library must not cut the body again.
    const_cast<Request&>(req).ranges.clear();
    res.set_header("ETag", info.etag);
    res.set_header("Accept-Ranges", "bytes");
    uint64_t offset = 0;
    if (from) {
      // A client that already holds everything asks from exactly the size, and that too is past
      // the last byte. The 416 names the full size, so the client can tell.
      if (*from >= info.size) {
        answer_error(res, 416, "range_not_satisfiable", "the range starts past the artifact's end");
        res.set_header("Content-Range", fmt::format("bytes */{}", info.size));
        return;
      }
      offset = *from;
      res.status = 206;
      // The last position is inclusive: an artifact of 5000 bytes asked from 1000 gives "bytes
      // 1000-4999/5000" and a body of 4000 bytes.
      res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", offset, info.size - 1, info.size));
    } else {
      res.status = 200;
    }
    int fd = ::open(info.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) refuse(500, "server_error", "the artifact cannot be read");
    serve_bytes(
        res, info.size - offset, "application/octet-stream",
        [fd, offset](uint64_t at, char* out, size_t n) {
          // The position at counts from the start of this answer, so the range's offset is added.
          // One read may return less than asked, hence the loop; 0 or an error breaks the answer
          // off.
          size_t done = 0;
          while (done < n) {
            auto got = ::pread(fd, out + done, n - done, static_cast<off_t>(offset + at + done));
            if (got <= 0) return false;
            done += static_cast<size_t>(got);
          }
          return true;
        },
        fault, faults, [fd] { ::close(fd); });
  }

  void dictionary_routes() {
    get(api, "/dictionary/artifact", [this](const Request& req, Response& res, const auto& fault) {
      // An absent parameter compares unequal as well, so a client must name its schema version.
      if (param(req, "schema_version") != std::to_string(SCHEMA_VERSION)) {
        refuse(404, "schema_unsupported", "no artifact of that schema version");
      }
      // Called for its refusal: while the dictionary is being built the client gets 503 here and
      // is not sent to a server that could not serve it either.
      ready_dictionary();
      // Lets a client fetch the bytes from the API server directly; without it the redirect leads
      // to the storage server.
      if (param(req, "via") == "api") return serve_artifact(req, res, fault);
      res.set_redirect(fmt::format("{}{}", storage_address(), ARTIFACT_STORAGE_PATH), 302);
    });
    get(storage, std::string(ARTIFACT_STORAGE_PATH),
        [this](const Request& req, Response& res, const auto& fault) { serve_artifact(req, res, fault); });

    get(api, R"(/dictionary/([^/]+)/modifications)", [this](const Request& req, Response& res, const auto&) {
      if (param(req, "schema_version") != std::to_string(SCHEMA_VERSION)) {
        refuse(503, "schema_unsupported", "the feed serves schema version 6");
      }
      auto dictionary = ready_dictionary();
      auto since = instant_param(req, "since");
      auto since_id = param(req, "since_id");
      auto after = param(req, "after");
      // Values outside the range are pulled in, not refused: 5000 becomes 1000, 0 becomes 1, and
      // no value means 500. The metadata reports the limit that was used.
      int64_t limit = std::clamp<int64_t>(integer_param(req, "limit").value_or(500), 1, MAX_DICTIONARY_LIMIT);
      auto page = dictionary->page(req.matches[1].str(), since, since_id, after, limit);
      // A bad cursor is the client's error and gives 400; the other errors go through must and
      // become a 500.
      if (!page && page.error().find<BadCursor>()) refuse(400, "invalid_cursor", "after is not a cursor of this feed");
      auto read = must(std::move(page), "failed to read the dictionary feed");
      types::EncryptedModifiedDictionaryEntriesPage out;
      for (const auto& entry : read.entries) {
        // Each entry is sealed on its own and then encoded, so a client can open them one by one.
        auto sealed = must(cipher_utils::encrypt(std::span(reinterpret_cast<const uint8_t*>(entry.data()), entry.size())),
                           "failed to seal an entry");
        out.entries.push_back(base64(sealed));
      }
      auto info = dictionary->artifact();
      out.metadata.after = read.after;
      out.metadata.artifact = types::ModifiedDictionaryEntriesMetadataArtifact{info.id, info.updated_at};
      out.metadata.limit = static_cast<int32_t>(limit);
      out.metadata.remaining = read.remaining;
      answer(res, out);
    });
  }

  // ---- development routes ---------------------------------------------------

  // No release, or a program that is current: 204.
  void release_routes() {
    get(api, R"(/releases/desktop/([^/]+)/([^/]+)/([^/]+))", [this](const Request& req, Response& res, const auto&) {
      // Only the third segment, the program's version, decides. The manifest points to the bundle
      // route below on this same server. The release is set before the listeners start and not
      // changed afterwards, so it is read without a lock.
      auto manifest = release ? manifest_for(*release, req.matches[3].str(),
                                             fmt::format("http://{}:{}/releases/bundles/{}/meklo", options.host, api_port,
                                                         release->version))
                              : std::nullopt;
      if (!manifest) {
        res.status = 204;
        return;
      }
      res.set_content(*manifest, "application/json");
    });
    get(api, R"(/releases/bundles/([^/]+)/meklo)", [this](const Request& req, Response& res, const auto&) {
      if (!release || req.matches[1].str() != release->version) refuse(404, "not_found", "no such release");
      res.set_content(release->bundle, "application/octet-stream");
    });
  }

  void dev_routes() {
    get(api, "/_dev/status", [this](const Request&, Response& res, const auto&) {
      // Needs only the dictionary's lock, so it can answer while a request holds the store's.
      std::lock_guard lock(dictionary_mutex);
      res.set_content(nlohmann::json({{"dictionary", dictionary_status},
                                      {"phase", dictionary_status == "building" ? dictionary_phase : ""},
                                      {"storage", storage_address()}})
                          .dump(),
                      "application/json");
    });
    get(api, "/_dev/events", [this](const Request&, Response& res, const auto&) {
      std::lock_guard lock(mutex);
      auto events = nlohmann::json::array();
      for (const auto& body : must(store->events(), "failed to read the events")) events.push_back(nlohmann::json::parse(body));
      res.set_content(nlohmann::json({{"batches", events}}).dump(), "application/json");
    });
    get(api, "/_dev/sign-ins", [this](const Request&, Response& res, const auto&) {
      // The entries hold live tokens in plain text, and outside test mode none are collected.
      if (!options.test_mode) refuse(404, "not_found", "sign-ins are listed only in test mode");
      std::lock_guard lock(mutex);
      res.set_content(nlohmann::json({{"sign_ins", sign_ins}}).dump(), "application/json");
    });
    get(api, "/_dev/faults", [this](const Request&, Response& res, const auto&) {
      res.set_content(faults.list().dump(), "application/json");
    });
    post(api, "/_dev/faults", [this](const Request& req, Response& res, const auto&) {
      // With exceptions turned off, text that is not JSON gives a discarded value, which is
      // neither an array nor an object.
      auto body = nlohmann::json::parse(req.body, nullptr, false);
      auto list = body.is_array() ? body : nlohmann::json::array({body});
      std::vector<Fault> parsed;
      for (const auto& item : list) {
        auto fault = read_fault(item);
        if (!fault) refuse(422, "invalid_fault", fault.error().full());
        parsed.push_back(std::move(*fault));
      }
      // Added only after all of them were read, so one bad entry in a list leaves the faults as
      // they were.
      for (auto& f : parsed) faults.add(std::move(f));
      res.status = 204;
    });
    del(api, "/_dev/faults", [this](const Request&, Response& res, const auto&) {
      faults.clear();
      res.status = 204;
    });
    post(api, "/_dev/parameters", [this](const Request& req, Response& res, const auto&) {
      auto body = nlohmann::json::parse(req.body, nullptr, false);
      if (!body.is_object() || !body.contains("email") || !body["email"].is_string() || !body.contains("parameters")) {
        refuse(422, "invalid_body", "email and parameters are required");
      }
      auto params = support::json::from_value<types::FsrsParametersParameters>(body["parameters"]);
      if (!params) refuse(422, "invalid_body", params.error().full());
      std::lock_guard lock(mutex);
      // Makes the account if the address is new, so a test can set parameters before the first
      // sign-in.
      auto user = user_for_email(body["email"].get<std::string>());
      must(store->set_parameters(user.id, support::json::write(*params)), "failed to store the parameters");
      res.status = 204;
    });
    post(api, "/_dev/clock", [this](const Request& req, Response& res, const auto&) {
      auto body = nlohmann::json::parse(req.body, nullptr, false);
      // Pinning is looked at first; if a body carries both keys, advance_seconds is ignored.
      if (body.is_object() && body.contains("at_unix_micros") && body["at_unix_micros"].is_number_integer()) {
        pinned_micros = body["at_unix_micros"].get<int64_t>();
        res.status = 204;
        return;
      }
      if (!body.is_object() || !body.contains("advance_seconds") || !body["advance_seconds"].is_number_integer()) {
        refuse(422, "invalid_body", "advance_seconds or at_unix_micros is required");
      }
      // Advances add up: 60 sent twice moves the clock by 120 seconds. A negative number moves it
      // back.
      clock_offset_seconds += body["advance_seconds"].get<int64_t>();
      res.status = 204;
    });
    post(api, "/_dev/config", [this](const Request& req, Response& res, const auto&) {
      auto body = nlohmann::json::parse(req.body, nullptr, false);
      if (!body.is_object() || !body.contains("page_size") || !body["page_size"].is_number_integer() ||
          body["page_size"].get<int64_t>() < 1) {
        refuse(422, "invalid_body", "page_size is a positive integer");
      }
      page_size = body["page_size"].get<int64_t>();
      res.status = 204;
    });
    post(api, "/_dev/artifact/reseal", [this](const Request&, Response& res, const auto&) {
      // Until the dictionary is ready this refuses with 503, like the other dictionary routes.
      must(ready_dictionary()->reseal(), "failed to seal the artifact again");
      res.status = 204;
    });
  }

  // Used for both binding and the redirect address, so without a storage host of its own the
  // storage server shares the API's host and differs only by port.
  const std::string& storage_host() const { return options.storage_host.empty() ? options.host : options.storage_host; }
  std::string storage_address() const { return fmt::format("http://{}:{}", storage_host(), storage_port); }

  void configure(httplib::Server& http) {
    // Each of the two servers gets its own 32 threads. A request that waits in a fault, or an
    // answer sent in slow pieces, keeps one of them until it ends.
    http.new_task_queue = [] { return new httplib::ThreadPool(32); };
    // Head and body go out in separate writes; without this each answer waits out a delayed ACK.
    http.set_tcp_nodelay(true);
    // Method and path only: queries and bodies carry states, codes and verifiers.
    http.set_logger([](const Request& req, const Response& res) {
      LOG_INFO(LOG, "{} {} {}", req.method, req.path, res.status);
    });
    // The library calls this for error statuses. Answers made by refuse already have a body and
    // are left alone; in the main an unmatched path arrives here empty.
    http.set_error_handler([](const Request&, Response& res) {
      if (res.body.empty()) {
        res.set_content(error_body(default_code(res.status), "no such route"), "application/json");
      }
    });
  }
};

Server::Server(Options options) : state_(std::make_unique<State>(std::move(options))) {}

// stop only asks the listeners to end. They are joined here because their handlers use the state
// that is about to be freed.
Server::~Server() {
  stop();
  for (auto* t : {&state_->api_thread, &state_->storage_thread}) {
    if (t->joinable()) t->join();
  }
  if (!state_->build_thread.joinable()) return;
  bool building = false;
  {
    std::lock_guard lock(state_->dictionary_mutex);
    building = state_->dictionary_status == "building";
  }
  // With the status no longer "building" the thread is at its end, so this join is short.
  if (!building) {
    state_->build_thread.join();
    return;
  }
  // A build runs for up to a minute; the process ends without waiting for
  // it, and the state it works on stays alive until then.
  state_->build_thread.detach();
  (void)state_.release();
}

// The order matters: the store comes before the account, and every route and both ports before the
// listener threads. An early return on an error leaves a state that the destructor can still take
// down, build thread included.
Result<void> Server::start() {
  auto& s = *state_;
  s.store = TRY(Store::open(s.options.data));
  for (auto& f : s.options.faults) s.faults.add(f);
  if (s.options.release) s.release = TRY(load_release(*s.options.release, s.now()).context("the release"));
  if (s.options.user) {
    std::lock_guard lock(s.mutex);
    // This runs outside the wrapper, so a refusal thrown by must has to be caught here and
    // returned as an error.
    try {
      s.user_for_email(*s.options.user);
    } catch (const Refusal& r) {
      return support::Error(fmt::format("failed to make the account: {}", r.message));
    }
  }
  // Building first delays the start until the dictionary is ready or has failed. Otherwise the
  // server answers at once, and dictionary requests get 503 meanwhile.
  if (s.options.dictionary_first) {
    s.build_dictionary();
  } else {
    // Captures the state and not the Server, which may be gone before a detached build ends.
    s.build_thread = std::thread([&s] { s.build_dictionary(); });
  }
  s.configure(s.api);
  s.configure(s.storage);
  s.sign_in_routes();
  s.account_routes();
  s.card_routes();
  s.feed_route<types::CardsPage, types::Card>("/cards/modifications", Feed::Cards);
  s.feed_route<types::ReviewsPage, types::Review>("/reviews/modifications", Feed::Reviews);
  s.feed_route<types::ReviewSessionsPage, types::ReviewSession>("/reviews/sessions/modifications",
                                                                 Feed::ReviewSessions);
  s.review_routes();
  s.other_routes();
  s.dictionary_routes();
  s.release_routes();
  s.dev_routes();

  // Port 0 asks for any free port and returns the one chosen. Binding is kept apart from
  // listening, so a port in use is reported by start and not lost on a thread.
  auto bind = [&](httplib::Server& http, const std::string& host, int port) -> Result<int> {
    if (port == 0) {
      int chosen = http.bind_to_any_port(host);
      if (chosen < 0) return support::Error(fmt::format("failed to listen on {}", host));
      return chosen;
    }
    if (!http.bind_to_port(host, port)) {
      return support::Error(fmt::format("failed to listen on {}:{}", host, port));
    }
    return port;
  };
  // Both ports are written before the listener threads exist, which is why handlers can read them
  // without a lock.
  s.api_port = TRY(bind(s.api, s.options.host, s.options.port));
  s.storage_port = TRY(bind(s.storage, s.storage_host(), s.options.storage_port));
  s.api_thread = std::thread([&s] { s.api.listen_after_bind(); });
  s.storage_thread = std::thread([&s] { s.storage.listen_after_bind(); });
  return support::ok();
}

std::string Server::api_address() const { return fmt::format("http://{}:{}", state_->options.host, state_->api_port); }
std::string Server::storage_address() const { return state_->storage_address(); }

// Sleeps until stop is called. The flag is tested under the lock, so a call made after stop
// returns at once.
void Server::wait() {
  std::unique_lock lock(state_->stop_mutex);
  state_->stopped_cv.wait(lock, [&] { return state_->stopped; });
}

void Server::stop() {
  auto& s = *state_;
  {
    std::lock_guard lock(s.stop_mutex);
    // A second call returns here, so the destructor may call stop after the owner already did.
    if (s.stopped) return;
    s.stopped = true;
  }
  // Comes before the listeners, because handlers waiting in a fault occupy threads that the
  // listeners have to join before they can end.
  s.faults.stop();
  s.api.stop();
  s.storage.stop();
  s.stopped_cv.notify_all();
}

}  // namespace devserver::server
