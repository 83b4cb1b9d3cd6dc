/*
 * Builds a folder target once per process, with a computer, master keys and an encryptor for each
 * of versions 1 to 3, all held in one State. setUp takes the vectors and key files from the
 * fixtures, puts each computer's files in its cache folder and its password in the keychain, and
 * then creates the encryptor. The accessors at the end only read State, so setUp has to run before
 * them.
 */
#include "support/FuzzCrypto.h"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "keelson/keychain/AppKeychain.h"
#include "keelson/keychain/KeychainFactory.h"
#include "keelson/keychain/MemoryKeychain.h"
#include "keelson/shared/StringExtra.h"
#include "keelson/shared/UserLibrary.h"
#include "repo/FolderTargetConnection.h"
#include "support/FuzzSupport.h"

namespace fuzzcrypto {

namespace {

constexpr const char* kTargetUUID = "7D3E2A10-5B4C-4E8F-9A61-C2B3D4E5F607";
// Indexed by encryption version; the empty slot 0 lets version 1 use index 1 without an offset.
const char* const kComputers[] = {"", "1B5E0D3A-2C4F-4A6B-8D7E-9F0A1B2C3D4E", "5C0F3A34-77E1-4D52-9E3B-0C6A2F1E8B19",
                                  "3F2E1D0C-BA98-4765-8432-10FEDCBA9876"};

struct State {
  std::shared_ptr<Target> target;
  std::shared_ptr<ObjectEncryptor> encryptors[4];
  Data masterKeys[4];
  std::string password;
};

State& state() {
  static State* s = new State();  // kept until exit
  return *s;
}

nlohmann::json vectors() {
  const Data bytes = fixture("crypto_vectors.json");
  return nlohmann::json::parse(bytes.begin(), bytes.end());
}

}  // namespace

// The stream iterators copy every byte unchanged, whitespace included. A file that cannot be
// opened ends the process instead of giving empty data.
Data fixture(const std::string& name) {
  std::ifstream in(std::string(KIV_SOURCE_DIR) + "/tests/fixtures/repo/crypto/" + name, std::ios::binary);
  if (!in.good()) fuzzsupport::checkFailed(("missing fixture " + name).c_str(), __FILE__, __LINE__);
  return Data(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string cacheFolder(const std::string& computerUUID) {
  return UserLibrary::kivCachePath() + "/" + kTargetUUID + "/" + computerUUID;
}

void setUp() {
  State& s = state();
  // The target doubles as the "done" flag, so later calls return here.
  if (s.target) return;
  // Must precede home(), which is empty until then: targetPath would become "/targets/backups" at
  // the file system root.
  fuzzsupport::setUpProcess();
  const nlohmann::json v = vectors();
  s.password = v["password"].get<std::string>();
  const std::string targetPath = fuzzsupport::home() + "/targets/backups";
  auto counters = std::make_shared<foldertarget::Counters>();
  TargetFileConnection::setFactory([counters](const std::shared_ptr<Target>& t, Error*) {
    return std::make_unique<foldertarget::FolderTargetConnection>(t, counters);
  });
  s.target = Target::create(kTargetUUID, URL::fileURLWithPath(targetPath), TargetSchedule::withDefaults(), false, 0,
                            0, false, std::nullopt, false, std::nullopt, false, 4);
  auto keychain = std::make_shared<MemoryKeychain>();
  KeychainFactory::setKeychainForTesting(keychain);
  s.masterKeys[2] = *hexStringToData(v["masterKeysV2"].get<std::string>(), nullptr);
  s.masterKeys[3] = *hexStringToData(v["masterKeysV3"].get<std::string>(), nullptr);
  s.masterKeys[1] = *hexStringToData(v["masterKeysV1"].get<std::string>(), nullptr);
  for (int version = 1; version <= 3; ++version) {
    const std::string computer = kComputers[version];
    const std::string label =
        AppKeychain::sharedAppKeychain().encryptionPasswordLabelForS3BucketName("backups", computer);
    if (!keychain->createOrUpdateItemWithLabel(label, computer, dataFromString(s.password), std::nullopt, nullptr)) {
      fuzzsupport::checkFailed("keychain item", __FILE__, __LINE__);
    }
    // The key file, and for version 1 the salt, must be in place before create below, since the
    // encryptor reads them from this folder.
    fuzzsupport::writeFile(cacheFolder(computer) + "/" + stringWithFormat("encryptionv%d.dat", version),
                           fixture(stringWithFormat("encryptionv%d.dat", version)));
    if (version == 1) {
      fuzzsupport::writeFile(cacheFolder(computer) + "/salt.dat",
                             *hexStringToData(v["v1Salt"].get<std::string>(), nullptr));
    }
    Error error;
    s.encryptors[version] = ObjectEncryptor::create(s.target, computer, nullptr, &error);
    // create is not told which version to make, so its result is compared with the version whose
    // key file was just written: on the second pass, anything but a version 2 encryptor aborts.
    // The error is printed first because checkFailed does not return.
    if (!s.encryptors[version] || s.encryptors[version]->encryptionVersion() != version) {
      fprintf(stderr, "encryptor %d: %s\n", version, error.fullDescription().c_str());
      fuzzsupport::checkFailed("encryptor", __FILE__, __LINE__);
    }
  }
}

const std::shared_ptr<Target>& target() { return state().target; }
std::string computerUUID(int version) { return kComputers[version]; }
// Dereferences the slot unchecked: slot 0 stays null, so version must be 1 to 3.
const ObjectEncryptor& encryptor(int version) { return *state().encryptors[version]; }
const std::string& password() { return state().password; }
const Data& masterKeys(int version) { return state().masterKeys[version]; }

}  // namespace fuzzcrypto
