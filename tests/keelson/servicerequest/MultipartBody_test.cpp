// Multipart bodies byte for byte, with both line ends.
#include "keelson/servicerequest/MultipartBody.h"

#include <gtest/gtest.h>

namespace {
std::string text(const Data& d) { return std::string(d.begin(), d.end()); }
}  // namespace

TEST(MultipartBody, RelatedBodyWithLineFeeds) {
  MultipartBody body("B0UND", MultipartBody::LineEnd::kLF);
  body.addPart({"Content-Type: application/json; charset=UTF-8"}, std::string("{\"name\":\"x\"}"));
  const Data bytes = {0x00, '\n', 0xff};
  body.addPart({"Content-Type: binary/octet-stream"}, bytes);
  EXPECT_EQ(text(body.finish()),
            std::string("--B0UND\nContent-Type: application/json; charset=UTF-8\n\n{\"name\":\"x\"}\n"
                        "--B0UND\nContent-Type: binary/octet-stream\n\n") +
                std::string("\x00\n\xff", 3) + "\n--B0UND--\n");
}

TEST(MultipartBody, FormDataBodyWithCarriageReturns) {
  MultipartBody body("b", MultipartBody::LineEnd::kCRLF);
  body.addPart(
      {"Content-Disposition: form-data; name=\"content\"; filename=\"f\"", "Content-Type: application/octet-stream"},
      std::string("DATA"));
  EXPECT_EQ(text(body.finish()),
            "--b\r\nContent-Disposition: form-data; name=\"content\"; filename=\"f\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\nDATA\r\n--b--\r\n");
  // A part with no header lines and no bytes, and a body with no part.
  MultipartBody empty("e", MultipartBody::LineEnd::kLF);
  empty.addPart({}, Data());
  EXPECT_EQ(text(empty.finish()), "--e\n\n\n--e--\n");
  EXPECT_EQ(text(MultipartBody("z", MultipartBody::LineEnd::kCRLF).finish()), "--z--\r\n");
}

TEST(MultipartBody, NewBoundariesAreFreshUUIDs) {
  const std::string a = MultipartBody::newBoundary(), b = MultipartBody::newBoundary();
  EXPECT_EQ(a.size(), 36u);
  EXPECT_NE(a, b);
}
