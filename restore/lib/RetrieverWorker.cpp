#include "restore/lib/RetrieverWorker.h"

#include "restore/lib/Retriever.h"
#include "restore/lib/RetrieverItem.h"

void RetrieverWorker::start() {
  thread_ = std::thread([this] { run(); });
}

void RetrieverWorker::join() {
  if (thread_.joinable()) thread_.join();
}

void RetrieverWorker::run() {
  for (;;) {
    std::shared_ptr<RetrieverItem> item = retriever_->nextItem();
    if (!item) break;
    Error error;
    if (!item->restore(&error)) {
      // A failed item never fails the restore; the answer is ignored.
      retrieverDelegate_->retrieverErrorMessage(error.description(), item->path());
    }
    // The item, with the tree, node and data it held, is released here,
    // before the next one is taken.
  }
}
