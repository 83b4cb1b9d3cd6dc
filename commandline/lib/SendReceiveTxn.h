#pragma once
// One exchange with the parent on kiv_updater's pipes: the payload goes out
// as one DataIO value (UInt64 big-endian byte count, then the bytes), is
// flushed, and exactly one DataIO value is read back. The reply is kept but
// not interpreted.
//
// Not thread-safe; KivUpdater runs each exchange under its lock.
#include <string>

#include "keelson/io/BufferedInputStream.h"
#include "keelson/io/BufferedOutputStream.h"
#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"

class SendReceiveTxn {
 public:
  explicit SendReceiveTxn(Data sendbuf) : sendbuf_(std::move(sendbuf)) {}

  // Clears recvbuf, writes sendbuf, flushes and reads the reply. On failure
  // logs "error receiving message from Kiv Agent: %@" at error level and
  // keeps the stream error in error(). `messageType` only names the
  // exchange; it is never written.
  bool executeWithOutputStream(BufferedOutputStream& os, BufferedInputStream& is,
                               const std::string& messageType);

  bool success() const { return success_; }
  const Data& sendbuf() const { return sendbuf_; }
  const Data& recvbuf() const { return recvbuf_; }
  const Error& error() const { return error_; }

 private:
  bool success_ = false;
  const Data sendbuf_;
  Data recvbuf_;
  Error error_;
};
