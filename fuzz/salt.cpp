// The salt of a version-1 computer (KivSalt), read from the local cache by
// the version-1 encryptor, which makes its stretched key from it: a salt of
// any length other than 8 bytes must be refused, and an encryptor made
// from an 8-byte salt must decrypt what it encrypts.
#include "repo/KeyFileFormat.h"
#include "repo/ObjectEncryptorV1.h"
#include "support/FuzzCrypto.h"
#include "support/FuzzSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzcrypto::setUp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string computer = fuzzcrypto::computerUUID(1);
  fuzzsupport::writeFile(fuzzcrypto::cacheFolder(computer) + "/" + KeyFileFormat::kLocalSaltFileName,
                         fuzzsupport::bytes(data, size));
  Error error;
  std::unique_ptr<ObjectEncryptorV1> encryptor = ObjectEncryptorV1::create(
      fuzzcrypto::target(), computer, fuzzcrypto::masterKeys(1), nullptr, &error);
  if (!encryptor) return 0;
  FUZZ_CHECK(size == KeyFileFormat::kV1SaltLength);
  const Data plain = dataFromString("a version-1 object's plaintext");
  std::optional<Data> stored = encryptor->encryptV1Data(plain, &error);
  FUZZ_CHECK(stored.has_value());
  std::optional<BlobKey> key = BlobKey::createWithSHA1(std::string(40, 'b'), 1, true, 0, nullptr);
  std::optional<Data> back = encryptor->decryptedDataForObject(*stored, *key, &error);
  FUZZ_CHECK(back && *back == plain);
  return 0;
}
