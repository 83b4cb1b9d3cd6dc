#pragma once
// The fixed test keys of the encryption targets: three computers of one
// folder target, whose key files and salt come from tests/fixtures/repo/
// crypto (made there by make_crypto_fixtures.py with the password
// "correct horse battery staple"). Their encryptors read the files from the
// local cache, as a restore does after its first run.
//   version 1: encryptionv1.dat and the fixture's 8-byte salt
//   version 2: encryptionv2.dat (object ids salted with the computer UUID)
//   version 3: encryptionv3.dat
// An in-memory keychain holds the password for each.
#include <memory>
#include <string>

#include "keelson/shared/Data.h"
#include "keelson/targets/Target.h"
#include "repo/ObjectEncryptor.h"

namespace fuzzcrypto {

// Sets everything up once (the key derivations run here); aborts when the
// fixtures do not give the three encryptors.
void setUp();

const std::shared_ptr<Target>& target();
// The computer UUID of an encryption version (1 to 3).
std::string computerUUID(int version);
const ObjectEncryptor& encryptor(int version);
const std::string& password();
// The master keys of the version's key file (for versions 2 and 3: the AES
// key, the HMAC key and, in version 3, the id salt).
const Data& masterKeys(int version);
// A fixture file of tests/fixtures/repo/crypto.
Data fixture(const std::string& name);
// The local cache folder of a computer.
std::string cacheFolder(const std::string& computerUUID);

}  // namespace fuzzcrypto
