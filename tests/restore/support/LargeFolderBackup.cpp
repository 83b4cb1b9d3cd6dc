/*
 * Builds a backup of one very large folder and keeps it on disk for reuse, then copies it to other
 * targets on request. largeFolderBackup() takes a lock, compares a stored stamp with that of the
 * running program, and either reads the saved result back or makes the source, the backup and the
 * result file anew. copyToTarget() takes such a backup, uploads its files under a fresh target
 * UUID and prepares the home folder that a restore starts from. The state shared between processes
 * is the folder on disk, which is why checking and building happen under the lock.
 */
#include "restore/support/LargeFolderBackup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "keelson/keychain/AppKeychain.h"
#include "keelson/listingcache/ItemsDB.h"
#include "keelson/shared/CompressionType.h"
#include "keelson/shared/StringExtra.h"
#include "keelson/shared/UserLibrary.h"
#include "keelson/targetconnection/TargetConnection.h"
#include "keelson/targets/Target.h"
#include "keelson/targets/TargetFactory.h"
#include "repo/BlobKey.h"
#include "repo/Bucket.h"
#include "restore/support/EndToEndRestore.h"

namespace fs = std::filesystem;

namespace endtoend {

namespace {

// Bumped whenever what the backup holds changes.
constexpr const char* kLayoutVersion = "large-folder 1";

// The name becomes part of the backup's folder name, so backups of different compression types lie
// side by side. A type that is neither gzip nor LZ4 counts as "none".
std::string compressionName(int32_t type) {
  return type == kCompressionTypeGzip ? "gzip" : type == kCompressionTypeLZ4 ? "lz4" : "none";
}

// What identifies the build of the running program: a rebuilt program
// makes its backups anew.
std::string programStamp(std::string* name) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  *name = exe.filename().string();
  struct stat st {};
  // stat() follows the link, so size and time are those of the executable itself.
  stat("/proc/self/exe", &st);
  std::ostringstream out;
  // The stamp is compared for equality and never parsed, so the nanoseconds need no padding.
  out << kLayoutVersion << " " << st.st_size << " " << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
  return out.str();
}

std::string readFile(const std::string& path) {
  // A file that cannot be opened yields no text and no error. For the stamp that means a mismatch,
  // and so a new build.
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Holds an exclusive lock on the file for the object's life.
class LockFile {
 public:
  // Close-on-exec matters here: an flock lock belongs to the open file description, so a child
  // process that inherited the descriptor would keep the lock after this object closed its own.
  explicit LockFile(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    // Waits as long as another holder has the lock, which may be the whole time of a build.
    if (fd_ >= 0) flock(fd_, LOCK_EX);
  }
  ~LockFile() {
    // Closing releases the lock. The file itself stays, since removing it would let one process
    // lock a new file while another still holds the old one.
    if (fd_ >= 0) close(fd_);
  }
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  const int fd_;
};

// The folder's files: empty, with unique names of kNameLength letters and
// digits and modification times spread over years.
bool writeSource(const std::string& folder, std::string* failure) {
  fs::create_directories(folder);
  // A fixed start value gives the same sequence in each build. It must not be 0, because the
  // shifts and XORs would then return 0 forever.
  uint64_t x = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  char name[LargeFolderBackup::kNameLength + 1];
  for (int i = 0; i < LargeFolderBackup::kFileCount; ++i) {
    // The index alone makes a name unique, whatever letters follow. "IMG_000042_" takes 11
    // characters, and the loop fills the other 244 up to 255, the longest name common Linux file
    // systems allow.
    int at = snprintf(name, sizeof name, "IMG_%06d_", i);
    for (; at < static_cast<int>(LargeFolderBackup::kNameLength); ++at) name[at] = kLetters[next() % 62];
    name[LargeFolderBackup::kNameLength] = 0;
    const std::string path = folder + "/" + name;
    // O_EXCL makes a leftover file an error, so the folder must be empty of earlier names;
    // largeFolderBackup() removes the old one first.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      *failure = "cannot create " + path;
      return false;
    }
    close(fd);
    // The seconds fall between 1300000000 and 1599999999, and the nanoseconds are below one full
    // second.
    setTimes(path, static_cast<time_t>(1300000000 + next() % 300000000), static_cast<long>(next() % 1000000000));
  }
  // This comes after the loop because creating a file in the folder changes the folder's
  // modification time.
  setTimes(folder, 1400000000, 123456789);
  return true;
}

std::optional<BlobKey> keyFromLines(const std::map<std::string, std::string>& lines, const std::string& prefix,
                                    int32_t compressionType) {
  auto sha1 = lines.find(prefix + "BlobKey");
  if (sha1 == lines.end()) return std::nullopt;
  const std::string base = prefix == "commit" ? "commit" : "rootTree";
  // The at() calls and std::stoul throw on a missing or unreadable line. resultFromText() catches
  // that, so this function has to be called inside its try block.
  return BlobKey::createWithSHA1(sha1->second,
                                 static_cast<uint32_t>(std::stoul(lines.at(base + "StorageType"))),
                                 lines.at(base + "Stretched") == "1", compressionType, nullptr);
}

// The result written by fixturebuilder::describe(), read back.
std::optional<fixturebuilder::Result> resultFromText(const std::string& text) {
  std::map<std::string, std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The line is split at its first '=', so a value may hold more of them: "endpoint=x=y" gives
    // the value "x=y". Lines without one are ignored.
    const size_t eq = line.find('=');
    if (eq != std::string::npos) lines[line.substr(0, eq)] = line.substr(eq + 1);
  }
  fixturebuilder::Result r;
  try {
    r.targetUUID = lines.at("targetUUID");
    r.computerUUID = lines.at("computerUUID");
    r.bucketUUID = lines.at("bucketUUID");
    r.bucketName = lines.at("bucketName");
    r.storageType = static_cast<uint32_t>(std::stoul(lines.at("storageType")));
    r.encryptionVersion = std::stoi(lines.at("encryptionVersion"));
    r.endpoint = lines.at("endpoint");
    r.rootItemName = lines.at("rootItemName");
    r.treeVersion = std::stoi(lines.at("treeVersion"));
    r.treeCompressionType = std::stoi(lines.at("treeCompressionType"));
    r.commitBlobKey = keyFromLines(lines, "commit", kCompressionTypeNone);
    // Uses treeCompressionType, so that line has to be read before this one. The commit key is
    // made as uncompressed.
    r.treeBlobKey = keyFromLines(lines, "rootTree", r.treeCompressionType);
  } catch (const std::exception&) {
    // A damaged or incomplete result is not reported as an error: the caller takes it as no saved
    // result and builds the backup again.
    return std::nullopt;
  }
  if (!r.commitBlobKey || !r.treeBlobKey) return std::nullopt;
  return r;
}

}  // namespace

std::optional<LargeFolderBackup> largeFolderBackup(int32_t treeCompressionType, std::string* failure) {
  std::string program;
  const std::string stamp = programStamp(&program);
  // Each test program has its own folder. With a shared one, two programs would find each other's
  // stamps and rebuild in turn.
  const std::string base = std::string(KIV_BINARY_DIR) + "/test-fixtures/" + program;
  std::error_code ec;
  fs::create_directories(base, ec);
  // The folder must exist before the lock file can be created in it. The lock covers all
  // compression types of this program and is held until the function returns.
  LockFile lock(base + "/lock");
  if (!lock.ok()) {
    *failure = "cannot lock " + base + "/lock";
    return std::nullopt;
  }
  const std::string folder = base + "/large-folder-" + compressionName(treeCompressionType);
  LargeFolderBackup backup;
  backup.source = folder + "/source/Archive";
  backup.targetFolder = folder + "/target";
  fixturebuilder::Options options;
  // The options are not given another password below, so this default is the one the fixture is
  // built with, and it holds for a reused backup too.
  backup.password = options.password;

  if (readFile(folder + "/stamp") == stamp) {
    std::optional<fixturebuilder::Result> r = resultFromText(readFile(folder + "/result"));
    if (r) {
      backup.result = std::move(*r);
      return backup;
    }
  }
  // Clears what an outdated or interrupted build left, its stamp included, before any new file is
  // written.
  fs::remove_all(folder, ec);
  if (!writeSource(backup.source, failure)) return std::nullopt;
  options.sourcePath = backup.source;
  options.targetPath = backup.targetFolder;
  options.home = folder + "/home";
  options.treeCompressionType = treeCompressionType;
  Error error;
  std::optional<fixturebuilder::Result> r = fixturebuilder::buildFixture(options, &error);
  if (!r) {
    *failure = error.fullDescription();
    return std::nullopt;
  }
  backup.result = std::move(*r);
  std::ofstream(folder + "/result") << fixturebuilder::describe(backup.result);
  // The stamp is written last. If the program stops earlier, no stamp is there, and the next call
  // builds again instead of reading a half-made backup.
  std::ofstream(folder + "/stamp") << stamp;
  return backup;
}

std::optional<fixturebuilder::Result> copyToTarget(const LargeFolderBackup& backup, const std::string& endpoint,
                                                   const std::string& secret,
                                                   const std::optional<std::string>& passphrase,
                                                   const std::string& home, Error* error) {
  fixturebuilder::Result r = backup.result;
  // A UUID of its own keeps the keychain entries, target file and caches of this copy apart from
  // those of the original and of other copies.
  r.targetUUID = stringWithRandomUUID();
  std::optional<URL> url = URL::create(endpoint);
  if (!url) {
    setError(error, Error::make(fixturebuilder::kErrorDomain, -1, "invalid endpoint '%@'", endpoint));
    return std::nullopt;
  }
  std::shared_ptr<Target> target = Target::create(r.targetUUID, *url, TargetSchedule::withDefaults(), false, 0, 0,
                                                  false, std::nullopt, false, std::nullopt, false, 4);
  r.endpoint = target->endpoint().absoluteString();
  fs::create_directories(home);
  fixturebuilder::detail::ScopedHome scopedHome(home);
  const std::string configPath = home + "/Library/Kiv/config";
  // The label is derived from the last component of the endpoint's path and the computer's UUID,
  // so it has to be computed for the new target and cannot be taken over from the original.
  const std::string passwordLabel = AppKeychain::sharedAppKeychain().encryptionPasswordLabelForS3BucketName(
      target->endpoint().lastPathComponent(), r.computerUUID);
  std::vector<std::array<std::string, 3>> items = {{Target::kSecretLabel, r.targetUUID, secret},
                                                     {passwordLabel, r.computerUUID, backup.password}};
  if (passphrase) items.push_back({Target::kPassphraseLabel, r.targetUUID, *passphrase});
  // The connection below is given the target but no secret, so the keychain file has to be written
  // before the upload starts.
  if (!fixturebuilder::detail::writeKeychainItems(configPath + "/keychain.json", items, error)) return std::nullopt;
  {
    TargetConnection connection(target);
    const std::string prefix = connection.pathPrefix();
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(backup.targetFolder)) {
      if (!entry.is_regular_file()) continue;
      // The path below the old target folder is kept under the new prefix: "a/b" in the folder
      // goes to prefix + "/a/b". Folders are skipped, as each file's path already carries them.
      const std::string relative = fs::relative(entry.path(), backup.targetFolder).string();
      const std::string text = readFile(entry.path().string());
      if (!connection.writeData(Data(text.begin(), text.end()), prefix + "/" + relative, nullptr, nullptr, error)) {
        return std::nullopt;
      }
    }
  }
  TargetFactory targets(configPath + "/targets", home + "/Library/Kiv/Cache.noindex");
  if (!targets.saveTarget(*target, error)) return std::nullopt;
  // A restore starts as on another computer: nothing of the copy's is cached.
  ItemsDB::sharedItemsDB().destroyForTargetUUID(r.targetUUID, nullptr);
  std::error_code ec;
  // The error code is ignored because there may be no cache folder to remove.
  fs::remove_all(UserLibrary::kivCachePath() + "/" + r.targetUUID, ec);
  r.bucket = std::make_shared<Bucket>(target, r.bucketUUID, r.bucketName, r.computerUUID, backup.source,
                                      std::nullopt, r.storageType);
  return r;
}

}  // namespace endtoend
