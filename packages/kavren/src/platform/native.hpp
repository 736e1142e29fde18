// The operating-system services the core needs: the identity under which
// this process holds the cross-process lease, whether a recorded holder is
// still alive, the file an artifact is downloaded into, a cancellable sleep
// and the handle that stops a background task.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/runtime.hpp"

namespace kavren::platform::native {

// "pid:" and the decimal id of this process.
std::string process_identity();

// True only when `holder` has the form of a process identity and names no
// running process (an exited one not yet reaped counts as gone). Any other
// text counts as alive.
bool holder_is_dead(std::string_view holder);

// Where a scan for holders reads the process list, and how many entries
// (processes and descriptors) it reads at most.
struct HolderScan {
  std::filesystem::path proc_root = "/proc";
  size_t max_entries = 65536;
};

// True when another process of this program has the file at `path` open (as
// its /proc entries show for the processes this user may look into); false
// for a file that is not there. True, with a warning, when the process list
// cannot be read or holds more entries than the scan reads: a file whose
// holders cannot be told counts as held.
bool open_in_another_process(const std::string& path);
bool open_in_another_process(const std::string& path, const HolderScan& scan);

// An open file being written, from its first byte.
class ArtifactSink {
 public:
  // Creates the file owner-only, or empties it when it exists.
  static support::Result<ArtifactSink> create(const std::string& path);
  // Opens the file for writing at its end, creating it owner-only when missing.
  static support::Result<ArtifactSink> append(const std::string& path);
  // Deletes the file; every failure (a missing file too) is ignored.
  static void remove(const std::string& path);

  ArtifactSink(ArtifactSink&& other) noexcept;
  ArtifactSink& operator=(ArtifactSink&& other) noexcept;
  ArtifactSink(const ArtifactSink&) = delete;
  ArtifactSink& operator=(const ArtifactSink&) = delete;
  ~ArtifactSink();

  // One write at the current position; the number of bytes written.
  support::Result<size_t> write(std::span<const uint8_t> bytes);
  // Writes until every byte is out.
  support::Result<void> write_all(std::span<const uint8_t> bytes);

  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  ArtifactSink(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
};

// The artifact file's lock is held by another open file: a writer that has
// not yet noticed that its lease lapsed.
struct ArtifactBusy final : support::Cause {
  std::string path;
  explicit ArtifactBusy(std::string p) : path(std::move(p)) {}
  [[nodiscard]] std::string message() const override { return path + " is being written by another process"; }
};

// An exclusive advisory lock on the artifact file for as long as one process
// downloads and installs it: a second writer (one whose lease had lapsed)
// fails instead of interleaving its bytes.
class ArtifactLock {
 public:
  // Creates the file owner-only when missing; fails at once when another
  // open file holds the lock.
  static support::Result<ArtifactLock> acquire(const std::string& path);

  ArtifactLock(ArtifactLock&& other) noexcept;
  ArtifactLock& operator=(ArtifactLock&&) = delete;
  ArtifactLock(const ArtifactLock&) = delete;
  ~ArtifactLock();

 private:
  explicit ArtifactLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Waits for `duration` on `sleeper`; false when `stop` was requested first.
bool sleep(std::chrono::nanoseconds duration, std::stop_token stop,
           support::Sleeper& sleeper = support::real_sleeper());

// A handle to one background task on the runtime. Dropping the handle leaves
// the task running; abort asks it to stop at its next suspension point.
class TaskHandle {
 public:
  // Runs `body` detached on `runtime` with a stop token this handle controls.
  static TaskHandle spawn(support::Runtime& runtime, std::function<void(std::stop_token)> body);

  // Returns at once, also when the task has finished.
  void abort() const;

 private:
  explicit TaskHandle(std::stop_source source) : source_(std::move(source)) {}
  std::stop_source source_;
};

}  // namespace kavren::platform::native
