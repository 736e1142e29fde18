/*
 * Downloads the dictionary artifact as a stream of chunks and keeps it going over failures.
 * artifact_within builds two URLs, the artifact's own and one through the API, and first_answer
 * picks the response to read, which may continue a part kept from before. BodyStream then hands
 * the chunks to the caller while ArtifactPace judges their speed, and it resumes with ranged
 * requests when the body breaks off. The choices sit in body_step, resume_route and first_step,
 * which do no I/O and work on small state structs. An ETag guards against joining bytes of two
 * different objects.
 */
#include "zintral/artifact.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>

#include "support/backoff.hpp"
#include "support/log.hpp"
#include "zintral/error.hpp"
#include "zintral/host_breaker.hpp"
#include "zintral/send.hpp"

namespace zintral {
namespace {

using support::Result;

constexpr const char* TARGET = "zintral::artifact";

// Digits only, an optional leading "+", no overflow.
std::optional<uint64_t> parse_u64(std::string_view text) {
  // The sign goes before the empty check, so a lone "+" is refused like an empty text.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so n never wraps. With n at 1844674407370955161, a digit 5 passes
    // and gives UINT64_MAX exactly, while a digit 6 lowers the limit to 1844674407370955160 and is
    // refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// A URI reference may be relative and so have no host, hence the authority check after a
// successful parse. The host comes back in its percent-encoded form.
std::optional<std::string> host_of(const std::string& url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return std::nullopt;
  return std::string(parsed->encoded_host());
}

// Searches the whole chain of causes, since context may have been wrapped around the one that
// matters. An HttpError of kind Status doesn't count: there the server did answer.
bool silent_or_unsent(const support::Error& error) {
  for (const auto& layer : error.layers()) {
    if (const auto* e = dynamic_cast<const error::Error*>(layer.cause.get()); e && e->silent()) return true;
    if (const auto* h = dynamic_cast<const HttpError*>(layer.cause.get()); h && h->kind() != HttpErrorKind::Status)
      return true;
  }
  return false;
}


// "bytes FIRST-LAST/TOTAL": FIRST, and TOTAL unless it is "*".
struct ContentRange {
  std::optional<uint64_t> first;
  std::optional<uint64_t> total;
};

ContentRange content_range_of(const Response& answer) {
  ContentRange out;
  const auto text = header_text(answer.headers(), "content-range");
  if (!text || !text->starts_with("bytes ")) return out;
  std::string_view rest = std::string_view(*text).substr(6);
  const auto dash = rest.find('-');
  if (dash != std::string_view::npos) out.first = parse_u64(rest.substr(0, dash));
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) out.total = parse_u64(rest.substr(slash + 1));
  return out;
}

// The answer is the rest of the object `etag` from `offset`.
bool continues(const Response& answer, std::string_view etag, uint64_t offset) {
  const auto tag = header_text(answer.headers(), "etag");
  // An absent first or ETag compares as unequal, so an answer lacking either is not taken as a
  // continuation. Nor is a 200, whose body starts at byte 0.
  return answer.status() == 206 && content_range_of(answer).first == offset && tag && *tag == etag;
}

std::string rate_text(uint64_t bytes, std::chrono::steady_clock::duration over) {
  const double seconds = std::chrono::duration<double>(over).count();
  return fmt::format("{:.1f} KiB/s", seconds > 0 ? static_cast<double>(bytes) / 1024.0 / seconds : 0.0);
}

// Without a breaker no host counts as held.
bool held_in_pass(const HostBreaker* breaker, const std::string& url) {
  return breaker && breaker->held(url_host(url));
}

}  // namespace

std::string to_string(const ArtifactResponse& r) {
  return fmt::format("{} bytes from {} (content-length {}, content-type {}, {} resumes)", r.bytes,
                     r.host ? *r.host : "an unknown host",
                     r.content_length ? std::to_string(*r.content_length) : "absent",
                     r.content_type ? *r.content_type : "absent", r.resumes);
}

namespace {

// The body time granted: the time the total takes at the floor rate, in whole seconds, plus one
// floor window. If the rate were 30000 bytes per second, 1000000 bytes would give 33 seconds and
// the window on top. An unknown total gets a fixed allowance.
std::chrono::seconds allowance_of(std::optional<uint64_t> total) {
  const auto& bounds = net_bounds();
  const auto in_seconds = [](std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::seconds>(d); };
  if (!total) return in_seconds(bounds.of(ARTIFACT_UNSIZED_ALLOWANCE));
  return std::chrono::seconds(*total / bounds.rate(ARTIFACT_FLOOR_RATE)) + in_seconds(bounds.of(ARTIFACT_FLOOR_WINDOW));
}

}  // namespace

// bytes is what is already held when the stream begins. It is the baseline for the window and the
// log, so a kept part doesn't count as speed.
ArtifactPace::ArtifactPace(uint64_t bytes, std::optional<uint64_t> total, TimePoint now)
    : total_(total),
      allowance_(allowance_of(total)),
      window_bytes_(bytes),
      logged_from_(now),
      logged_bytes_(bytes) {
  stream_from_ = last_chunk_ = window_from_ = now;
}

void ArtifactPace::restart(uint64_t bytes, TimePoint now) {
  // Banks only the time up to the last chunk, so pauses and requests between streams cost no
  // allowance. A stream begun at 0 s, last heard at 10 s and restarted at 25 s adds 10 s. This
  // must run before the next line overwrites both times.
  spent_before_ += last_chunk_ - stream_from_;
  stream_from_ = last_chunk_ = window_from_ = now;
  window_bytes_ = bytes;
  in_grace_ = true;
}

// Runs after a chunk has arrived, with the running byte count. It can't notice a stream that has
// gone silent; the window given to next_chunk does that.
Result<void> ArtifactPace::check(uint64_t bytes, TimePoint now) {
  const auto& bounds = net_bounds();
  const uint64_t floor_rate = bounds.rate(ARTIFACT_FLOOR_RATE);
  last_chunk_ = now;
  const auto total_text = [&] { return total_ ? std::to_string(*total_) : std::string("unknown"); };
  if (now - logged_from_ >= ARTIFACT_PROGRESS_EVERY) {
    LOG_INFO(TARGET, "dictionary artifact: {} of {} bytes received, {} over the last {}", bytes, total_text(),
             rate_text(bytes - logged_bytes_, now - logged_from_), error::seconds_text(now - logged_from_));
    logged_from_ = now;
    logged_bytes_ = bytes;
  }
  // Both failures carry an HttpError marked Slow, so they look like other body errors to code that
  // searches the chain.
  const auto slow = [](std::string text) {
    return support::Error(std::move(text))
        .context_cause(HttpError(HttpErrorKind::Body, false, "error reading a body from connection", HostFault::Slow));
  };
  const auto spent = spent_before_ + (now - stream_from_);
  // Tested before the window rate, so a body that breaks both limits is reported as past its
  // allowance. The flag is how run tells the two errors apart.
  if (spent > allowance_) {
    past_allowance_ = true;
    const auto given = total_ ? fmt::format("{} bytes take at {} KiB/s", *total_, floor_rate / 1024)
                              : std::string("a body of unannounced length is given");
    return slow(fmt::format("the artifact took {} of body time, past the {} that {}, after {} bytes",
                            error::seconds_text(spent), error::seconds_text(allowance_), given, bytes));
  }
  const auto over = now - window_from_;
  // Too little time has passed to judge. The first stretch of a stream is measured against the
  // grace period, the later ones against the window.
  if (over < bounds.of(in_grace_ ? std::chrono::nanoseconds(ARTIFACT_FLOOR_GRACE)
                                 : std::chrono::nanoseconds(ARTIFACT_FLOOR_WINDOW))) {
    return support::ok();
  }
  const uint64_t got = bytes - window_bytes_;
  // The floor scales with the time really passed, as a chunk may come well after the window's end.
  // At 10000 bytes per second, a 40 second stretch would need 400000 bytes.
  const double floor = static_cast<double>(floor_rate) * std::chrono::duration<double>(over).count();
  if (!in_grace_ && static_cast<double>(got) < floor) {
    return slow(fmt::format("the artifact came at {} over the last {}, below {} KiB/s, after {} of {} bytes",
                            rate_text(got, over), error::seconds_text(over), floor_rate / 1024, bytes,
                            total_text()));
  }
  // Windows follow one another and don't slide: the next begins at this chunk with its own byte
  // baseline. The stretch that ends the grace is never judged by rate.
  in_grace_ = false;
  window_from_ = now;
  window_bytes_ = bytes;
  return support::ok();
}

// Maps what happened to the body to whether its host is blamed and what to do next. It has no side
// effects; run carries the action out.
BodyAction body_step(const BodyState& state, BodyEvent event) {
  switch (event) {
    case BodyEvent::PastAllowance:
      // The body was still arriving: no host is to blame, and the next pass
      // continues from the kept bytes.
      return {false, BodyNext::Stop};
    case BodyEvent::BelowFloor:
      // A slow storage host leaves the rest to the API, as a stalled one does.
      if (!state.via_api && state.from_storage && state.has_etag) return {true, BodyNext::ResumeThroughApi};
      // Without an ETag the rest can't be matched to the bytes already held, and once through the
      // API there is no other route, so a slow body ends here.
      return {true, BodyNext::Stop};
    case BodyEvent::Cut:
    case BodyEvent::Silence:
      // A stalled body holds its host for the pass; a dropped connection is
      // what the resumes are for.
      return {event == BodyEvent::Silence, state.has_etag ? BodyNext::Resume : BodyNext::Stop};
  }
  return {};
}

BodyNext resume_route(const BodyState& state, bool host_held_in_pass) {
  // The count covers failed attempts and a continued part too, so it bounds the ranged requests of
  // the whole download.
  if (state.resumes >= ARTIFACT_MAX_RANGED_REQUESTS) return BodyNext::Stop;
  return !state.via_api && host_held_in_pass ? BodyNext::ResumeThroughApi : BodyNext::Resume;
}

// Decides what to do with an answer before any body is read. The storage host gets the first try
// and the API the second; the status is weighed only when neither a failure nor that switch has
// settled the matter.
FirstNext first_step(const FirstState& state, const FirstSeen& seen) {
  switch (seen.outcome) {
    case FirstOutcome::Unsent:
      return state.via_api ? FirstNext::Fail : FirstNext::AskApi;
    case FirstOutcome::Failed:
      return FirstNext::Fail;
    case FirstOutcome::StorageRefused:
      // Once through the API, a refusal leaves the switch and is judged by its status below.
      // storage_failed reports such a refusal this way too, because the final URL differs from the
      // artifact's.
      if (!state.via_api) return FirstNext::AskApi;
      break;
    case FirstOutcome::Answered:
      break;
  }
  if (state.has_part && !seen.continues_part && (seen.status == 206 || seen.status == 416)) {
    // A range of another object, or past the current one's end: the kept
    // bytes are of no use, and the body is asked for from its start.
    return FirstNext::AskWhole;
  }
  if (!is_success(seen.status)) return FirstNext::Refuse;
  // A 200 to a request with a kept part lands on Start: the server sent the whole object, and the
  // old bytes are not continued.
  return seen.continues_part ? FirstNext::ContinuePart : FirstNext::Start;
}

Request artifact_request(const Client&, const std::string& url) { return Request{"GET", url, {}, std::nullopt}; }

Request dictionary_request(const Client&, std::string url) {
  return Request{"GET", std::move(url), {}, std::nullopt};
}

// Tells whether asking through the API is worthwhile. A failed request counts only if it was
// silent or got no status; other errors are left to the caller.
bool storage_failed(const Result<Response>& outcome, const std::string& artifact_url) {
  if (!outcome) return silent_or_unsent(outcome.error());
  if (is_success(outcome->status())) return false;
  // A refusal from the artifact URL itself is the API's own answer.
  return outcome->final_url() != artifact_url;
}

// Accepts a resumed answer only if it is a 206 for the same ETag beginning exactly at offset;
// anything else would corrupt the bytes already delivered.
Result<Response> same_object_from(Response answer, std::string_view expected_etag, uint64_t offset) {
  const auto status = answer.status();
  const auto content_range = header_text(answer.headers(), "content-range");
  const auto etag = header_text(answer.headers(), "etag");
  if (continues(answer, expected_etag, offset)) return answer;

  // Only a different ETag, a 404 or a 410 shows that the object is gone. A 200 with the expected
  // ETag is refused as well, but without the ArtifactReplaced cause.
  const bool replaced = (etag && *etag != expected_etag) || status == 404 || status == 410;
  auto refusal = support::Error(fmt::format(
      "the artifact's resume at byte {} answered {} with content-range {} and etag {} where it asked for {}; "
      "not splicing another body onto it",
      offset, error::status_text(status), content_range ? *content_range : "absent", etag ? *etag : "absent",
      expected_etag));
  if (replaced) return std::move(refusal).context_cause(error::ArtifactReplaced());
  return refusal;
}

Result<ArtifactResponse> get_dictionary_artifact(int32_t schema_version, const ArtifactTime& time,
                                                 const ChunkHandler& on_chunk, const std::optional<ArtifactPart>& kept,
                                                 const StartHandler& on_start) {
  return artifact_within(schema_version, net_bounds().of(SILENCE_WINDOW), time, on_chunk, kept, on_start);
}

namespace {

struct ArtifactUrls {
  std::string artifact;
  // The same through the API, for when the storage host fails.
  std::string fallback;
};

// With a kept part: its rest if the object is still the same, else (by
// If-Range) the whole of the current one.
RequestBuilder whole_or_rest(const std::string& url, const std::optional<ArtifactPart>& kept) {
  return [url, kept](const Client& c) {
    auto r = artifact_request(c, url);
    if (kept) {
      // The kept byte count is also the first missing offset: 1000 bytes held are bytes 0 to 999,
      // so the request says "bytes=1000-", open to the end.
      r.headers.push_back(Header{"Range", fmt::format("bytes={}-", kept->bytes), false});
      r.headers.push_back(Header{"If-Range", kept->etag, false});
    }
    return r;
  };
}

FirstSeen seen_of(const Result<Response>& outcome, const std::string& artifact_url,
                  const std::optional<ArtifactPart>& part) {
  if (!outcome) return {silent_or_unsent(outcome.error()) ? FirstOutcome::Unsent : FirstOutcome::Failed};
  // A refusal by the storage host keeps its status, because first_step still needs it when the API
  // has already been asked. If the part knows its total, the answer must announce the same one to
  // continue it.
  FirstSeen seen{storage_failed(outcome, artifact_url) ? FirstOutcome::StorageRefused : FirstOutcome::Answered,
                 outcome->status()};
  // A part kept without a total takes the one its rest announces.
  seen.continues_part = part && continues(*outcome, part->etag, part->bytes) &&
                        (!part->total || content_range_of(*outcome).total == part->total);
  return seen;
}

// The first answer taken, and the kept part it continues, if any.
struct FirstAnswer {
  Response answer;
  bool via_api = false;
  std::optional<ArtifactPart> continued;
};

// The loop ends because AskApi needs via_api unset and AskWhole drops the part for good. The
// longest path makes four send_within calls: storage and API with the part, then both again
// without it.
Result<FirstAnswer> first_answer(const Caller& caller, std::chrono::nanoseconds window, const ArtifactUrls& urls,
                                 std::optional<ArtifactPart> part) {
  FirstState state{false, part.has_value()};
  // The storage host's failure, its whole chain, once the API is asked instead.
  std::optional<std::string> storage_failure;
  for (;;) {
    auto outcome = send_within(caller, window, whole_or_rest(state.via_api ? urls.fallback : urls.artifact, part));
    const auto seen = seen_of(outcome, urls.artifact, part);
    switch (first_step(state, seen)) {
      case FirstNext::AskApi: {
        // outcome is moved from here, which is why seen was computed beforehand.
        auto failure = outcome ? cendra_error(std::move(*outcome)) : std::move(outcome.error());
        storage_failure =
            std::move(failure).context("the storage host did not answer the artifact; asked through the API").full();
        state.via_api = true;
        continue;
      }
      case FirstNext::AskWhole:
        part.reset();
        // Starting over clears via_api as well, so the storage host is tried again for the whole
        // body, and its earlier failure no longer belongs in an error.
        state = FirstState{};
        storage_failure.reset();
        continue;
      case FirstNext::Fail:
        // first_step answers Fail only for outcomes that hold an error, so error() is valid here.
        // The storage host's failure is added so that the report shows both routes.
        if (storage_failure) return std::move(outcome.error()).context(*storage_failure);
        return std::move(outcome.error());
      case FirstNext::Refuse: {
        auto refused = cendra_error(std::move(*outcome));
        if (storage_failure) return std::move(refused).context(*storage_failure);
        return refused;
      }
      case FirstNext::Start:
        return FirstAnswer{std::move(*outcome), state.via_api, std::nullopt};
      case FirstNext::ContinuePart:
        return FirstAnswer{std::move(*outcome), state.via_api, std::move(part)};
    }
  }
}

// The body from the first accepted answer to its end, through the resumes
// that a drop, a silence or a slow storage host call for.
class BodyStream {
 public:
  // The initializers depend on their order: first and out are read before being moved, and pace_
  // reads out_, so out_ must stay declared ahead of it. Resumes go to the final URL, straight to
  // the host that served the body and not through the redirect again.
  BodyStream(std::chrono::nanoseconds window, const ArtifactTime& time, const ArtifactUrls& urls, Response first,
             ArtifactResponse out, std::optional<std::string> etag)
      : window_(window),
        time_(time),
        fallback_url_(urls.fallback),
        resume_url_(first.final_url()),
        from_storage_(!out.via_api && first.final_url() != urls.artifact),
        etag_(std::move(etag)),
        out_(std::move(out)),
        pace_(out_.bytes, out_.content_length, time_.clock.steady_now()) {
    stream_.emplace(std::move(first));
  }

  // Reads until the body ends or can't go on. The handler may already have taken bytes when an
  // error is returned, since chunks are passed on as they arrive.
  Result<ArtifactResponse> run(const ChunkHandler& on_chunk) {
    for (;;) {
      auto chunk = stream_->next_chunk(window_);
      if (chunk && !*chunk) return out_;  // the end of the body
      std::optional<support::Error> drop;
      // Silence is the default for a failed read; only an HttpError marked Reset turns it into
      // Cut, which doesn't blame the host.
      BodyEvent event = BodyEvent::Silence;
      if (chunk) {
        pauses_.reset();
        // Counted before the handler runs, so the handler sees a total that includes its chunk. An
        // error from it ends the download without a resume.
        out_.bytes += (*chunk)->size();
        TRY(on_chunk(**chunk, out_.bytes, out_.content_length));
        auto paced = pace_.check(out_.bytes, time_.clock.steady_now());
        if (paced) continue;
        event = pace_.past_allowance() ? BodyEvent::PastAllowance : BodyEvent::BelowFloor;
        drop = std::move(paced).error();
      } else {
        drop = std::move(chunk.error());
        const auto* http = drop->find<HttpError>();
        if (http && http->host_fault() == HostFault::Reset) event = BodyEvent::Cut;
      }
      const auto action = body_step(state(), event);
      if (action.next == BodyNext::ResumeThroughApi) LOG_WARN(TARGET, "{}; asking the API for the rest", drop->full());
      // Noted while resume_url_ still names the host that failed, so before to_api. resume then
      // asks the breaker about that host and can switch to the API if it is now held.
      if (time_.breaker && action.blame_host) time_.breaker->note_failure(url_host(resume_url_), *drop);
      if (action.next == BodyNext::Stop) {
        // With an ETag these two events lead to a resume, so stopping on them means there was
        // none, as the message says.
        if (event == BodyEvent::Cut || event == BodyEvent::Silence) {
          return std::move(*drop).context("the artifact carries no ETag to resume against");
        }
        return std::move(*drop);
      }
      if (action.next == BodyNext::ResumeThroughApi) to_api();
      // Lets go of the broken response before another request is made.
      stream_.reset();
      TRY(resume(std::move(*drop)));
    }
  }

 private:
  [[nodiscard]] BodyState state() const { return {out_.via_api, from_storage_, etag_.has_value(), out_.resumes}; }

  // The rest of the body from where it dropped: from its own host, or from
  // the API once that host is held for the pass (it stalled) or trickled.
  Result<void> resume(support::Error last_drop) {
    // Repeats until an answer can be joined on, the count runs out or the request is held back. No
    // bytes are added meanwhile, so each try asks from the same offset.
    for (;;) {
      const auto route = resume_route(state(), held_in_pass(time_.breaker, resume_url_));
      if (route == BodyNext::Stop) {
        return std::move(last_drop).context(
            fmt::format("the artifact stream dropped at byte {} after {} resumes", out_.bytes, out_.resumes));
      }
      if (route == BodyNext::ResumeThroughApi) to_api();
      pauses_.wait(time_.sleeper, {});
      // Counted before sending, so a request that fails uses up a try.
      ++out_.resumes;
      const std::string range = fmt::format("bytes={}-", out_.bytes);
      auto answer = send_within(caller(), window_, [&](const Client& c) {
        auto r = artifact_request(c, resume_url_);
        // No If-Range here: a changed object should show up as a refusal in same_object_from, not
        // as a whole new body after bytes already handed out.
        r.headers.push_back(Header{"Range", range, false});
        return r;
      });
      if (!answer) {
        if (held_back(answer.error())) {
          return std::move(answer.error())
              .context(fmt::format("the artifact stream dropped at byte {} ({}); not resumed in this pass",
                                   out_.bytes, last_drop.full()));
        }
        // The newest failure replaces the older one and is what the final error reports.
        last_drop = std::move(answer.error());
        continue;
      }
      // A mismatched answer ends the download at once, with no further try. The ETag is present,
      // since body_step chooses a resume only with one.
      stream_.emplace(TRY(same_object_from(std::move(*answer), *etag_, out_.bytes)));
      // The new stream gets its own grace period, while body time spent earlier still counts.
      pace_.restart(out_.bytes, time_.clock.steady_now());
      return support::ok();
    }
  }

  [[nodiscard]] Caller caller() const { return {.breaker = time_.breaker, .clock = &time_.clock}; }

  // One way: nothing here sets via_api back, so later resumes stay on the API.
  void to_api() {
    resume_url_ = fallback_url_;
    out_.via_api = true;
  }

  std::chrono::nanoseconds window_;
  ArtifactTime time_;
  std::string fallback_url_;
  std::string resume_url_;
  // The body comes from where the API redirected the request.
  bool from_storage_;
  std::optional<std::string> etag_;
  ArtifactResponse out_;
  ArtifactPace pace_;
  std::optional<Response> stream_;
  // Before each ranged request: 1, 2, 4, 8, then 16 seconds, from the first
  // again once a chunk arrives.
  support::Backoff pauses_ = support::Backoff::exponential(std::chrono::seconds(1), std::chrono::seconds(16));
};

}  // namespace

Result<ArtifactResponse> artifact_within(int32_t schema_version, std::chrono::nanoseconds window,
                                         const ArtifactTime& time, const ChunkHandler& on_chunk, const std::optional<ArtifactPart>& kept,
                                         const StartHandler& on_start) {
  auto resolved = TRY(resolve_on_api("dictionary/artifact"));
  const std::vector<std::pair<std::string, std::string>> version{{"schema_version", std::to_string(schema_version)}};
  const std::vector<std::pair<std::string, std::string>> via{{"via", "api"}};
  ArtifactUrls urls;
  urls.artifact = with_query(std::move(resolved), version);
  // The fallback is the same URL with via=api added, so both ask for the same schema version.
  urls.fallback = with_query(urls.artifact, via);
  auto first = TRY(first_answer({.breaker = time.breaker, .clock = &time.clock}, window, urls, kept));
  Response& accepted = first.answer;
  ArtifactResponse out;
  const auto etag = header_text(accepted.headers(), "etag");
  if (first.continued) {
    // Takes the size of the whole object, because the content-length of a 206 covers only the
    // rest: with 400 of 1000 bytes kept it says 600, while content-range gives 1000.
    out.content_length = first.continued->total ? first.continued->total : content_range_of(accepted).total;
    out.bytes = first.continued->bytes;
    // Continuing a kept part was itself a ranged request, so it counts toward the limit.
    ++out.resumes;
  } else if (auto length = header_text(accepted.headers(), "content-length")) {
    out.content_length = parse_u64(*length);
  }
  out.host = host_of(accepted.final_url());
  out.content_type = header_text(accepted.headers(), "content-type");
  out.ipv4_route = accepted.ipv4_route();
  out.via_api = first.via_api;
  // Tells the caller, before the first chunk, at which byte the data starts: 0, or the size of the
  // continued part. An error here stops the download before the body is read.
  if (on_start) TRY(on_start(ArtifactStart{out.bytes, etag, out.content_length}));
  // The response and out are moved from here, so whatever is needed from them must be read above.
  BodyStream body(window, time, urls, std::move(accepted), std::move(out), etag);
  return body.run(on_chunk);
}

}  // namespace zintral
