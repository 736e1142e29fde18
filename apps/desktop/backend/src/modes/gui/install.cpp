/*
 * Records the client version in the store and sends the install's identifier, system, platform and
 * version to the server. The record is written on the caller's thread, the request runs as a
 * detached blocking task, and failures of either are logged rather than returned.
 */
#include "meklo_lib/modes/gui/install.hpp"

#include "kavren/account.hpp"
#include "kavren/install.hpp"
#include "kavren/settings.hpp"
#include "support/log.hpp"
#include "support/uuid.hpp"
#include "zintral/endpoints.hpp"

namespace meklo_lib::modes::gui {
namespace {

constexpr std::string_view INSTALL_TARGET = "meklo_lib::modes::gui::setup";

namespace types = zintral::api::types;

// An account is optional: without one the request goes out with no token set. A store that cannot
// be read, or an identifier that does not parse, ends it before anything is sent.
support::Result<void> send_registration(const kavren::KavrenPool& store, const std::string& version) {
  auto account = TRY(kavren::account::get_account(store));
  auto id = TRY(support::Uuid::parse(TRY(kavren::settings::install_id(store))));
  zintral::Caller caller;
  if (account) caller.token = account->token;
  types::CreateInstallParams params{{id, types::CreateInstallParamsInstallOs::Linux,
                                     types::CreateInstallParamsInstallPlatform::Desktop, version}};
  TRY(zintral::create_or_update_install(caller, params));
  return support::ok();
}

}  // namespace

void register_install(const kavren::KavrenPool& store, const std::string& version) {
  if (auto sent = send_registration(store, version); !sent) {
    LOG_WARN(INSTALL_TARGET, "install registration: {}", sent.error().full());
    return;
  }
  LOG_DEBUG(INSTALL_TARGET, "install registered");
}

// A failed version record does not hold back the registration. The task captures copies of the
// store and the version, as it can outlive the caller's references.
void register_launch(const kavren::KavrenPool& store, const std::string& version, support::Runtime& runtime) {
  if (auto recorded = kavren::install::record_version(store, version); !recorded) {
    LOG_WARN(INSTALL_TARGET, "client version: {}", recorded.error().display());
  }
  // The request waits on the network: blocking work, off the workers.
  runtime.spawn_blocking_detached([store, version] { register_install(store, version); });
}

}  // namespace meklo_lib::modes::gui
