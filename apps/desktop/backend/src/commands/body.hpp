// The frame every command body shares: the refusals of the argument reader,
// the shared-state lookups and the error line before a failed answer.
#pragma once

#include <string>
#include <string_view>

#include "kavren/dict/artifact.hpp"
#include "kavren/flash/replicator.hpp"
#include "kavren/pool.hpp"
#include "kavren/store_health.hpp"
#include "meklo_lib/commands/args.hpp"
#include "meklo_lib/commands/table.hpp"
#include "meklo_lib/error.hpp"
#include "support/error.hpp"
#include "support/log.hpp"

namespace meklo_lib::commands {

inline constexpr std::string_view TARGET = "meklo_lib::modes::gui";

// A refusal of the argument reader: answered without any log line.
inline Answer refused(const support::Error& e) { return Answer::failure(error::Error(e)); }

// The registered store, or the refusal naming the command.
support::Result<kavren::OpenedStore> store(const Call& call);
// The registered application handle, or the refusal naming the command.
support::Result<AppHandle*> app(const Call& call);
support::Error unregistered(const Call& call, std::string_view state);

// The pushes a command starts take the turns of `store`'s pushes.
inline kavren::flash::Detached detached(const Call& call, const kavren::OpenedStore& store) {
  return {*call.services.runtime, store.health().card_pushes(), *call.services.replicator};
}

// A read of the dictionary, its failure noted in `store`'s marks when it met
// a damaged file (provisioning then replaces the file).
template <class T>
support::Result<T> noting_dictionary_damage(const kavren::OpenedStore& store, support::Result<T> read) {
  if (!read) (void)kavren::dict::artifact::note_damage(store.health(), read.error());
  return read;
}

// The body's outcome as the answer; a failure writes the command's error
// line with the outermost message first.
Answer answer(std::string_view name, support::Result<std::string> outcome);
// The same for a command that writes no error line.
Answer answer_quietly(support::Result<std::string> outcome);

inline constexpr std::string_view NULL_JSON = "null";

}  // namespace meklo_lib::commands

// Yields the value of an argument or state lookup, or returns its refusal
// from the body.
#define ARG(...)                                                                       \
  ({                                                                                    \
    auto _arg_result = (__VA_ARGS__);                                                   \
    if (!_arg_result.has_value()) [[unlikely]]                                          \
      return ::meklo_lib::commands::refused(_arg_result.error());                       \
    ::support::detail::take_value(::std::move(_arg_result));                            \
  })
