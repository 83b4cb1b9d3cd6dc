/*
 * Loads recorded bytes from the source tree and wraps them in buffered readers. The same bytes can
 * be parsed through a stream built from the data itself and through one that offers nothing but
 * read, so both ways a parser may meet its input are covered.
 */
#include "repo/support/RepoFixtures.h"

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "keelson/io/DataInputStream.h"

namespace repotest {

namespace {
class OpaqueInputStream : public InputStream {
 public:
  explicit OpaqueInputStream(Data d) : d_(std::move(d)) {}
  int64_t read(uint8_t* buffer, uint64_t length, Error*) override {
    // Clamped to what is left: with 10 bytes and pos_ at 8, a read of 5 copies 2, and the next one
    // returns 0.
    size_t n = std::min<size_t>(static_cast<size_t>(length), d_.size() - pos_);
    memcpy(buffer, d_.data() + pos_, n);
    pos_ += n;
    return static_cast<int64_t>(n);
  }

 private:
  Data d_;
  size_t pos_ = 0;
};
}  // namespace

Data fixture(const std::string& name) {
  std::string path = std::string(KIV_SOURCE_DIR) + "/tests/fixtures/repo/" + name;
  std::ifstream f(path, std::ios::binary);
  EXPECT_TRUE(f.good()) << "missing fixture " << path;
  return Data(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::shared_ptr<BufferedInputStream> reader(const Data& d) {
  return std::make_shared<BufferedInputStream>(std::make_shared<DataInputStream>(d, "fixture"));
}

std::shared_ptr<BufferedInputStream> opaqueReader(const Data& d) {
  return std::make_shared<BufferedInputStream>(std::make_shared<OpaqueInputStream>(d));
}

// n must not exceed d.size(), because the iterator range is not clamped.
Data prefix(const Data& d, size_t n) { return Data(d.begin(), d.begin() + static_cast<ptrdiff_t>(n)); }

}  // namespace repotest
