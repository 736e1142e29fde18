/*
 * Turns a fatal signal or std::terminate into an envelope file in the spool directory before the
 * process ends. install_fatal_handlers prepares the id, paths and opening JSON while allocation is
 * still possible, and publishes them through g_state. On a signal, a minimal report with raw
 * addresses is written first, then a full one with symbols replaces it under an alarm, and the
 * process dies by the same signal. On terminate, only the full report is written, and a callback
 * may send it at once. g_handling lets just one of these paths report, and remove_fatal_handlers
 * restores what was there before.
 */
#include "meklo_lib/crash_report/fatal.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string_view>

#include <fmt/format.h>

namespace meklo_lib::crash_report {
namespace {

constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGABRT, SIGBUS, SIGILL, SIGFPE};
constexpr std::size_t SIGNAL_COUNT = std::size(FATAL_SIGNALS);
constexpr int MAX_FRAMES = 128;
// Built before any crash, because the signal handler can't allocate for its first report. The
// previous handlers and stack are kept for remove_fatal_handlers.
struct State {
  FatalSetup setup;
  std::string event_id;
  std::string head;             // the event's opening fields, without the closing brace
  std::string envelope_header;  // the envelope's first line
  std::string final_path;
  std::string tmp_path;
  struct sigaction previous[SIGNAL_COUNT] {};
  std::terminate_handler previous_terminate = nullptr;
  stack_t previous_stack{};
};

// Set before the handlers are installed and cleared after they are removed; non-null also makes a
// second install fail.
State* g_state = nullptr;
// The first crash path to set this writes the report; a later one finds it true and skips
// reporting.
std::atomic<bool> g_handling{false};
volatile sig_atomic_t g_signal = 0;
// Static storage, so that recording the stack and rendering the minimal event need neither the
// heap nor much of the handler's stack.
void* g_frames[MAX_FRAMES];
int g_frame_count = 0;
char g_buffer[64 * 1024];
// The handler runs here, including the symbol lookup of the full report, so it is far larger than
// a bare handler would need.
alignas(16) char g_alt_stack[256 * 1024];

// Returns literals, so the handler can use the result without allocating, and both reports name a
// signal alike.
std::string_view signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    default: return "signal";
  }
}

std::string_view signal_text(int sig) {
  switch (sig) {
    case SIGSEGV: return "Fatal signal: segmentation fault";
    case SIGABRT: return "Fatal signal: aborted";
    case SIGBUS: return "Fatal signal: bus error";
    case SIGILL: return "Fatal signal: illegal instruction";
    case SIGFPE: return "Fatal signal: floating-point exception";
    default: return "Fatal signal";
  }
}

// Appends to a fixed buffer without allocating; safe inside a signal handler.
struct Writer {
  char* data;
  std::size_t capacity;
  std::size_t size = 0;

  void put(std::string_view s) {
    // Whatever doesn't fit is cut off: with 3 bytes left, "abcde" adds "abc". Later calls then add
    // nothing.
    std::size_t n = std::min(s.size(), capacity - size);
    std::memcpy(data + size, s.data(), n);
    size += n;
  }
  // Digits come out lowest first and are then emitted backwards. The do loop makes 0 print as "0",
  // and min_digits pads on the left: 7 with 3 digits gives "007". A 64-bit value needs 20 decimal
  // or 16 hex digits, within the 32 available; min_digits must not exceed 32 either.
  void put_unsigned(unsigned long long v, unsigned base = 10, std::size_t min_digits = 1) {
    char digits[32];
    std::size_t n = 0;
    do {
      digits[n++] = "0123456789abcdef"[v % base];
      v /= base;
    } while (v != 0);
    while (n < min_digits) digits[n++] = '0';
    while (n > 0) put(std::string_view(&digits[--n], 1));
  }
  [[nodiscard]] std::string_view view() const { return {data, size}; }
};

bool write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may accept only part of the data; the loop carries on with the rest.
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes beside the final name and renames, so a reader never sees half a file.
void write_spool(const State& st, std::string_view first, std::string_view second = {},
                 std::string_view third = {}, std::string_view fourth = {}) {
  // Both reports of one crash use this temporary path, so O_TRUNC clears what an earlier attempt
  // left behind.
  int fd = ::open(st.tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  bool ok = write_all(fd, first) && write_all(fd, second) && write_all(fd, third) && write_all(fd, fourth);
  ::close(fd);
  // Renaming only after every write succeeded means a failed full report leaves the minimal one in
  // place.
  if (ok) ::rename(st.tmp_path.c_str(), st.final_path.c_str());
}

nlohmann::json signal_mechanism(int sig) {
  return {{"type", "signalhandler"},
          {"handled", false},
          {"meta", {{"signal", {{"number", sig}, {"name", signal_name(sig)}}}}}};
}

}  // namespace

// Continues the JSON object that head left open, so head must be non-empty and lack its closing
// brace. The caller owns the buffer, and the returned view points into it.
std::string_view render_minimal_event(std::span<char> buffer, std::string_view head, int sig,
                                      std::span<void* const> frames, timespec now) {
  Writer w{buffer.data(), buffer.size()};
  w.put(head);
  w.put(",\"timestamp\":");
  w.put_unsigned(static_cast<unsigned long long>(now.tv_sec));
  w.put(".");
  // Three digits keep the fraction right: 7000000 ns is 7 ms and must read ".007", not ".7".
  w.put_unsigned(static_cast<unsigned long long>(now.tv_nsec / 1000000), 10, 3);
  w.put(",\"exception\":{\"values\":[{\"type\":\"");
  w.put(signal_name(sig));
  w.put("\",\"value\":\"");
  w.put(signal_text(sig));
  w.put("\",\"mechanism\":{\"type\":\"signalhandler\",\"handled\":false,\"meta\":{\"signal\":{\"number\":");
  w.put_unsigned(static_cast<unsigned long long>(sig));
  w.put(",\"name\":\"");
  w.put(signal_name(sig));
  w.put("\"}}},\"stacktrace\":{\"frames\":[");
  // Counts down to put the outermost caller first, as event_json does; index 0 is therefore last
  // and takes no comma. An entry is at most 42 bytes, so 128 frames need about 5.4 KB of the 64 KB
  // buffer.
  for (std::size_t i = frames.size(); i-- > 0;) {
    w.put("{\"instruction_addr\":\"0x");
    w.put_unsigned(reinterpret_cast<std::uintptr_t>(frames[i]), 16);
    w.put(i == 0 ? "\"}" : "\"},");
  }
  // Closes, in order, the frames, stacktrace, exception value, values list, exception and the
  // event itself.
  w.put("]}}]}}");
  return w.view();
}

namespace {

// Only async-signal-safe calls: the report with raw addresses.
void write_minimal_report(const State& st, int sig) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::string_view payload =
      render_minimal_event(g_buffer, st.head, sig,
                           std::span<void* const>(g_frames, static_cast<std::size_t>(g_frame_count)), now);
  // The longest header is 66 bytes: 25 before the length, up to 5 digits and 36 after.
  char item[96];
  Writer iw{item, sizeof(item)};
  iw.put("{\"type\":\"event\",\"length\":");
  iw.put_unsigned(payload.size());
  iw.put(",\"content_type\":\"application/json\"}\n");
  // The closing newline is outside the length given in the item header.
  write_spool(st, st.envelope_header, iw.view(), payload, "\n");
}

// Allocates and reads debug information: only under the watchdog.
void write_full_report(const State& st, int sig) {
  Event event;
  // Same id and same final path as the minimal report, so this replaces it instead of adding a
  // second event.
  event.event_id = st.event_id;
  event.level = "fatal";
  event.timestamp = now_seconds();
  ExceptionValue value;
  value.type = std::string(signal_name(sig));
  value.value = std::string(signal_text(sig));
  value.mechanism = signal_mechanism(sig);
  value.frames = resolve(std::span<void* const>(g_frames, static_cast<std::size_t>(g_frame_count)));
  event.exceptions.push_back(std::move(value));
  if (st.setup.breadcrumbs) event.breadcrumbs = st.setup.breadcrumbs();
  std::string text = envelope(st.event_id, event_json(st.setup.base, event));
  write_spool(st, text);
}

// Ends the process by `sig` with its default action.
void die_by(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  _exit(128 + sig);  // a signal that was ignored or blocked elsewhere
}

// Dies by the signal of the crash rather than SIGALRM, so a hung symbol lookup doesn't hide the
// cause.
void on_watchdog(int) { die_by(g_signal != 0 ? static_cast<int>(g_signal) : SIGABRT); }

void* faulting_address(void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
  return reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return reinterpret_cast<void*>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return nullptr;
#endif
}

void on_fatal_signal(int sig, siginfo_t*, void* context) {
  State* st = g_state;
  if (st != nullptr && !g_handling.exchange(true)) {
    // Must be set before the alarm starts, since on_watchdog reads it.
    g_signal = sig;
    int n = backtrace(g_frames, MAX_FRAMES);
    // Drop this handler's own frames: start at the interrupted instruction.
    int start = 0;
    // If the address isn't among the frames, start stays 0 and the whole trace is kept.
    void* pc = faulting_address(context);
    for (int i = 0; i < n; ++i) {
      if (g_frames[i] == pc) {
        start = i;
        break;
      }
    }
    // Return addresses point past the call; step back into it.
    for (int i = start; i < n; ++i) {
      // The interrupted instruction is exact and stays as it is. Shifting in place works because
      // the target is never ahead of the source: with n = 20 and start = 3, slot 3 moves to 0 and
      // 17 frames remain.
      g_frames[i - start] = i == start ? g_frames[i] : static_cast<char*>(g_frames[i]) - 1;
    }
    g_frame_count = n - start;
    // Comes before anything that may hang or crash again, so a report already exists if the steps
    // below fail.
    write_minimal_report(*st, sig);

    struct sigaction alarm_action {};
    alarm_action.sa_handler = on_watchdog;
    sigemptyset(&alarm_action.sa_mask);
    alarm_action.sa_flags = SA_ONSTACK;
    sigaction(SIGALRM, &alarm_action, nullptr);
    // Symbolising may hang when the crash left a lock of the allocator or
    // the loader held; the alarm then ends the process with the signal.
    alarm(st->setup.watchdog_seconds);
    try {
      write_full_report(*st, sig);
    } catch (...) {
      // the minimal report stays
    }
    // Cancels the watchdog once the full report is finished or abandoned.
    alarm(0);
  }
  // Also reached directly when a report is already under way or no state is installed.
  die_by(sig);
}

void describe_current_exception(ExceptionValue& value) {
  std::exception_ptr current = std::current_exception();
  if (!current) {
    value.type = "std::terminate";
    value.value = "terminate called without an active exception";
    return;
  }
  // The type is read from the runtime because it also names exceptions not derived from
  // std::exception, such as a thrown int.
  const std::type_info* type = abi::__cxa_current_exception_type();
  value.type = type != nullptr ? demangle(type->name()) : "unknown exception";
  try {
    // Rethrowing inside the try is the way to reach what() from an exception_ptr.
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    value.value = e.what();
  } catch (...) {
    value.value = "uncaught exception";
  }
}

[[noreturn]] void on_terminate() {
  State* st = g_state;
  std::terminate_handler previous = st != nullptr ? st->previous_terminate : nullptr;
  if (st != nullptr && !g_handling.exchange(true)) {
    try {
      Event event;
      event.event_id = st->event_id;
      event.level = "fatal";
      event.timestamp = now_seconds();
      ExceptionValue value;
      describe_current_exception(value);
      value.mechanism = {{"type", "terminate"}, {"handled", false}};
      // Skips one frame besides capture_here's own, which is on_terminate.
      auto addresses = capture_here(1);
      value.frames = resolve(addresses);
      event.exceptions.push_back(std::move(value));
      if (st->setup.breadcrumbs) event.breadcrumbs = st->setup.breadcrumbs();
      write_spool(*st, envelope(st->event_id, event_json(st->setup.base, event)));
      // The file is written first, so the report is on disk before sending is tried.
      if (st->setup.send_now) st->setup.send_now(st->final_path);
    } catch (...) {
      // dying anyway
    }
  }
  // The abort that follows is this same crash; it must not be reported twice.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGABRT, &dfl, nullptr);
  if (previous != nullptr && previous != on_terminate) previous();  // prints the exception, then aborts
  // Reached when there is no earlier handler or it returned; a terminate handler must not return.
  std::abort();
}

}  // namespace

// Creates each missing level in turn: "/a/b" tries "/", "/a" and "/a/b". Existing directories keep
// their permissions.
bool make_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path current;
  for (const auto& part : dir) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat info {};
  // EEXIST is also what mkdir gives for a plain file, so the final path is checked to be a
  // directory. An empty path fails here too.
  return ::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool install_fatal_handlers(FatalSetup setup) {
  if (g_state != nullptr || !make_private_dirs(setup.spool_dir)) return false;
  auto st = std::make_unique<State>();
  st->event_id = new_event_id();
  st->head = event_head(setup.base, st->event_id, "fatal").dump();
  // Drops the closing brace so that render_minimal_event can append further fields.
  st->head.pop_back();
  st->envelope_header = nlohmann::json{{"event_id", st->event_id}}.dump() + "\n";
  auto started_ms = static_cast<long long>(now_seconds() * 1000.0);
  // The time in the name is when the handlers were installed, not when the crash happened; the id
  // keeps names distinct within one millisecond.
  st->final_path = (setup.spool_dir / fmt::format("{}-{}.envelope", started_ms, st->event_id)).string();
  st->tmp_path = st->final_path + ".tmp";
  // Moved last, because the lines above still read base and spool_dir.
  st->setup = std::move(setup);

  // The first backtrace() loads the unwinder; do it now, not while dying.
  void* warm[2];
  backtrace(warm, 2);

  // An overflowed stack leaves no room for the handler; give it its own.
  stack_t stack{};
  stack.ss_sp = g_alt_stack;
  stack.ss_size = sizeof(g_alt_stack);
  sigaltstack(&stack, &st->previous_stack);

  g_handling = false;
  // Must come before the loop: a signal can arrive as soon as the first handler is set, and the
  // loop stores the previous actions in this state.
  g_state = st.release();
  for (std::size_t i = 0; i < SIGNAL_COUNT; ++i) {
    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(FATAL_SIGNALS[i], &action, &g_state->previous[i]);
  }
  g_state->previous_terminate = std::set_terminate(on_terminate);
  return true;
}

// Does nothing when not installed. Call it on the thread that installed the handlers, since an
// alternate signal stack belongs to one thread.
void remove_fatal_handlers() {
  State* st = g_state;
  if (st == nullptr) return;
  for (std::size_t i = 0; i < SIGNAL_COUNT; ++i) sigaction(FATAL_SIGNALS[i], &st->previous[i], nullptr);
  std::set_terminate(st->previous_terminate);
  sigaltstack(&st->previous_stack, nullptr);
  // The state is freed only after the old handlers are back, so a later signal no longer leads to
  // code that reads it.
  g_state = nullptr;
  delete st;
}

}  // namespace meklo_lib::crash_report
