#pragma once
// One restore worker: a thread that takes items from the driver until none
// is left, runs each, and reports a failed item as message 4. The driver
// joins the thread (start() and join(); the destructor joins too). When no
// thread can be started, the driver calls run() on its own thread instead.
// An exception that escapes an item (out of memory) fails the restore: the
// worker hands it to Retriever::workerDidFail, which stops the hand-out.
#include <thread>

#include "keelson/shared/Error.h"

class Retriever;
class RetrieverDelegate;

class RetrieverWorker {
 public:
  // `retriever` and `retrieverDelegate` (the mux) must outlive the worker.
  RetrieverWorker(Retriever* retriever, RetrieverDelegate* retrieverDelegate)
      : retriever_(retriever), retrieverDelegate_(retrieverDelegate) {}
  ~RetrieverWorker() { join(); }
  RetrieverWorker(const RetrieverWorker&) = delete;
  RetrieverWorker& operator=(const RetrieverWorker&) = delete;

  // False with the error when the thread cannot be started.
  bool start(Error* error);
  void join();
  // The worker's loop, on the calling thread.
  void run();

 private:
  Retriever* const retriever_;
  RetrieverDelegate* const retrieverDelegate_;
  std::thread thread_;
};
