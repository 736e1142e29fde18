/*
 * Carries a request to the server over one of two address routes and turns what comes back into
 * JSON, an error chain or a plain value. A send picks the preferred route, asks the breaker, tries
 * that route and perhaps the other, then reports the outcome to the breaker. The answer then goes
 * either to the success reader or through the error readers, which take the Response by value
 * because its body can be pulled only once. PREFER_IPV4 and the two clients are shared by the
 * whole process, while the breaker comes with the caller.
 */
#include "zintral/send.hpp"

#include <cstdlib>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "meklo/build_settings.hpp"
#include "support/runtime.hpp"
#include "support/utf8.hpp"
#include "zintral/error.hpp"
#include "zintral/host_breaker.hpp"
#include "zintral/test_hooks.hpp"

namespace zintral {

// Changed only after a fallback got an answer, so a send that fails on both routes leaves the
// preference as it was.
std::atomic<bool> PREFER_IPV4{false};

namespace {

// Counted in decoded characters, not bytes, so the cut never falls inside a multi-byte sequence.
constexpr size_t NON_JSON_KEPT = 200;
// Deeper error bodies are not read as JSON, so that neither parsing nor
// writing them back recurses without bound.
constexpr size_t ERROR_BODY_DEPTH = 128;

// The configured base, read once: the build's, or MEKLO_API_BASE in a
// development build.
const std::string& configured_base() {
  // The first call fixes the value for the life of the process; a later change of the variable has
  // no effect. A variable that is set but empty counts as unset.
  static const std::string base = [] {
    const char* env = meklo::build_settings::ADDRESS_OVERRIDES ? std::getenv("MEKLO_API_BASE") : nullptr;
    return std::string(env && *env ? std::string_view(env) : meklo::build_settings::API_BASE);
  }();
  return base;
}

bool visible_or_tab(std::string_view text) {
  for (unsigned char c : text) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Scans brackets without parsing, so it needs no recursion itself. With a limit of 2, "[[]]"
// passes and "[[[" is too deep at its third bracket. Brackets inside strings do not count, and a
// stray closing bracket cannot take the unsigned depth below zero.
bool nested_deeper_than(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      // The character after a backslash is skipped whatever it is, so an escaped quote does not
      // end the string.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) --depth;
  }
  return false;
}

// Takes the parameter's value in lower case, without its quotes: `Text/HTML; Charset="ISO-8859-1"
// ; x=y` is cut at the semicolon, loses the trailing space, then the quotes, and gives iso-8859-1.
// Trimming must come before the quote test, which looks at the last character.
std::optional<std::string> charset_of(std::string_view content_type) {
  std::string lowered;
  for (char c : content_type) lowered += static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  auto at = lowered.find("charset=");
  if (at == std::string::npos) return std::nullopt;
  auto value = std::string_view(lowered).substr(at + 8);
  value = value.substr(0, value.find(';'));
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return std::string(value);
}

}  // namespace

const Client& default_client() {
  static const Client client(false);
  return client;
}

const Client& ipv4_client() {
  static const Client client(true);
  return client;
}

const Client& client_for(bool ipv4) { return ipv4 ? ipv4_client() : default_client(); }

std::string api_url() {
  // Looked up on each call, so hooks installed after the configured base was read still take
  // effect.
  if (auto hooks = test_hooks::current(); hooks && hooks->api_base) return *hooks->api_base;
  return configured_base();
}

support::Result<Response> send_request(const Caller& caller, const RequestBuilder& build) {
  return send_within(caller, net_bounds().of(SILENCE_WINDOW), build);
}

namespace {

// Body failures arrive after send_within has already noted the answer, so they are charged
// separately, to the host that was sending the body.
void note_body_failure(const Response& response, const support::Error& error) {
  if (auto* breaker = response.breaker()) breaker->note_failure(url_host(response.final_url()), error);
}

// `failed_at`: on a failure, the URL where the last try failed.
support::Result<Response> send_both_routes(const Caller& caller, std::chrono::nanoseconds window,
                                           const RequestBuilder& build, const Request& first_request, bool first_ipv4,
                                           std::string& failed_at) {
  const bool other_ipv4 = !first_ipv4;
  auto first = answered(client_for(first_ipv4), first_request, window, caller, &failed_at);
  if (first) return first;
  // The other address route is tried for the host asked only: a host it
  // redirected to that failed is left to the caller's own way round it (the
  // artifact asked through the API), which costs no second window.
  if (url_authority(failed_at) != url_authority(first_request.url)) return first;
  // A connection that was never made cannot have delivered the request, so any method may be sent
  // again. After silence the host may already have acted on it, so only a plain GET is repeated.
  const bool retry =
      never_reached(first.error()) || (unheard(first.error()) && only_reads(build(client_for(other_ipv4))));
  if (!retry) return first;
  auto second = answered(client_for(other_ipv4), build(client_for(other_ipv4)), window, caller, &failed_at);
  if (second) {
    // Any answer counts as proof that the route works, even one with an error status.
    PREFER_IPV4.store(other_ipv4);
    return second;
  }
  // The second failure is the one returned, and failed_at now belongs to it; the first survives
  // only as text in the context.
  const auto& first_message = first.error().display();
  return std::move(second.error())
      .context(other_ipv4 ? fmt::format("ipv4 fallback also failed after: {}", first_message)
                          : fmt::format("default route also failed after: {}", first_message));
}

}  // namespace

support::Result<Response> send_within(const Caller& caller, std::chrono::nanoseconds window,
                                      const RequestBuilder& build) {
  // Loaded once, so the request built and the route it is sent on agree even if another thread
  // changes the preference meanwhile.
  const bool first_ipv4 = PREFER_IPV4.load();
  const Request first_request = build(client_for(first_ipv4));
  auto* breaker = caller.breaker;
  std::string failed_at;
  if (!breaker) return send_both_routes(caller, window, build, first_request, first_ipv4, failed_at);
  // A held host costs no wait, and this early return is not noted as a new failure against it.
  if (auto why = breaker->held(url_host(first_request.url))) {
    return support::Error::from(HttpError(HttpErrorKind::Request, false, "the request was held back"))
        .context_cause(HeldBack(fmt::format("not sent: {}", *why)));
  }
  // Each outcome is charged to the host that gave it: after a redirect, the
  // storage host's silence must not hold the API that redirected to it.
  auto outcome = send_both_routes(caller, window, build, first_request, first_ipv4, failed_at);
  if (outcome) {
    breaker->note_answer(url_host(outcome->final_url()), outcome->status(), outcome->headers());
  } else {
    breaker->note_failure(url_host(failed_at), outcome.error());
  }
  return outcome;
}

std::string detail::utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // The longest valid prefix of the sequence is replaced by one U+FFFD.
    auto prefix = support::utf8::sequence_prefix(s, i);
    if (prefix.complete) out.append(s.substr(i, prefix.length));
    else out += "\xef\xbf\xbd";
    // The loop advances by this length alone, so sequence_prefix must report at least one byte
    // even for an invalid one.
    i += prefix.length;
  }
  return out;
}

std::string detail::decode_text(std::string_view bytes, std::optional<std::string_view> content_type) {
  auto charset = content_type ? charset_of(*content_type) : std::nullopt;
  if (charset && (*charset == "iso-8859-1" || *charset == "latin1" || *charset == "us-ascii" ||
                  *charset == "ascii" || *charset == "windows-1252")) {
    std::string out;
    // The byte's value is used as the code point: 0xE9 becomes U+00E9, which takes two bytes in
    // UTF-8.
    for (unsigned char c : bytes) support::utf8::append(out, c);
    return out;
  }
  return utf8_lossy(bytes);
}

nlohmann::json detail::error_body_value(std::string_view text) {
  if (!nested_deeper_than(text, ERROR_BODY_DEPTH)) {
    // The last argument turns exceptions off: a text that does not parse, the empty one included,
    // comes back as a discarded value and falls through to the plain-text form.
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (!value.is_discarded()) return value;
  }
  // The first 200 scalar values, trimmed of Unicode white space.
  std::vector<std::pair<size_t, char32_t>> kept;
  size_t i = 0;
  while (i < text.size() && kept.size() < NON_JSON_KEPT) {
    size_t at = i;
    kept.emplace_back(at, support::utf8::decode(text, i));
  }
  const size_t end_byte = i;
  // Trimming happens after the cut, so 200 leading spaces leave an empty body. For "  oops " the
  // kept range shrinks to entries 2 to 6, which gives bytes 2 to 6, "oops".
  size_t first = 0, last = kept.size();
  while (first < last && is_unicode_space(kept[first].second)) ++first;
  while (last > first && is_unicode_space(kept[last - 1].second)) --last;
  std::string_view body;
  if (first < last) {
    size_t from = kept[first].first;
    // With nothing trimmed at the end there is no entry at `last` to take an offset from, so the
    // byte after the final kept character is used.
    size_t to = last < kept.size() ? kept[last].first : end_byte;
    body = text.substr(from, to - from);
  }
  return nlohmann::json(fmt::format("non-json body: {}", body));
}

nlohmann::json parse_json_error(Response response) {
  std::string text;
  auto body = response.read_within(net_bounds().of(SILENCE_WINDOW), ERROR_BODY_MAX);
  if (body) {
    // Silence is charged to the host and its message stands in for the body. Any other read
    // failure leaves the text empty, which gives "non-json body: ".
    text = detail::decode_text(*body, response.headers().get("content-type"));
  } else if (unheard(body.error())) {
    note_body_failure(response, body.error());
    text = body.error().display();
  }
  return detail::error_body_value(text);
}

support::Error cendra_error(Response response) {
  // Status and bearer flag are copied out before the Response is moved into the body reader.
  const auto status = response.status();
  const bool bearer = response.carried_bearer();
  return support::Error::from(
      error::Error(error::CendraError{parse_json_error(std::move(response)), status, bearer}));
}

support::Error error_response(Response response) {
  // Must be read before the move below, which gives the headers away.
  auto seconds = retry_after(response);
  auto err = cendra_error(std::move(response));
  if (seconds) return std::move(err).context_cause(error::RetryAfter(*seconds));
  return err;
}

std::optional<uint32_t> retry_after(const Response& response) {
  return retry_after(response.status(), response.headers());
}

// Accepts whole seconds with at most one leading plus sign: "+30" gives 30, while "-1", "1.5" and
// the date form of the header give none.
std::optional<uint32_t> retry_after(uint16_t status, const HeaderMap& headers) {
  if (status != 429) return std::nullopt;
  auto value = header_text(headers, "retry-after");
  if (!value) return std::nullopt;
  std::string_view v = *value;
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so n is at most 4294967295 before the next multiplication and the
    // 64-bit value cannot wrap. 4294967295 is accepted, 4294967296 is not.
    if (n > 0xffffffffULL) return std::nullopt;
  }
  return static_cast<uint32_t>(n);
}

std::optional<std::string> header_text(const HeaderMap& headers, std::string_view name) {
  auto value = headers.get(name);
  if (!value || !visible_or_tab(*value)) return std::nullopt;
  return std::string(*value);
}

bool only_reads(const Request& request) {
  return request.method == "GET" && boost::urls::parse_absolute_uri(request.url).has_value();
}

// Looks at the outermost layer only, so it has to be asked before another cause is laid over the
// error, as send_both_routes does.
bool never_reached(const support::Error& error) {
  const auto* h = dynamic_cast<const HttpError*>(error.layers().front().cause.get());
  return h && h->is_connect();
}

bool unheard(const support::Error& error) {
  const auto* e = dynamic_cast<const error::Error*>(error.layers().front().cause.get());
  return e && e->silent();
}

support::Result<std::string> read_success_body(Response& response) {
  auto body = response.read_all(net_bounds().of(SUCCESS_BODY_IDLE_BOUND), SUCCESS_BODY_MAX);
  if (!body) note_body_failure(response, body.error());
  return body;
}

// Works byte by byte, so "a b&é" in UTF-8 becomes "a+b%26%C3%A9".
std::string form_encode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // The loop variable is unsigned so that bytes from 0x80 up give an index from 0 to 15 here,
      // not a negative one.
      out += HEX[c >> 4];
      out += HEX[c & 0xf];
    }
  }
  return out;
}

std::string with_query(std::string url, QueryPairs pairs) {
  for (const auto& [key, value] : pairs) {
    // Searched again for each pair: the first adds the question mark that later ones find. "/x"
    // with a=1 and b=2 gives "/x?a=1&b=2", and a URL that already has a query is extended.
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += form_encode(key);
    url += '=';
    url += form_encode(value);
  }
  return url;
}

support::Result<std::string> resolve_on_api(std::string_view reference) {
  const std::string base_text = api_url();  // the parsed view points into it
  auto base = boost::urls::parse_absolute_uri(base_text);
  if (!base) return support::Error(fmt::format("the API base is no absolute URL: {}", base.error().message()));
  // A text that carries its own scheme fails here, before anything is resolved.
  auto ref = boost::urls::parse_relative_ref(reference);
  if (!ref) return support::Error(fmt::format("invalid path reference: {}", ref.error().message()));
  boost::urls::url out;
  if (auto r = boost::urls::resolve(*base, *ref, out); !r) {
    return support::Error(fmt::format("cannot resolve against the API base: {}", r.error().message()));
  }
  return std::string(out.buffer());
}

}  // namespace zintral
