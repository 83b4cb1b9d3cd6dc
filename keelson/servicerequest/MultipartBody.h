#pragma once
// The bodies of multipart uploads ("multipart/related" of the Google
// services, "multipart/form-data" of Amazon Drive), byte for byte:
//
//   "--" B EOL, each header line of the part followed by EOL, EOL,
//   the part's bytes, EOL          (once per part)
//   "--" B "--" EOL
//
// where B is the boundary and EOL the line end the service wants: a single
// line feed (kLF) or carriage return and line feed (kCRLF). The caller
// names the boundary in its Content-Type header in the service's own form.
//
// A builder makes one body; not for use by two threads at once.
#include <string>
#include <vector>

#include "keelson/shared/Data.h"

class MultipartBody {
 public:
  enum class LineEnd { kLF, kCRLF };

  MultipartBody(std::string boundary, LineEnd lineEnd);

  // A fresh boundary: a new random UUID text.
  static std::string newBoundary();

  const std::string& boundary() const { return boundary_; }

  // Appends one part with its header lines (without line ends) and bytes.
  void addPart(const std::vector<std::string>& headerLines, const Data& bytes);
  void addPart(const std::vector<std::string>& headerLines, const std::string& text);

  // The body: the parts so far and the closing boundary line.
  Data finish() const;

 private:
  void append(const std::string& text);

  const std::string boundary_;
  const std::string eol_;
  Data body_;
};
