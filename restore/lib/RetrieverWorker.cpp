#include "restore/lib/RetrieverWorker.h"

#include "keelson/shared/ExceptionError.h"
#include "keelson/shared/ThreadStart.h"
#include "keelson/shared/WaitScope.h"
#include "restore/lib/Retriever.h"
#include "restore/lib/RetrieverItem.h"

bool RetrieverWorker::start(Error* error) {
  // The worker's waits answer to the restore, as those of the thread that
  // starts it do.
  return ThreadStart::start(&thread_, "a restore worker", WaitScope::carrying([this] { run(); }), error);
}

void RetrieverWorker::join() {
  if (thread_.joinable()) thread_.join();
}

void RetrieverWorker::run() {
  std::string path;
  try {
    for (;;) {
      std::shared_ptr<RetrieverItem> item = retriever_->nextItem();
      if (!item) break;
      path = item->path();
      Error error;
      if (!item->restore(&error)) {
        // A failed item never fails the restore; the answer is ignored.
        retrieverDelegate_->retrieverErrorMessage(error.description(), item->path());
      }
      // The item, with the tree, node and data it held, is released here,
      // before the next one is taken.
    }
  } catch (...) {
    retriever_->workerDidFail(std::current_exception(), path);
  }
}
