#pragma once
// One restore worker: a thread that takes items from the driver until none
// is left, runs each, and reports a failed item as message 4. The driver
// joins the thread (start() and join()).
#include <thread>

class Retriever;
class RetrieverDelegate;

class RetrieverWorker {
 public:
  // `retriever` and `retrieverDelegate` (the mux) must outlive the worker.
  RetrieverWorker(Retriever* retriever, RetrieverDelegate* retrieverDelegate)
      : retriever_(retriever), retrieverDelegate_(retrieverDelegate) {}
  RetrieverWorker(const RetrieverWorker&) = delete;
  RetrieverWorker& operator=(const RetrieverWorker&) = delete;

  void start();
  void join();

 private:
  void run();

  Retriever* const retriever_;
  RetrieverDelegate* const retrieverDelegate_;
  std::thread thread_;
};
