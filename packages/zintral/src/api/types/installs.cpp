#include "zintral/api/types/installs.hpp"

namespace zintral::api::types {

support::Result<IngestParamsEventsItemName> IngestParamsEventsItemName::try_from(std::string_view text) {
  // Every byte that does not continue a UTF-8 sequence starts a character.
  std::size_t characters = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
  }
  if (characters > MAX_CHARACTERS) return support::Error::from(ConversionError("longer than 128 characters"));
  return IngestParamsEventsItemName(std::string(text));
}

}  // namespace zintral::api::types

SUPPORT_JSON_INSTANTIATE(zintral::api::types::Install);
SUPPORT_JSON_INSTANTIATE(zintral::api::types::CreateInstallParamsInstall);
SUPPORT_JSON_INSTANTIATE(zintral::api::types::CreateInstallParams);
SUPPORT_JSON_INSTANTIATE_WRITE_ONLY(zintral::api::types::IngestParamsEventsItem);
SUPPORT_JSON_INSTANTIATE_WRITE_ONLY(zintral::api::types::IngestParams);
