#include "keelson/googledrive/GoogleConstants.h"

#include "keelson/keychain/EncodedSecrets.h"
#include "keelson/shared/StringExtra.h"

std::string GoogleConstants::decodedClientId() { return kivDecodedString(clientId()).value_or(""); }

std::string GoogleConstants::decodedClientSecret() {
  const std::string encoded = EncodedSecrets::googleClientSecret();
  if (encoded.empty()) return "";
  return kivDecodedString(encoded).value_or("");
}
