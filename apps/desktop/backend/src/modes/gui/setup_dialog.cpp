/*
 * Builds the dialog for a failed set-up from the error, the data directory and the language.
 * Damage to the store gets advice and an action that moves the user's files aside; other failures
 * get a headline alone.
 */
#include "meklo_lib/modes/gui/setup_dialog.hpp"

#include <chrono>

#include <fmt/format.h>

#include "kavren/health.hpp"
#include "sqlite/failure.hpp"

namespace meklo_lib::modes::gui {
namespace {

// The {} places are filled at run time, unchecked by the compiler: a text with more places than
// arguments throws when it is formatted. Both languages must keep the same places.
struct Texts {
  const char* cannot_start;
  const char* store_unreadable;
  const char* store_advice;  // {} the file
  const char* set_aside;
  const char* kept_in;  // {} the folder
  const char* not_set_aside;  // {} why
};

constexpr Texts ENGLISH{
    "The app could not start",
    "Your study data file cannot be opened",
    "The file {} is damaged, or is not a database of this app; nothing was written to it. The app can set it aside "
    "together with its log in a folder of its own, and start with a new, empty file.",
    "Set it aside and start anew",
    "The old data is kept in {}. Cards and reviews that reached the server come back once you sign in again.",
    "The file could not be set aside: {}",
};

constexpr Texts JAPANESE{
    "アプリを起動できませんでした",
    "学習データのファイルを開けません",
    "ファイル {} は破損しているか、このアプリのデータベースではありません。何も書き込んでいません。アプリはこのファイルを"
    "ログと一緒に専用のフォルダーへ移し、新しい空のファイルで始めることができます。",
    "移して新しく始める",
    "以前のデータは {} に保管されています。サーバーに届いていたカードと復習は、もう一度サインインすると戻ります。",
    "ファイルを移せませんでした：{}",
};

}  // namespace

shell::SetupFailureDialog setup_failure_dialog(const support::Error& failure, const std::filesystem::path& data_dir,
                                               std::string_view language, const support::Clock& clock) {
  const Texts& t = language == "ja" ? JAPANESE : ENGLISH;
  // Without damage no action is offered, so a sound file is not moved for, say, a permission
  // error.
  if (!sqlite::failure::is_damage(failure)) return {.headline = t.cannot_start};
  const auto user_db = data_dir / "user.db";
  // The action runs later, so it owns its path and text; the clock is held by reference and must
  // outlive the dialog. It is read when the action runs, not when the dialog is built.
  return {
      .headline = t.store_unreadable,
      .advice = fmt::format(fmt::runtime(t.store_advice), user_db.string()),
      .action = t.set_aside,
      .act = [user_db, kept_in = std::string(t.kept_in), &clock]() -> support::Result<std::string> {
        // The store did not open: no connection of this process holds it.
        auto folder = TRY(kavren::health::move_user_files(user_db, clock.now()));
        return fmt::format(fmt::runtime(kept_in), folder.string());
      },
      .action_failed = t.not_set_aside,
  };
}

}  // namespace meklo_lib::modes::gui
