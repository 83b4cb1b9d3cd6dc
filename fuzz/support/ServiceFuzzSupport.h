#pragma once
// What the targets of the JSON service clients share:
// - NamedHostPages: ServedPages over TLS standing in for the services' own
//   host names, reached through the HTTP layer's connect-to hook and
//   verified against a throw-away CA of the run (both set in this
//   process's environment);
// - NoWaitEnvironment: the retry loops' clock stands still and their
//   pauses are not taken;
// - NoRetryDelegate: no transient error is retried on the delegate's word
//   (the clients' own retries without asking still run).
// Header-only.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "keelson/s3/support/TestCertificates.h"
#include "keelson/servicerequest/ServiceRequestEnvironment.h"
#include "keelson/itemfs/TargetConnectionDelegate.h"
#include "support/FuzzSupport.h"
#include "support/ServedPages.h"

namespace fuzzsupport {

// Made once per process, after setUpProcess() (the certificates go into
// the private home). `base` is what "@BASE@" stands for in the pages.
inline std::unique_ptr<ServedPages> namedHostPages(const std::vector<std::string>& hosts, const std::string& base,
                                                   const std::string& contentType) {
  TestCertificates certificates(home(), hosts);
  FUZZ_CHECK(certificates.ok());
  auto pages = std::make_unique<ServedPages>(certificates.certFile(), certificates.keyFile(), contentType);
  pages->setBase(base);
  std::string connectTo;
  for (const std::string& host : hosts) {
    connectTo += (connectTo.empty() ? "" : ",") + host + ":443:127.0.0.1:" + std::to_string(pages->port());
  }
  setenv("KIV_TEST_CONNECT_TO", connectTo.c_str(), 1);
  setenv("KIV_TEST_CA_FILE", certificates.caFile().c_str(), 1);
  return pages;
}

class NoWaitEnvironment : public ServiceRequestEnvironment {
 public:
  Date now() override { return Date(1700000000.0); }
  bool sleep(double, const std::function<bool()>& shouldEnd) override { return !(shouldEnd && shouldEnd()); }
  uint32_t random() override { return 0; }
};

class NoRetryDelegate : public TargetConnectionDelegate {
 public:
  bool targetConnectionShouldRetryOnTransientError(Error*) override { return false; }
};

}  // namespace fuzzsupport
