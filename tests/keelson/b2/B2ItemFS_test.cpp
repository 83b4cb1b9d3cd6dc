// The B2 storage adapter made from a target through the adapter table, its
// operations against the loopback fake, and the B2 target verifier with an
// executor that the test thread drains as a front end's main loop would.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>

#include "keelson/b2/B2ItemFS.h"
#include "keelson/b2/B2RequestLoop.h"
#include "keelson/b2/B2TargetVerifier.h"
#include "keelson/b2/support/B2Fake.h"
#include "keelson/b2/support/B2TestSupport.h"
#include "keelson/http/support/TestHome.h"
#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/ThreadStart.h"
#include "keelson/targetconnection/ItemFSRegistry.h"
#include "keelson/targets/Target.h"
#include "keelson/targets/TargetType.h"

namespace {

using Call = B2Fake::Call;

// The letter keeps the two numbers apart: without it, process 12 with count 31 and process 123
// with count 1 would both end in 1231. Fresh names keep anything remembered for one test's key or
// bucket from answering another's.
std::string unique(const std::string& stem) {
  static std::atomic<int> n{0};
  return stem + std::to_string(getpid()) + "z" + std::to_string(++n);
}

class B2ItemFSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.ok());
    fake_.exportEnvironment();
    keyId_ = unique("key");
    fake_.addKey(keyId_, kKey);
    bucket_ = unique("bucket");
    fake_.addBucket(bucket_);
  }
  // Takes the way a real target takes: endpoint URL to Target, target type to factory, factory to
  // adapter. Fatal gtest assertions need a function that returns void, so failures here are only
  // recorded and a null pointer may come back; callers assert on the result.
  std::unique_ptr<ItemFS> adapterFor(const std::string& endpoint) {
    std::shared_ptr<Target> target =
        Target::create("5D3A9B1C-2E4F-4A6B-8C0D-1E2F3A4B5C6D", *URL::create(endpoint), TargetSchedule::withDefaults(),
                       false, 0, 0, false, std::nullopt, false, std::nullopt, false, 4);
    EXPECT_EQ(target->targetType(), kTargetTypeB2);
    ItemFSRegistry::Factory factory = ItemFSRegistry::factoryForTargetType(target->targetType());
    EXPECT_NE(factory, nullptr);
    if (!factory) return nullptr;
    const std::string secret = kKey;
    const std::optional<std::string> noProject;
    Error error;
    std::unique_ptr<ItemFS> fs = factory(ItemFSRegistry::Parameters{*target, secret, noProject}, &error);
    EXPECT_TRUE(fs) << error.fullDescription();
    return fs;
  }

  static constexpr const char* kKey = "K001adapter-key";
  TestHome home_;
  RecordingSleeper sleeper_;
  B2Fake fake_;
  std::string keyId_, bucket_;
};

// Work for the "main thread": queued by the verifier, run by the test.
class QueueExecutor : public MainThreadExecutor {
 public:
  // Blocks the calling thread until another thread has run the work through runUntil. It must not
  // be called on the thread that drains the queue, which would then wait for itself. The queued
  // lambda refers to this call's own work and done, which is why the call can't return before the
  // work has run.
  void performAndWait(const std::function<void()>& work) override {
    std::promise<void> done;
    {
      std::lock_guard<std::mutex> lock(lock_);
      queue_.push_back([&] {
        work();
        done.set_value();
      });
    }
    changed_.notify_all();
    done.get_future().wait();
  }
  // Runs queued work on the calling thread until `until` holds or the time
  // is up; false on the time-out.
  bool runUntil(const std::function<bool()>& until, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock<std::mutex> lock(lock_);
        // The wait is cut into 20 ms pieces because `until` can come true without any work being
        // queued, as when a weak pointer expires, and nothing signals that. A wake-up doesn't
        // prove that there is work, hence the second look at the queue.
        if (queue_.empty()) changed_.wait_for(lock, std::chrono::milliseconds(20));
        if (!queue_.empty()) {
          work = std::move(queue_.front());
          queue_.pop_front();
        }
      }
      if (work) {
        ++ran;
        // Runs after the lock is released, so other threads can queue more work meanwhile and the
        // work itself may take the lock.
        work();
      }
      // Checked before the deadline, so a condition that came true in the last round still counts
      // as success.
      if (until()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
    }
  }
  std::atomic<int> ran{0};

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
};

// Plain, unlocked members are enough here: the callbacks arrive on the test's thread, either
// through the executor or straight from create() when no thread could be started.
class RecordingVerifierDelegate : public B2TargetVerifierDelegate {
 public:
  void b2TargetVerifierDidSucceed(B2TargetVerifier& verifier) override {
    ++succeeded;
    // Copied here because the tests read the names only after the verifier has expired.
    names = verifier.bucketNames();
  }
  void b2TargetVerifierDidFail(B2TargetVerifier&, const Error& error) override {
    ++failed;
    this->error = error;
  }
  int succeeded = 0;
  int failed = 0;
  std::vector<std::string> names;
  Error error;
};

}  // namespace

TEST_F(B2ItemFSTest, TheAdapterOfATargetAndItsOperationsWithoutRequests) {
  std::unique_ptr<ItemFS> fs = adapterFor("b2://" + keyId_ + "@api.backblazeb2.com/" + bucket_ + "/folder");
  ASSERT_TRUE(fs);
  // The description carries scheme and host only; key id, bucket and folder of the endpoint are
  // left out.
  EXPECT_EQ(fs->itemFSDescription(), "b2://api.backblazeb2.com");
  auto* b2fs = dynamic_cast<B2ItemFS*>(fs.get());
  ASSERT_NE(b2fs, nullptr);
  EXPECT_EQ(b2fs->b2().keyId(), keyId_);
  EXPECT_FALSE(fs->canRemoveDirectoriesAtomically());
  EXPECT_FALSE(fs->usesFolderIds());
  EXPECT_TRUE(fs->enforcesUniqueFilenames());

  Error error;
  std::optional<Item> root = fs->rootDirectoryItemWithTargetConnectionDelegate(nullptr, &error);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->name(), "/");
  EXPECT_TRUE(root->isDirectory());
  std::optional<Item> folder = fs->createDirectoryWithName("new", nullptr, "/" + bucket_ + "/new", nullptr, &error);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->name(), "new");
  EXPECT_TRUE(folder->isDirectory());
  EXPECT_TRUE(fs->removeDirectoryItem(*folder, nullptr, "/" + bucket_ + "/new", nullptr, &error));
  // The largest signed 64-bit value rather than the largest uint64_t, so the number survives a
  // conversion to a signed type.
  EXPECT_EQ(fs->freeBytesAtPath("/" + bucket_, nullptr, &error), static_cast<uint64_t>(INT64_MAX));
  EXPECT_EQ(fs->isObjectRestoredAtPath("/" + bucket_ + "/x", nullptr, &error), std::optional<bool>(true));
  bool already = false;
  EXPECT_TRUE(fs->restoreObjectAtPath("/" + bucket_ + "/x", 10, 2, &already, nullptr, &error));
  EXPECT_FALSE(already);
  // No call above reached the server, so their success says nothing about what exists there: "x"
  // was never stored and is still reported as restored.
  EXPECT_TRUE(fake_.calls().empty());

  // One Error object serves the whole table, so each refused call has to replace what the call
  // before it left there.
  struct Unsupported {
    std::function<bool(Error*)> call;
    const char* text;
  } unsupported[] = {
      {[&](Error* e) { return fs->moveItem(*folder, "b", nullptr, "/", nullptr, "/", nullptr, e); },
       "moveItem not implemented"},
      {[&](Error* e) { return fs->updateFingerprintWithTargetConnectionDelegate(nullptr, e); },
       "updateFingerprint not implemented"},
      {[&](Error* e) { return fs->removeItemById("4_zid", nullptr, e); }, "removeItemById not implemented"},
  };
  for (const Unsupported& u : unsupported) {
    EXPECT_FALSE(u.call(&error));
    EXPECT_EQ(error.domain(), "B2ItemFSErrorDomain");
    EXPECT_EQ(error.code(), -1);
    EXPECT_EQ(error.description(), u.text);
  }
  EXPECT_TRUE(fake_.calls().empty());
}

TEST_F(B2ItemFSTest, FilesThroughTheAdapter) {
  std::unique_ptr<ItemFS> fs = adapterFor("b2://" + keyId_ + "@api.backblazeb2.com/" + bucket_);
  ASSERT_TRUE(fs);
  Error error;
  // A folder made without a request shows once a file lies in it.
  const std::string folder = "/" + bucket_ + "/made";
  ASSERT_TRUE(fs->createDirectoryWithName("made", nullptr, folder, nullptr, &error));
  std::optional<ItemsByName> top = fs->itemsByNameInDirectoryItem(nullptr, "/" + bucket_, nullptr, nullptr, &error);
  ASSERT_TRUE(top) << error.fullDescription();
  EXPECT_FALSE(top->count("made"));
  // The object's name on the server comes from the path, "made/file", while the returned Item
  // takes the separate name argument. The two differ here to tell them apart.
  std::optional<Item> created = fs->createFileWithData(dataOf("payload"), "given name", nullptr, nullptr,
                                                       folder + "/file", nullptr, nullptr, &error);
  ASSERT_TRUE(created) << error.fullDescription();
  EXPECT_EQ(created->name(), "given name");
  ASSERT_TRUE(created->itemId());
  // Starts as true so that an adapter that cleared the flag would be noticed.
  bool merged = true;
  top = fs->itemsByNameInDirectoryItem(nullptr, "/" + bucket_, nullptr, &merged, &error);
  ASSERT_TRUE(top) << error.fullDescription();
  EXPECT_TRUE(top->count("made") && top->at("made").isDirectory());
  EXPECT_TRUE(merged);  // left as the caller set it

  // Offset 1 and length 3 of "payload" skip the "p" and give "ayl".
  std::optional<Data> read = fs->contentsOfRange(ByteRange{1, 3}, nullptr, folder + "/file", nullptr, nullptr, &error);
  ASSERT_TRUE(read) << error.fullDescription();
  EXPECT_EQ(textOf(*read), "ayl");
  EXPECT_FALSE(fs->contentsOfRange(ByteRange::wholeFile(), nullptr, folder + "/none", nullptr, nullptr, &error));
  EXPECT_EQ(error.code(), kErrorNotFound);
  EXPECT_EQ(error.domain(), "B2ErrorDomain");

  // Removal by the Item's file id, and of an Item that carries none.
  ASSERT_TRUE(fs->removeFileItem(*created, folder + "/file", nullptr, &error)) << error.fullDescription();
  EXPECT_FALSE(fake_.fileContents(bucket_, "made/file"));
  fake_.putFile(bucket_, "made/other", "x");
  // This Item has a name but no file id, so the adapter has to find the version to delete from the
  // path.
  Item byPath;
  byPath.setName("other");
  ASSERT_TRUE(fs->removeFileItem(byPath, folder + "/other", nullptr, &error)) << error.fullDescription();
  EXPECT_FALSE(fake_.fileContents(bucket_, "made/other"));
  // Removing the same path again is an error and not a silent success; callers that repeat a
  // delete must expect kErrorNotFound.
  EXPECT_FALSE(fs->removeFileItem(byPath, folder + "/other", nullptr, &error));
  EXPECT_EQ(error.code(), kErrorNotFound);
}

TEST_F(B2ItemFSTest, TheVerifierReportsTheBucketsOrTheFailure) {
  const std::string second = unique("second");
  fake_.addBucket(second);
  struct Case {
    const char* name;
    std::string keyId, key;
    bool succeeds;
  } cases[] = {
      {"good key", keyId_, kKey, true},
      {"wrong key", keyId_, "wrong", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto executor = std::make_shared<QueueExecutor>();
    RecordingVerifierDelegate delegate;
    // Only a weak pointer is kept, so the verifier has to hold itself alive until it has reported.
    // Its expiry is the sign that its work is over and that no callback can still follow.
    std::weak_ptr<B2TargetVerifier> verifier = B2TargetVerifier::create(c.keyId, c.key, &delegate, executor);
    ASSERT_TRUE(executor->runUntil([&] { return verifier.expired(); }, 60));
    EXPECT_EQ(executor->ran, 1);
    EXPECT_EQ(delegate.succeeded, c.succeeds ? 1 : 0);
    EXPECT_EQ(delegate.failed, c.succeeds ? 0 : 1);
    if (c.succeeds) {
      // bucket_ comes first both by creation and by name, so this comparison doesn't tell which of
      // the two orders the list follows.
      EXPECT_EQ(delegate.names, (std::vector<std::string>{bucket_, second}));
    } else {
      EXPECT_EQ(delegate.error.domain(), "B2ErrorDomain");
      EXPECT_EQ(delegate.error.code(), 401);
    }
  }
  // An account without buckets passes the check.
  B2Fake empty;
  ASSERT_TRUE(empty.ok());
  // From here on the environment names the second fake. The key id differs from keyId_ as well, so
  // nothing remembered for the first account can be used.
  empty.exportEnvironment();
  empty.addKey(keyId_ + "e", kKey);
  auto executor = std::make_shared<QueueExecutor>();
  RecordingVerifierDelegate delegate;
  std::weak_ptr<B2TargetVerifier> verifier = B2TargetVerifier::create(keyId_ + "e", kKey, &delegate, executor);
  ASSERT_TRUE(executor->runUntil([&] { return verifier.expired(); }, 60));
  EXPECT_EQ(delegate.succeeded, 1);
  EXPECT_TRUE(delegate.names.empty());
}

TEST_F(B2ItemFSTest, AVerifierWhoseThreadCannotStartReportsThatAtOnce) {
  auto executor = std::make_shared<QueueExecutor>();
  RecordingVerifierDelegate delegate;
  // Makes the next thread start fail. The setting is shared by the process, so it is cleared right
  // after create() and before the checks.
  ThreadStart::setFailingStarts(1);
  std::shared_ptr<B2TargetVerifier> verifier = B2TargetVerifier::create(keyId_, kKey, &delegate, executor);
  ThreadStart::setFailingStarts(0, 0);
  EXPECT_EQ(delegate.failed, 1);
  EXPECT_EQ(delegate.succeeded, 0);
  EXPECT_EQ(delegate.error.description(),
            "could not start a thread for the B2 target verifier: Resource temporarily unavailable");
  // The failure came directly from create(), not through the executor. Work queued with
  // performAndWait would wait forever here, since the test's thread drains the queue only in
  // runUntil.
  EXPECT_EQ(executor->ran, 0);
  // A verifier whose thread did not start keeps no reference to itself; the caller's pointer is
  // the only one.
  EXPECT_EQ(verifier.use_count(), 1);
}

TEST_F(B2ItemFSTest, ACancelledVerifierNeverCallsItsDelegate) {
  // The real pauses: a cancel must end a verifier that waits on a
  // Retry-After of a minute.
  B2RequestLoop::Sleeper recording = B2RequestLoop::setSleeper({});
  struct Case {
    const char* name;
    std::string key;
    bool busy;
  } cases[] = {{"would succeed", kKey, false}, {"would fail", "wrong", false}, {"waits between retries", kKey, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.busy) {
      // Enough 503 answers for every attempt, so the verifier can't get past the busy server by
      // retrying. A wait of 60 s against the limit of 20 s below shows that the cancel ended the
      // pause.
      fake_.failNext(Call::ListBuckets,
                     B2Fake::errorReply(503, "service_unavailable", "busy", {{"Retry-After", "60"}}),
                     B2RequestLoop::kMaxAttempts);
    }
    auto executor = std::make_shared<QueueExecutor>();
    RecordingVerifierDelegate delegate;
    std::shared_ptr<B2TargetVerifier> verifier = B2TargetVerifier::create(keyId_, c.key, &delegate, executor);
    if (c.busy) {
      // Cancelled while it waits after its first failure.
      const auto start = std::chrono::steady_clock::now();
      // The cancel has to come after the first listing request has been seen. The 20 s cap keeps a
      // verifier that sends nothing from hanging the test.
      while (fake_.count(Call::ListBuckets) == 0 &&
             std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    verifier->cancel();
    std::weak_ptr<B2TargetVerifier> watch = verifier;
    // The test's own reference has to go, or the weak pointer would never expire and runUntil
    // would use up its 30 s.
    verifier.reset();
    const auto start = std::chrono::steady_clock::now();
    // The queue is drained even though nothing should be reported: a callback queued in spite of
    // the cancel would run here and be counted.
    ASSERT_TRUE(executor->runUntil([&] { return watch.expired(); }, 30));
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 20);
    EXPECT_EQ(delegate.succeeded + delegate.failed, 0);
  }
  // The sleeper is shared by the process, so the one that was in place before this test is put
  // back.
  B2RequestLoop::setSleeper(recording);
}
