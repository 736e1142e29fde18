// The dictionary artifact as a resumable stream: the request on the API,
// one retry through the API when the storage host fails (before the body, or
// once it stalled in the body), and ranged resumes that refuse to splice a
// body that is not the same object at the same offset.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "support/clock.hpp"
#include "support/error.hpp"
#include "support/runtime.hpp"
#include "zintral/http.hpp"

namespace zintral {

inline constexpr uint32_t ARTIFACT_MAX_RANGED_REQUESTS = 20;
// The bound keeps a hopeless body from running for ever, not a slow one from
// finishing: after each stream's first minute every window of three minutes
// must average this many bytes a second, and the whole body gets the time
// its announced size takes at that rate (plus one window). A body past
// either ends the download (what came is kept by the caller).
inline constexpr uint64_t ARTIFACT_FLOOR_RATE = 4 * 1024;
inline constexpr std::chrono::minutes ARTIFACT_FLOOR_GRACE{1};
inline constexpr std::chrono::minutes ARTIFACT_FLOOR_WINDOW{3};
// A body sent without a length has no size to derive its time from; it gets
// a fixed one that the whole dictionary fits in at the floor, and past it
// the next pass continues from the kept bytes.
inline constexpr std::chrono::hours ARTIFACT_UNSIZED_ALLOWANCE{12};
// How often a running download logs its progress.
inline constexpr std::chrono::seconds ARTIFACT_PROGRESS_EVERY{30};

// The body's pace on the network's clock, judged on the body's own time:
// each stream (the first, and each resume) starts a window with its grace,
// and the waits between streams (for a silence verdict, a pause, a ranged
// request's answer) count neither for the floor nor for the allowance.
class ArtifactPace {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  ArtifactPace(uint64_t bytes, std::optional<uint64_t> total, TimePoint now);

  // A stream starts at `bytes`.
  void restart(uint64_t bytes, TimePoint now);
  // After each chunk: the progress line every ARTIFACT_PROGRESS_EVERY, and
  // the error (a slow body's) when the body fell below the floor or ran past
  // its allowance.
  support::Result<void> check(uint64_t bytes, TimePoint now);

  // The body time the announced size is given, or a body without one.
  [[nodiscard]] std::chrono::seconds allowance() const { return allowance_; }
  // The last error was the allowance's, not the floor's: the body was
  // arriving, and no other host can bring it within the time already spent.
  [[nodiscard]] bool past_allowance() const { return past_allowance_; }

 private:
  std::optional<uint64_t> total_;
  std::chrono::seconds allowance_;
  // Body time of the streams before this one.
  std::chrono::steady_clock::duration spent_before_{};
  TimePoint stream_from_;
  TimePoint last_chunk_;
  bool in_grace_ = true;
  bool past_allowance_ = false;
  TimePoint window_from_;
  uint64_t window_bytes_;
  TimePoint logged_from_;
  uint64_t logged_bytes_;
};

// The body's course between its first answer and its end, as a plain
// state and a pure step: what happened to the body (an event) gives what
// the download does next.
enum class BodyEvent {
  Cut,            // the connection was reset
  Silence,        // the body went silent, or failed otherwise
  BelowFloor,     // a chunk came, and the body fell below the floor
  PastAllowance,  // a chunk came past the body's whole allowance
};
struct BodyState {
  bool via_api = false;       // the body, or its rest, comes through the API
  bool from_storage = false;  // the body comes from where the API redirected it
  bool has_etag = false;      // a validator to resume against
  uint32_t resumes = 0;       // ranged requests sent so far
  bool operator==(const BodyState&) const = default;
};
enum class BodyNext { Resume, ResumeThroughApi, Stop };
struct BodyAction {
  bool blame_host = false;  // the host is noted with the pass's breaker
  BodyNext next = BodyNext::Stop;
  bool operator==(const BodyAction&) const = default;
};
BodyAction body_step(const BodyState& state, BodyEvent event);
// Before each ranged request: where it goes, or Stop once they are spent.
BodyNext resume_route(const BodyState& state, bool host_held_in_pass);

// The choice of the first answer, as a plain state and a pure step: the
// storage host first, the API once the storage host did not deliver, and
// the whole body again once a kept part's range is of no use.
struct FirstState {
  bool via_api = false;   // this request went through the API
  bool has_part = false;  // it asked for a kept part's rest
  bool operator==(const FirstState&) const = default;
};
enum class FirstOutcome {
  Unsent,          // no answer: unsent, or silent
  Failed,          // no answer, for another reason
  StorageRefused,  // refused by where the API redirected it
  Answered,        // an answer of the artifact URL itself, or a success
};
struct FirstSeen {
  FirstOutcome outcome = FirstOutcome::Failed;
  uint16_t status = 0;
  // A 206 of the kept part's object at its end, with its total.
  bool continues_part = false;
  bool operator==(const FirstSeen&) const = default;
};
enum class FirstNext {
  AskApi,          // the same request through the API
  AskWhole,        // the whole body, from the storage host again
  Fail,            // the transfer's error ends the download
  Refuse,          // the answer's refusal ends the download
  Start,           // the body from its first byte
  ContinuePart,    // the body from the kept part's end
};
FirstNext first_step(const FirstState& state, const FirstSeen& seen);

struct ArtifactResponse {
  // Declared by the first accepted answer; resumes never change it.
  std::optional<uint64_t> content_length;
  // Host of the first accepted answer's final URL.
  std::optional<std::string> host;
  std::optional<std::string> content_type;
  // Body bytes handed to the handler over all pieces, a kept part's
  // included: the position reached in the whole body.
  uint64_t bytes = 0;
  // Ranged requests sent, answered or not; a continued kept part counts.
  uint32_t resumes = 0;
  bool ipv4_route = false;
  // The body, or its rest after the storage host stalled, came through the API.
  bool via_api = false;
  // The installed dictionary's edition; the download never fills it.
  std::optional<std::string> edition;
  bool operator==(const ArtifactResponse&) const = default;
};

// "{bytes} bytes from {host} (content-length {}, content-type {}, {} resumes)"
std::string to_string(const ArtifactResponse& response);

// Called once per chunk in arrival order with the chunk, the bytes received
// so far (chunk included) and the first answer's content length. Its error
// ends the download unchanged.
using ChunkHandler = std::function<support::Result<void>(std::span<const uint8_t> chunk, uint64_t received,
                                                         std::optional<uint64_t> content_length)>;

// The first bytes of the body, kept from a download an earlier pass did
// not finish: the object's ETag and total length (absent when its answer
// announced none), and how many are kept.
struct ArtifactPart {
  std::string etag;
  std::optional<uint64_t> total;
  uint64_t bytes = 0;
  bool operator==(const ArtifactPart&) const = default;
};

// Where the body handed to the chunk handler starts, told once before its
// first chunk: at the kept part's end when the server continues that very
// object, else at 0 (the kept bytes are then of no use). The ETag and the
// total length identify the object for a later continuation.
struct ArtifactStart {
  uint64_t offset = 0;
  std::optional<std::string> etag;
  std::optional<uint64_t> total;
  bool operator==(const ArtifactStart&) const = default;
};
using StartHandler = std::function<support::Result<void>(const ArtifactStart& start)>;

// The clock the body's pace and every window are measured on and the
// sleeper the pauses between resumes wait on, as the download's caller has
// them; and the pass's breaker, none outside a pass.
struct ArtifactTime {
  const support::Clock& clock;
  support::Sleeper& sleeper;
  HostBreaker* breaker = nullptr;
};

// Within the 30-second silence window. With a kept part the first request
// asks for the rest of the body (Range with If-Range), and a body that is
// not that object's rest is asked for again from its start.
support::Result<ArtifactResponse> get_dictionary_artifact(int32_t schema_version, const ArtifactTime& time,
                                                          const ChunkHandler& on_chunk,
                                                          const std::optional<ArtifactPart>& kept = {},
                                                          const StartHandler& on_start = {});
support::Result<ArtifactResponse> artifact_within(int32_t schema_version, std::chrono::nanoseconds window,
                                                  const ArtifactTime& time, const ChunkHandler& on_chunk,
                                                  const std::optional<ArtifactPart>& kept = {},
                                                  const StartHandler& on_start = {});

// GETs without any header: neither the artifact nor the dictionary feed
// carries the account's token.
Request artifact_request(const Client& client, const std::string& url);
Request dictionary_request(const Client& client, std::string url);

// The first request's outcome shows that the storage host did not deliver.
bool storage_failed(const support::Result<Response>& outcome, const std::string& artifact_url);
// The ranged answer when it continues the same object at `offset`, else the
// refusal (under ArtifactReplaced when the object changed or is gone).
support::Result<Response> same_object_from(Response answer, std::string_view expected_etag, uint64_t offset);

}  // namespace zintral

template <>
struct fmt::formatter<zintral::ArtifactResponse> : fmt::formatter<std::string_view> {
  auto format(const zintral::ArtifactResponse& r, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(zintral::to_string(r), ctx);
  }
};
