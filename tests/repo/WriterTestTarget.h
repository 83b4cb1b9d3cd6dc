#pragma once
// The folder target of the read-path tests (RepoTestTarget) with what the
// writer-side tests add: a repository opened on it, a clock that does not
// wait and records its sleeps, and helpers that store blobs and list what
// lies at the target.
#include <dirent.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "keelson/shared/CompressionType.h"
#include "keelson/shared/DataExtra.h"
#include "repo/Repo.h"
#include "repo/RepoClock.h"
#include "repo/RepoTestTarget.h"

namespace writertest {

// A settable time; sleeps return at once and are recorded, and may run a
// hook (which can change what the target shows).
class FakeClock : public RepoClock {
 public:
  explicit FakeClock(Date now = Date(1700000000)) : now_(now) {}
  Date now() const override {
    std::lock_guard<std::mutex> g(lock_);
    return now_;
  }
  void sleep(double seconds) const override {
    std::function<void(size_t)> hook;
    size_t n;
    {
      std::lock_guard<std::mutex> g(lock_);
      sleeps_.push_back(seconds);
      n = sleeps_.size();
      hook = onSleep_;
    }
    if (hook) hook(n);
  }
  void setNow(Date now) {
    std::lock_guard<std::mutex> g(lock_);
    now_ = now;
  }
  void setOnSleep(std::function<void(size_t)> hook) {
    std::lock_guard<std::mutex> g(lock_);
    onSleep_ = std::move(hook);
  }
  std::vector<double> sleeps() const {
    std::lock_guard<std::mutex> g(lock_);
    return sleeps_;
  }

 private:
  mutable std::mutex lock_;
  Date now_;
  mutable std::vector<double> sleeps_;
  std::function<void(size_t)> onSleep_;
};

class WriterTestTarget : public repotarget::RepoTestTarget {
 protected:
  void TearDown() override {
    repo.reset();
    RepoTestTarget::TearDown();
  }

  // Opens (or reopens) the repository of the test's backup set.
  void openRepo(uint32_t storageType = kStorageTypeS3) {
    repo.reset();
    Error error;
    repo = Repo::create(bucket(storageType), nullptr, nullptr, nullptr, &error);
    ASSERT_TRUE(repo) << error.fullDescription();
    repo->setClock(clock);
  }

  // Stores the plaintext as a data blob the way a backup does; the key.
  BlobKey storeBlob(const Data& plaintext, int32_t compressionType = kCompressionTypeLZ4,
                    bool* uploaded = nullptr) {
    if (plaintext.empty()) compressionType = kCompressionTypeNone;
    Error error;
    std::optional<Data> compressed = compress(plaintext, compressionType, &error);
    EXPECT_TRUE(compressed) << error.fullDescription();
    bool up = false;
    std::optional<BlobKey> key;
    if (repo->objectEncryptorVersion() == 1) {
      std::optional<Data> stored = repo->encryptV1Data(*compressed, &error);
      EXPECT_TRUE(stored) << error.fullDescription();
      key = repo->blobKeyForV1Data(*stored, compressionType, &error);
      EXPECT_TRUE(key) << error.fullDescription();
      EXPECT_TRUE(repo->putBlobKeyV1CompressedEncryptedData(*key, *stored, &up, nullptr, &error))
          << error.fullDescription();
    } else {
      key = repo->blobKeyForV2Data(plaintext, compressionType, &error);
      EXPECT_TRUE(key) << error.fullDescription();
      EXPECT_TRUE(repo->putBlobKeyV2CompressedData(*key, *compressed, &up, nullptr, &error))
          << error.fullDescription();
    }
    if (uploaded) *uploaded = up;
    return *key;
  }

  // The plaintext of a data blob as a restore gets it.
  Data readBlob(Repo& from, const BlobKey& key) {
    Error error;
    std::optional<Data> data = from.dataForBlobKey(key, &error);
    EXPECT_TRUE(data) << error.fullDescription();
    if (!data) return Data();
    std::optional<Data> plain = uncompress(*data, key.compressionType(), &error);
    EXPECT_TRUE(plain) << error.fullDescription();
    return plain.value_or(Data());
  }

  // The names in a folder of the target ("" when it does not exist).
  std::vector<std::string> listFolder(const std::string& path) const {
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    if (!dir) return names;
    while (struct dirent* e = readdir(dir)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
  }
  // The pack files of a pack set at the target.
  std::vector<std::string> packFiles(const std::string& packSetName, bool glacier = false) const {
    std::vector<std::string> packs;
    for (const std::string& name :
         listFolder(targetPath + (glacier ? "/glacier/" : "/") + repotarget::kComputerUUID + "/packsets/" +
                    packSetName)) {
      if (name.size() > 5 && name.compare(name.size() - 5, 5, ".pack") == 0) packs.push_back(name);
    }
    return packs;
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::unique_ptr<Repo> repo;
};

// Data of a given length that compresses poorly.
inline Data noise(size_t length, uint32_t seed) {
  Data d(length);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : d) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return d;
}

}  // namespace writertest
