// The encryption dat file of a computer (EncryptionDatFile), read from the
// local cache as a restore reads it, for the version the first byte picks
// (1 to 3). With bit 0x10 set, the file gets the header, the salt of the
// fixture's key file and an HMAC made right under the keys derived from the
// test password, so that the decryption and the length checks behind them
// are reached as well. Every file costs the parser's own key derivation.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "keelson/shared/StringFormat.h"
#include "repo/EncryptionDatFile.h"
#include "repo/KeyFileFormat.h"
#include "support/FuzzCrypto.h"
#include "support/FuzzSupport.h"

namespace {

// The keys derived from the password and the fixture's salt.
uint8_t derived[KeyFileFormat::kDerivedLength];
uint8_t fixtureSalt[KeyFileFormat::kSaltLength];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace KeyFileFormat;
  fuzzcrypto::setUp();
  const Data file = fuzzcrypto::fixture("encryptionv3.dat");
  memcpy(fixtureSalt, file.data() + kSaltOffset, kSaltLength);
  const std::string& password = fuzzcrypto::password();
  FUZZ_CHECK(PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()), fixtureSalt, kSaltLength,
                                    kPBKDF2Iterations, kDerivedLength, derived) == 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace KeyFileFormat;
  if (size == 0) return 0;
  const int version = (data[0] & 3) == 0 ? 3 : (data[0] & 3);
  Data file(data + 1, data + size);
  if ((data[0] & 0x10) && file.size() >= kCiphertextOffset) {
    memcpy(file.data(), kHeader, kHeaderLength);
    memcpy(file.data() + kSaltOffset, fixtureSalt, kSaltLength);
    unsigned int length = 0;
    HMAC(EVP_sha256(), derived + kDerivedKeyLength, static_cast<int>(kDerivedKeyLength), file.data() + kIVOffset,
         file.size() - kIVOffset, file.data() + kHMACOffset, &length);
  }
  const std::string computer = fuzzcrypto::computerUUID(version);
  fuzzsupport::writeFile(fuzzcrypto::cacheFolder(computer) + "/" + stringWithFormat(kFileNameFormat, version), file);
  Error error;
  std::shared_ptr<EncryptionDatFile> datFile = EncryptionDatFile::createFromLocalCache(
      fuzzcrypto::password(), fuzzcrypto::target(), computer, version, &error);
  if (!datFile) return 0;
  const size_t keys = datFile->masterKeys().size();
  if (version == 3) FUZZ_CHECK(keys == kMasterKeysLengthV3);
  if (version == 2) FUZZ_CHECK(keys == kMasterKeysLengthV2);
  if (version == 1) FUZZ_CHECK(keys <= kMaxMasterKeysLength);
  return 0;
}
