/*
 * Checks the length of event names and instantiates the JSON code for installs and usage events.
 * The install types use the general macro, while the event types use the write-only one because an
 * event name has a write function but no read function.
 */
#include "zintral/api/types/installs.hpp"

#include "support/utf8.hpp"

namespace zintral::api::types {

support::Result<IngestParamsEventsItemName> IngestParamsEventsItemName::try_from(std::string_view text) {
  // Exactly 128 characters pass and 129 fail. Counting characters lets a text of 128 three-byte
  // characters through, although it takes 384 bytes. The number is also written out in the
  // message, so it has to change together with MAX_CHARACTERS.
  if (support::utf8::char_count(text) > MAX_CHARACTERS) return support::Error::from(ConversionError("longer than 128 characters"));
  return IngestParamsEventsItemName(std::string(text));
}

}  // namespace zintral::api::types

SUPPORT_JSON_INSTANTIATE(zintral::api::types::Install);
SUPPORT_JSON_INSTANTIATE(zintral::api::types::CreateInstallParamsInstall);
SUPPORT_JSON_INSTANTIATE(zintral::api::types::CreateInstallParams);
SUPPORT_JSON_INSTANTIATE_WRITE_ONLY(zintral::api::types::IngestParamsEventsItem);
SUPPORT_JSON_INSTANTIATE_WRITE_ONLY(zintral::api::types::IngestParams);
