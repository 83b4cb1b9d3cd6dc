// A byte count sent without waiting: its answer is read by the next caller
// of the mux or by its own await, whichever comes first, so each message is
// answered before the next goes out; the observer hears every such answer.
#include "restore/lib/RetrieverDelegateMux.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// A pipe whose answers are read in a step of their own; it records what
// goes out and fails the test when a message goes out before the one before
// it was answered.
class SplitDelegate : public RetrieverDelegate {
 public:
  bool retrieverMessageDidChange(const std::optional<std::string>& m) override { return sync("1 " + m.value_or("")); }
  bool retrieverFileBytesRestoredDidChange(uint64_t b) override { return sync("2 " + std::to_string(b)); }
  bool retrieverTotalFileBytesToRestoreDidChange(uint64_t b) override { return sync("3 " + std::to_string(b)); }
  bool retrieverErrorMessage(const std::optional<std::string>& m, const std::optional<std::string>&) override {
    return sync("4 " + m.value_or(""));
  }
  bool retrieverDidSucceed() override { return sync("5"); }
  bool retrieverDidFail(const Error*) override { return sync("6"); }
  bool canAnswerLater() const override { return later; }
  void sendFileBytesRestored(uint64_t bytes) override {
    send("2 " + std::to_string(bytes));
  }
  bool readAnswer() override {
    EXPECT_TRUE(outstanding) << "an answer read with no message out";
    outstanding = false;
    log.push_back("answer");
    return cancelNext.exchange(false);
  }

  bool later = true;
  std::atomic<bool> cancelNext{false};
  std::vector<std::string> log;

 private:
  void send(const std::string& m) {
    EXPECT_FALSE(outstanding) << m << " sent before the last message was answered";
    outstanding = true;
    log.push_back(m);
  }
  bool sync(const std::string& m) {
    send(m);
    return readAnswer();
  }
  bool outstanding = false;
};

TEST(RetrieverDelegateMux, AnswersOfCountsSentWithoutWaiting) {
  for (bool later : {true, false}) {
    SCOPED_TRACE(later ? "answered later" : "answered at once");
    SplitDelegate delegate;
    delegate.later = later;
    RetrieverDelegateMux mux(&delegate);
    std::vector<bool> heard;
    mux.setAnswerObserver([&](bool cancel) { heard.push_back(cancel); });
    uint64_t total = 0;
    auto first = mux.beginFileBytesRestored([&] { return total += 10; });
    // The next message reads the count's answer before it goes out, so the
    // cancel in the answer read next is the count's (or, when the count was
    // answered at once, the status text's).
    delegate.cancelNext = true;
    EXPECT_EQ(mux.retrieverMessageDidChange(std::string("status")), !later);
    auto second = mux.beginFileBytesRestored([&] { return total += 5; });
    EXPECT_FALSE(mux.awaitAnswer(*second));
    EXPECT_FALSE(mux.awaitAnswer(*second));  // read once only
    EXPECT_EQ(mux.awaitAnswer(*first), later);
    EXPECT_EQ(heard, (std::vector<bool>{later, false}));
    EXPECT_EQ(delegate.log, (std::vector<std::string>{"2 10", "answer", "1 status", "answer", "2 15", "answer"}));
    // A cancel in a count's answer reaches the observer and its waiter.
    delegate.cancelNext = true;
    auto third = mux.beginFileBytesRestored([&] { return total += 1; });
    EXPECT_TRUE(mux.awaitAnswer(*third));
    EXPECT_TRUE(heard.back());
    EXPECT_EQ(total, 16u);
  }
}

// Threads count at once: the totals go out in the order they grow, each
// message answered before the next, and every waiter gets an answer.
TEST(RetrieverDelegateMux, CountsOfSeveralThreadsGoOutInOrder) {
  SplitDelegate delegate;
  RetrieverDelegateMux mux(&delegate);
  std::atomic<int> answers{0};
  mux.setAnswerObserver([&](bool) { ++answers; });
  uint64_t total = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto pending = mux.beginFileBytesRestored([&] { return total += 1; });
        std::this_thread::yield();
        mux.awaitAnswer(*pending);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answers.load(), 800);
  uint64_t last = 0;
  int counts = 0;
  for (const std::string& m : delegate.log) {
    if (m.rfind("2 ", 0) != 0) continue;
    const uint64_t value = std::stoull(m.substr(2));
    EXPECT_EQ(value, last + 1);
    last = value;
    ++counts;
  }
  EXPECT_EQ(counts, 800);
}

}  // namespace
