#include "meklo_lib/modes/gui/sign_in.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <map>
#include <span>

#include <boost/url/parse_query.hpp>
#include <boost/url/params_view.hpp>

#include "kavren/auth.hpp"
#include "kavren/flash/cards.hpp"
#include "meklo_lib/modes/gui/cards_sync.hpp"
#include "support/log.hpp"

namespace meklo_lib::modes::gui {
namespace {

constexpr std::string_view SIGN_IN_TARGET = "meklo_lib::modes::gui";
constexpr std::string_view CALLBACK_TARGET = "meklo_lib::modes::gui::setup";

std::string base64url(std::span<const uint8_t> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& ch : out) {
    if (ch == '+') ch = '-';
    if (ch == '/') ch = '_';
  }
  return out;
}

// The query's pairs, form-decoded ("+" is a space); a key given twice keeps
// its last value. A query with a broken escape has none.
std::map<std::string, std::string, std::less<>> query_pairs(std::string_view url) {
  std::map<std::string, std::string, std::less<>> pairs;
  const auto question = url.find('?');
  if (question == std::string_view::npos) return pairs;
  std::string_view query = url.substr(question + 1);
  query = query.substr(0, query.find('#'));
  // A copy of its own: Boost's query views read the last value on to the
  // end of the underlying C string, past a fragment.
  const std::string own(query);
  const boost::urls::string_view text(own.data(), own.size());
  if (!boost::urls::parse_query(text)) return pairs;
  // Checked above, so the view does not throw.
  const boost::urls::params_view params(text, boost::urls::encoding_opts(true));
  for (const auto& param : params) pairs.insert_or_assign(param.key, param.value);
  return pairs;
}

}  // namespace

std::string random_urlsafe(support::Random& random) {
  std::array<uint8_t, 32> bytes{};
  random.fill(bytes);
  return base64url(bytes);
}

std::string challenge_of(std::string_view verifier) {
  std::array<uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return base64url(digest);
}

void complete_browser_login(const commands::Services& services, std::string_view url) {
  const auto pairs = query_pairs(url);
  const auto code = pairs.find("code");
  const auto state = pairs.find("state");
  if (code == pairs.end() || state == pairs.end()) {
    LOG_WARN(CALLBACK_TARGET, "auth callback missing code/state; dropping");
    return;
  }
  auto pending = services.app ? services.app->pending_login() : nullptr;
  auto login = pending ? pending->take_matching(state->second) : std::nullopt;
  if (!login) {
    LOG_WARN(CALLBACK_TARGET, "auth callback without a matching pending login; dropping");
    return;
  }
  auto store = services.app->store();
  if (!store || !services.runtime) {
    LOG_WARN(CALLBACK_TARGET, "auth callback before the db pool is ready; dropping");
    return;
  }
  // The sign-in waits on the server for the user: the commands' lane.
  services.runtime->spawn_blocking_detached(
      [services, store = std::move(*store), code = code->second, verifier = std::move(login->verifier)] {
        auto account = finish_login(services, store, code, verifier);
        if (!account) {
          LOG_ERROR(CALLBACK_TARGET, "error:browser_login {}", account.error().display());
          services.app->events().emit("login_failed", "null");
          return;
        }
        LOG_INFO(CALLBACK_TARGET, "browser login complete");
        // Back to the front from the browser; a window that cannot take the
        // focus is no failure of the sign-in.
        (void)services.app->focus_window("main");
        services.app->events().emit("login_complete", "null");
      },
      support::Lane::Commands);
}

support::Result<kavren::models::account::KavrenAccount> finish_login(const commands::Services& services,
                                                                     const kavren::OpenedStore& store,
                                                                     std::string_view code,
                                                                     std::string_view verifier) {
  auto account = TRY(kavren::auth::login_with_code(store, code, verifier));
  if (auto given = kavren::flash::assign_guest_data_to_current_user(store); !given) {
    LOG_WARN(SIGN_IN_TARGET, "assign_guest_data_to_current_user: {}", given.error().display());
  }
  spawn_cards_sync(services, store);
  return account;
}

}  // namespace meklo_lib::modes::gui
