#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include "keelson/io/BufferedInputStream.h"
#include "keelson/io/DataInputStream.h"
#include "keelson/io/support/ScratchFolder.h"
#include "keelson/plist/ArrayNode.h"
#include "keelson/plist/BinaryPListReader.h"
#include "keelson/plist/BinaryPListWriter.h"
#include "keelson/plist/BooleanNode.h"
#include "keelson/plist/DictNode.h"
#include "keelson/plist/IntegerNode.h"
#include "keelson/plist/RealNode.h"
#include "keelson/plist/StringNode.h"

namespace {

// "01 00 ff" -> {0x01, 0x00, 0xff}; blanks are ignored.
Data hex(const std::string& text) {
  Data d;
  std::string digits;
  for (char c : text) {
    if (isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    d.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return d;
}

std::string toHex(const Data& d) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < d.size(); ++i) {
    snprintf(buf, sizeof(buf), i ? " %02x" : "%02x", d[i]);
    s += buf;
  }
  return s;
}

Data operator+(Data a, const Data& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Data binary(const DictNode& d) {
  Data out;
  BinaryPListWriter writer(&out);
  writer.write(d);
  return out;
}

DictNode richDict() {
  DictNode d;
  d.putLongLong(-2, "z");
  d.putString("text", "a");
  d.putString(std::nullopt, "absent");
  d.putBoolean(true, "yes");
  d.putDouble(2.5, "real");
  auto list = std::make_shared<ArrayNode>();
  list->add(std::make_shared<IntegerNode>(7));
  list->add(std::make_shared<ArrayNode>());
  auto inner = std::make_shared<DictNode>();
  inner->putBoolean(false, "no");
  list->add(inner);
  d.put(list, "list");
  d.put(std::make_shared<DictNode>(), "empty");
  return d;
}

TEST(BinaryPList, ExactBytes) {
  EXPECT_EQ(toHex(binary(DictNode())), "00 00 00 00");

  DictNode one;
  one.putInt(1, "a");
  EXPECT_EQ(binary(one), hex("00000001 01 0000000000000001 61 00000001 0000000000000001"));

  DictNode real;
  real.putDouble(2.5, "r");
  EXPECT_EQ(binary(real), hex("00000001 01 0000000000000001 72 00000008 01 0000000000000008") +
                              dataFromString("2.500000"));
  // Appends to what the buffer holds.
  Data out = hex("ff");
  BinaryPListWriter writer(&out);
  writer.write(DictNode());
  EXPECT_EQ(toHex(out), "ff 00 00 00 00");
}

TEST(BinaryPList, RoundTripKeepsOrderAndAbsentStrings) {
  DictNode d = richDict();
  Error error;
  auto back = DictNode::dictNodeWithBinaryData(binary(d), &error);
  ASSERT_TRUE(back) << error.description();
  EXPECT_TRUE(*back == d) << back->description();
  EXPECT_EQ(back->orderedKeySet(), d.orderedKeySet());
  EXPECT_EQ(back->stringNodeForKey("absent")->stringValue(), std::nullopt);

  auto empty = DictNode::dictNodeWithBinaryData(hex("00000000"), &error);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 0u);
}

TEST(BinaryPList, RepeatedKeyKeepsLaterValueAndAbsentKeyIsDropped) {
  Data bytes = hex("00000003"
                   "01 0000000000000001 61  00000001 0000000000000001"   // a = 1
                   "00                      00000004 01"                  // (absent key) = true
                   "01 0000000000000001 62  00000001 0000000000000002"   // b = 2
                   );
  // The count says 3; add the repeated key as a fourth entry.
  bytes[3] = 4;
  Data again = hex("01 0000000000000001 61  00000001 0000000000000003");  // a = 3
  bytes.insert(bytes.end(), again.begin(), again.end());
  Error error;
  auto d = DictNode::dictNodeWithBinaryData(bytes, &error);
  ASSERT_TRUE(d) << error.description();
  EXPECT_EQ(d->orderedKeySet(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(d->integerNodeForKey("a")->longlongValue(), 3);
}

TEST(BinaryPList, Failures) {
  struct Case {
    const char* what;
    Data bytes;
    const char* domain;
    int64_t code;
  };
  const std::vector<Case> cases = {
      {"type 3", hex("00000001 01 0000000000000001 61 00000003"), "PListErrorDomain", -1},
      {"huge count, few bytes", hex("ffffffff 01 0000000000000001 61 00000004 01"),
       "BufferedInputStreamErrorDomain", -4},
      {"huge array count", hex("00000001 01 0000000000000001 61 00000010 fffffffe"),
       "BufferedInputStreamErrorDomain", -4},
      {"absurd key length", hex("00000001 01 0000000080000001"), "InputStreamErrorDomain", -28},
  };
  for (const auto& c : cases) {
    Error error;
    EXPECT_FALSE(DictNode::dictNodeWithBinaryData(c.bytes, &error)) << c.what;
    EXPECT_EQ(error.domain(), c.domain) << c.what;
    EXPECT_EQ(error.code(), c.code) << c.what;
  }
  Error error;
  DictNode::dictNodeWithBinaryData(hex("00000001 01 0000000000000001 61 00000003"), &error);
  EXPECT_EQ(error.description(), "invalid node type");
}

// Every cut of a document fails with the end-of-stream error; none yields a
// partial dictionary.
TEST(BinaryPList, EveryTruncationFails) {
  const Data full = binary(richDict());
  for (size_t cut = 0; cut < full.size(); ++cut) {
    Error error;
    auto d = DictNode::dictNodeWithBinaryData(Data(full.begin(), full.begin() + static_cast<ptrdiff_t>(cut)), &error);
    EXPECT_FALSE(d) << "cut at " << cut;
    EXPECT_EQ(error.domain(), "BufferedInputStreamErrorDomain") << "cut at " << cut;
    EXPECT_EQ(error.code(), -4) << "cut at " << cut;
  }
}

TEST(BinaryPList, NestingIsBounded) {
  auto nested = [](int depth) {
    Data bytes = hex("00000001 01 0000000000000001 61");
    for (int i = 0; i < depth; ++i) {
      Data level = hex("00000010 00000001");  // an array holding one node
      bytes.insert(bytes.end(), level.begin(), level.end());
    }
    Data leaf = hex("00000004 01");
    bytes.insert(bytes.end(), leaf.begin(), leaf.end());
    return bytes;
  };
  Error error;
  EXPECT_TRUE(DictNode::dictNodeWithBinaryData(nested(200), &error)) << error.description();
  EXPECT_FALSE(DictNode::dictNodeWithBinaryData(nested(100000), &error));
  EXPECT_EQ(error.domain(), "PListErrorDomain");
  EXPECT_EQ(error.description(), "nodes nested too deeply");
}

TEST(BinaryPList, ReaderOverStreamAndFile) {
  EXPECT_EQ(BinaryPListReader::createWithStream(nullptr), nullptr);
  auto is = std::make_shared<BufferedInputStream>(std::make_shared<DataInputStream>(binary(richDict()), "t"));
  auto reader = BinaryPListReader::createWithStream(is);
  ASSERT_TRUE(reader);
  auto d = reader->read(nullptr);
  ASSERT_TRUE(d);
  EXPECT_TRUE(*d == richDict());

  filetest::ScratchFolder tmp;
  const std::string path = tmp / "nodes.bin";
  filetest::writeFile(path, stringFromData(binary(richDict())));
  Error error;
  auto fromFile = DictNode::dictNodeWithContentsOfBinaryFile(path, &error);
  ASSERT_TRUE(fromFile) << error.description();
  EXPECT_TRUE(*fromFile == richDict());

  EXPECT_FALSE(DictNode::dictNodeWithContentsOfBinaryFile(tmp / "missing", &error));
  EXPECT_EQ(error.domain(), "UnixErrorDomain");
  EXPECT_EQ(error.code(), ENOENT);
  EXPECT_EQ(error.description(), tmp / "missing" + ": " + strerror(ENOENT));
}

}  // namespace
