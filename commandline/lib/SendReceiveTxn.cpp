/*
 * Runs one request and reply over a pair of streams, stopping at the first step that fails.
 */
#include "commandline/lib/SendReceiveTxn.h"

#include "keelson/io/DataIO.h"
#include "keelson/shared/Log.h"

bool SendReceiveTxn::executeWithOutputStream(BufferedOutputStream& os, BufferedInputStream& is,
                                             const std::string& messageType) {
  VTLogDebug("sending %@ (%lu bytes)", messageType, static_cast<unsigned long>(sendbuf_.size()));
  recvbuf_.clear();
  Error error;
  // Without the flush, the request could sit in the buffer while the read waits for its reply.
  success_ = DataIO::write(sendbuf_, os, &error) && os.flush(&error) &&
             DataIO::read(&recvbuf_, is, &error);
  if (!success_) {
    VTLogError("error receiving message from Kiv Agent: %@", error);
    error_ = error;
  }
  return success_;
}
