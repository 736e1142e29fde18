// What a failure of the store says about its files: damage, or a passing
// condition (busy, full, out of memory) that says nothing of their content.
// Every layer above classifies its failures with these alone.
#pragma once

#include <string>

#include "support/error.hpp"

namespace sqlite::failure {

// What an integrity check found wrong: its findings, or the damage that
// stopped it. A check that did not run to its end for any other reason (a
// busy lock, no connection, memory, an I/O error) fails without this cause.
class IntegrityFailed final : public support::Cause {
 public:
  explicit IntegrityFailed(std::string message) : message_(std::move(message)) {}
  [[nodiscard]] std::string message() const override { return message_; }

 private:
  std::string message_;
};

// True when the chain says a database is malformed (SQLITE_CORRUPT,
// SQLITE_NOTADB) or holds an integrity check's findings.
bool is_damage(const support::Error& error);

// True for a result code that says nothing of the file's content: the store
// was busy, or the file system or the allocator failed for the moment.
bool is_passing_code(int code);

}  // namespace sqlite::failure
