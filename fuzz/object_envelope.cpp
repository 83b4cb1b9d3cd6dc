// Stored objects of the three encryption versions (ObjectEncryptor) under
// the fixed test keys. The first byte picks the version and, for version 1,
// the legacy or the stretched key; with bit 0x10 set the "KIVO" magic and
// the HMAC of a version 2 or 3 object are made right under the test key, so
// that the key block and the body behind them are reached as well. A
// plaintext is always shorter than its object's body; the header of any
// object of 116 or more bytes is unwrapped too.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "repo/BlobKey.h"
#include "repo/ObjectFormat.h"
#include "support/FuzzCrypto.h"
#include "support/FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzcrypto::setUp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ObjectFormat;
  if (size == 0) return 0;
  const int pick = data[0] & 3;
  const int version = pick == 0 ? 1 : pick;
  const bool stretched = pick != 0;
  Data object(data + 1, data + size);
  if ((data[0] & 0x10) && version > 1 && object.size() >= kHeaderLength) {
    memcpy(object.data(), kMagic, kMagicLength);
    const Data& keys = fuzzcrypto::masterKeys(version);
    unsigned int length = 0;
    HMAC(EVP_sha256(), keys.data() + kHMACKeyOffset, static_cast<int>(kHMACKeyLength), object.data() + kMasterIVOffset,
         object.size() - kMasterIVOffset, object.data() + kHMACOffset, &length);
  }
  const ObjectEncryptor& encryptor = fuzzcrypto::encryptor(version);
  std::optional<BlobKey> key = BlobKey::createWithSHA1(std::string(40, 'a'), 1, stretched, 0, nullptr);
  FUZZ_CHECK(key.has_value());
  Error error;
  std::optional<Data> plain = encryptor.decryptedDataForObject(object, *key, &error);
  if (plain) {
    // Version 1 stores empty data as an empty ciphertext.
    FUZZ_CHECK(plain->size() < object.size() || (version == 1 && object.empty()));
    if (version > 1) {
      FUZZ_CHECK(plain->size() + kHeaderLength < object.size());
      (void)encryptor.sha1HashForV2Data(*plain);
    }
  } else {
    (void)error.fullDescription();
  }
  if (version > 1 && object.size() >= kHeaderLength) {
    Data masterIV, ivAndKey;
    if (encryptor.masterIV(&masterIV, &ivAndKey, object, &error)) {
      FUZZ_CHECK(masterIV.size() == kIVLength);
      FUZZ_CHECK(ivAndKey.size() >= kDataIVAndSymmetricKeyLength);
    }
  }
  return 0;
}
