/*
 * Checks how errors are worded and classified, using error chains built by hand, with no server or
 * client involved. Small helpers each make one kind of failure; the tests wrap these in further
 * layers and then ask whether the error is transient, unauthorized or a replaced artifact, and
 * which class it has. The layers matter because the answers have to hold however deep the deciding
 * error lies.
 */
#include "zintral/error.hpp"

#include <gtest/gtest.h>

#include "support/json.hpp"
#include "zintral/http.hpp"

namespace zintral::error {
namespace {

using namespace std::chrono_literals;

// The bearer flag records whether the refused request carried a token. It defaults to true, so a
// plain cendra(401) counts as unauthorized; pass false for a request sent without one. The default
// empty object yields no error code.
support::Error cendra(uint16_t status, nlohmann::json response = nlohmann::json::object(), bool bearer = true) {
  return support::Error::from(Error(CendraError{std::move(response), status, bearer}));
}
support::Error silent() { return support::Error::from(Error(Silent{30s})); }
support::Error http(HttpErrorKind kind, bool connect = false) {
  // Puts the typed HTTP error on top of a plain text cause, so classification has to go by the
  // type and not by the innermost message.
  return support::Error("libcurl detail").context_cause(HttpError(kind, connect, "error sending request for url (x)"));
}
support::Error json_failure() {
  return support::Error::from(support::json::ReadError("missing field `id`", support::json::Position{1, 2}));
}

TEST(ApiErrorTexts, AreTheClientsOwn) {
  EXPECT_EQ(cendra(503, nlohmann::json::parse(R"({"errors":[{"code":"down"}]})")).display(),
            R"(request failed with status 503 Service Unavailable {"errors":[{"code":"down"}]})");
  // A body that was not JSON is held as a JSON string, hence the quotes around it in the text.
  EXPECT_EQ(cendra(502, "non-json body: <html>").display(),
            R"(request failed with status 502 Bad Gateway "non-json body: <html>")");
  // A status without a registered reason gets a placeholder, and a null body is printed as null
  // instead of being dropped.
  EXPECT_EQ(cendra(599, nullptr).display(), "request failed with status 599 <unknown status code> null");
  EXPECT_EQ(silent().display(), "the host sent nothing for 30s");
  EXPECT_EQ(support::Error::from(RetryAfter(120)).display(), "rate limited, retry after 120s");
  EXPECT_EQ(support::Error::from(ArtifactReplaced()).display(), "the artifact was replaced while it downloaded");
  // The debug form leaves out the bearer flag.
  EXPECT_EQ(Error(CendraError{nlohmann::json::parse(R"({"a":1})"), 404}).debug(),
            R"(CendraError { response: {"a":1}, status: 404 })");
  EXPECT_EQ(Error(Silent{30s}).debug(), "Silent(30s)");
}

TEST(ApiErrorQuestions, FollowTheClassificationTable) {
  struct Case {
    const char* name;
    support::Error error;
    bool transient;
    bool unauthorized;
    // Holds kind, HTTP status and error code in that order; {} in a row means the part is absent.
    ErrorClass cls;
  };
  const auto with_code = nlohmann::json::parse(R"({"errors":[{"code":"x"}]})");
  // The two flags are transient, then unauthorized. Of the HTTP statuses, 429, 502, 503 and 504
  // are transient, while 500 and 408 are not. Kind and transience are worked out separately: a
  // decode error over a 503 is classed as Decode by its outer layer, yet is transient because of
  // the 503 beneath. A code counts only if it is a string in the first element of an errors list,
  // so {"detail":"d"} followed by {"code":"y"} gives none.
  Case cases[] = {
      {"429 under RetryAfter", cendra(429).context_cause(RetryAfter(30)), true, false, {FailureKind::Http, 429, {}}},
      {"429 alone", cendra(429), true, false, {FailureKind::Http, 429, {}}},
      {"500", cendra(500), false, false, {FailureKind::Http, 500, {}}},
      {"502", cendra(502), true, false, {FailureKind::Http, 502, {}}},
      {"503", cendra(503), true, false, {FailureKind::Http, 503, {}}},
      {"504", cendra(504), true, false, {FailureKind::Http, 504, {}}},
      {"408", cendra(408), false, false, {FailureKind::Http, 408, {}}},
      {"401 under two contexts", cendra(401).context("pull cards").context("sync"), false, true,
       {FailureKind::Http, 401, {}}},
      {"401 to a request without the token", cendra(401, nlohmann::json::object(), false), false, false,
       {FailureKind::Http, 401, {}}},
      {"403", cendra(403), false, false, {FailureKind::Http, 403, {}}},
      {"silent", silent(), true, false, {FailureKind::Transport, {}, {}}},
      {"refused connection", http(HttpErrorKind::Request, true), true, false, {FailureKind::Transport, {}, {}}},
      {"redirect", http(HttpErrorKind::Redirect), true, false, {FailureKind::Transport, {}, {}}},
      {"body", http(HttpErrorKind::Body), true, false, {FailureKind::Transport, {}, {}}},
      {"builder", http(HttpErrorKind::Builder), true, false, {FailureKind::Transport, {}, {}}},
      {"status refusal", http(HttpErrorKind::Status), false, false, {FailureKind::Transport, {}, {}}},
      {"decoding a success body",
       json_failure().context_cause(HttpError(HttpErrorKind::Decode, false, "error decoding response body")), false,
       false, {FailureKind::Decode, {}, {}}},
      {"JSON error", json_failure().context("read page"), false, false, {FailureKind::Decode, {}, {}}},
      {"decode over an HTTP status: the outermost decides",
       cendra(503).context_cause(HttpError(HttpErrorKind::Decode, false, "error decoding response body")), true, false,
       {FailureKind::Decode, {}, {}}},
      {"database failure", support::Error("no such table: cards").context("apply pulled card"), false, false,
       {FailureKind::Apply, {}, {}}},
      {"both routes failed", silent().context("ipv4 fallback also failed after: the host sent nothing for 30s"), true,
       false, {FailureKind::Transport, {}, {}}},
      {"code found", cendra(404, with_code), false, false, {FailureKind::Http, 404, "x"}},
      {"empty errors list", cendra(422, nlohmann::json::parse(R"({"errors":[]})")), false, false,
       {FailureKind::Http, 422, {}}},
      {"first element without code", cendra(422, nlohmann::json::parse(R"({"errors":[{"detail":"d"},{"code":"y"}]})")),
       false, false, {FailureKind::Http, 422, {}}},
      {"numeric code", cendra(422, nlohmann::json::parse(R"({"errors":[{"code":5}]})")), false, false,
       {FailureKind::Http, 422, {}}},
      {"errors not a list", cendra(422, nlohmann::json::parse(R"({"errors":{"code":"x"}})")), false, false,
       {FailureKind::Http, 422, {}}},
      {"non-JSON body", cendra(502, "non-json body: <html>"), true, false, {FailureKind::Http, 502, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_transient(c.error), c.transient);
    EXPECT_EQ(is_unauthorized(c.error), c.unauthorized);
    EXPECT_EQ(classify(c.error), c.cls);
    // No row contains a replaced artifact, so none may be reported, whatever else the chain holds.
    EXPECT_FALSE(artifact_replaced(c.error));
  }
}

TEST(ApiErrorQuestions, ArtifactReplacedIsFoundAtAnyDepth) {
  // Each call wraps what came before, so "provision" ends up outermost and is printed first, with
  // the original message last.
  auto e = support::Error("resume refused").context_cause(ArtifactReplaced()).context("download").context("provision");
  EXPECT_TRUE(artifact_replaced(e));
  // A replaced artifact has no kind of its own and falls under Apply, like a plain text failure.
  // Code that must react to it has to ask artifact_replaced.
  EXPECT_EQ(classify(e), (ErrorClass{FailureKind::Apply, {}, {}}));
  EXPECT_EQ(e.full(), "provision: download: the artifact was replaced while it downloaded: resume refused");
}

TEST(ApiErrorTexts, StatusAndSecondsForms) {
  EXPECT_EQ(status_text(200), "200 OK");
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  EXPECT_EQ(status_text(206), "206 Partial Content");
  EXPECT_EQ(status_text(203), "203 Non-Authoritative Information");
  EXPECT_EQ(seconds_text(30s), "30s");
  // Fractions are kept without trailing zeros, and longer spans stay in seconds: five minutes is
  // "300s".
  EXPECT_EQ(seconds_text(1500ms), "1.5s");
  EXPECT_EQ(seconds_text(5min), "300s");
}

}  // namespace
}  // namespace zintral::error
