#pragma once
// A certificate authority made by the test process itself, with its key, so
// that a test can have a certificate for any host name it serves: a fresh
// EC P-256 key and self-signed CA certificate, and leaf certificates signed
// by it for the names given (subjectAltName entries: IP addresses for the
// names that parse as one, DNS names, wildcards included, for the others).
// All files are PEM in a private temporary folder that goes away with the
// object; the shared one lives until the process ends.
//
// To trust it, point KIV_TEST_CA_FILE at certificateFile(); to serve with a
// leaf, give it to TestHTTPServer. Any failure is fatal (the test cannot
// go on without its certificates). Thread-safe.
#include <map>
#include <mutex>
#include <string>
#include <vector>

class TestCA {
 public:
  // A certificate and its private key.
  struct Leaf {
    std::string certificateFile;
    std::string keyFile;
  };

  // The CA of this test process, made on first use.
  static TestCA& shared();

  // A CA of its own (for example one the code under test must not trust).
  TestCA();
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  const std::string& certificateFile() const { return certificateFile_; }
  const std::string& keyFile() const { return keyFile_; }

  // A certificate for exactly these names, valid from an hour ago for 30
  // days, signed by this CA; made once for each list of names.
  Leaf leafFor(const std::vector<std::string>& names);
  // 127.0.0.1 and localhost: what the loopback test servers answer as.
  Leaf loopbackLeaf() { return leafFor({"127.0.0.1", "localhost"}); }

 private:
  std::string folder_;
  std::string certificateFile_;
  std::string keyFile_;
  std::mutex lock_;  // guards the fields below
  std::map<std::vector<std::string>, Leaf> leaves_;
  long nextSerial_ = 2;
};
