/*
 * Sums the received and sent byte columns over the interface rows of a /proc/net/dev table. The
 * short overload supplies the real path and the other one parses; each failure goes through one
 * helper that fills the error and yields false.
 */
#include "keelson/shared/Sysctl.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "keelson/shared/ErrorCodes.h"

namespace {

bool fail(int e, Error* error) {
  setError(error, Error::make(kUnixErrorDomain, e, "sysctl: %s", strerror(e)));
  return false;
}

}  // namespace

bool Sysctl::networkBytesIn(uint64_t* bytesIn, uint64_t* bytesOut, Error* error) {
  return networkBytesIn(bytesIn, bytesOut, kNetDevPath, error);
}

bool Sysctl::networkBytesIn(uint64_t* bytesIn, uint64_t* bytesOut, const std::string& path,
                            Error* error) {
  // Zeroed before the open, so a failure leaves 0 in both; the totals are stored only once the
  // whole table has been read.
  if (bytesIn) *bytesIn = 0;
  if (bytesOut) *bytesOut = 0;
  std::ifstream in(path);
  if (!in) return fail(errno ? errno : ENOENT, error);
  uint64_t totalIn = 0, totalOut = 0;
  std::string line;
  int lineNumber = 0;
  while (std::getline(in, line)) {
    // Two header lines, then "name: rx-bytes rx-packets ... (8 receive and
    // 8 transmit columns)".
    if (++lineNumber <= 2) continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos) return fail(EINVAL, error);
    std::istringstream fields(line.substr(colon + 1));
    std::vector<uint64_t> columns;
    uint64_t value;
    while (fields >> value) columns.push_back(value);
    // A word that is not a number stops the extraction before the end of the row, so eof() tells a
    // fully numeric row from a malformed one.
    if (columns.size() < 16 || !fields.eof()) return fail(EINVAL, error);
    // Counters are summed modulo 2^64, as the kernel's own counters wrap.
    totalIn += columns[0];
    // Index 8 is the first transmit column, after the eight receive columns 0 to 7.
    totalOut += columns[8];
  }
  if (in.bad()) return fail(EIO, error);
  if (bytesIn) *bytesIn = totalIn;
  if (bytesOut) *bytesOut = totalOut;
  return true;
}
