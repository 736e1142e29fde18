// Every server record reader on arbitrary bytes: none may crash, hang, or
// read past its input; JSON values written back read as the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "support/json.hpp"
#include "zintral/api/types.hpp"

namespace {

namespace t = zintral::api::types;
namespace json = support::json;

template <class T>
void read_as(std::span<const uint8_t> bytes) {
  auto r = json::read_bytes<T>(bytes);
  (void)r;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  read_as<t::Card>(bytes);
  read_as<t::CardsPage>(bytes);
  read_as<t::ReviewsPage>(bytes);
  read_as<t::ReviewBatchResult>(bytes);
  read_as<t::FsrsParameters>(bytes);
  read_as<t::ReviewSessionsPage>(bytes);
  read_as<t::OpenReviewSession>(bytes);
  read_as<t::CreateSessionResponse>(bytes);
  read_as<t::Install>(bytes);
  read_as<t::EncryptedModifiedDictionaryEntriesPage>(bytes);
  read_as<t::FeedbackReport>(bytes);
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)json::read<t::ModifiedDictionaryEntry>(text);

  // Settings values are held as JSON and sent back: what was read must be
  // written so that it reads as the same value.
  if (auto s = json::read<t::UserSettings>(text)) {
    auto again = json::read<t::UserSettings>(json::write(t::UpdateUserSettingsParams{s->settings}));
    check(again && *again == *s);
  }
  auto value = json::read<nlohmann::json>(text);
  if (value) {
    auto again = json::read<nlohmann::json>(json::write(*value));
    check(again && *again == *value);
    // The page's argument comes as an already parsed value.
    (void)json::from_value<t::CreateFeedbackReportParamsFeedbackReport>(*value);
    (void)json::from_value<t::DictionaryEntry>(*value);
  }
  return 0;
}
