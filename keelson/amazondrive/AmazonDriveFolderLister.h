#pragma once
// Lists one Amazon Drive folder, page by page: GET <metadata address>
// "nodes/<folder id>/children?startToken=<token>&limit=100" until a page
// carries no "nextToken". Every entry goes into the result under its name
// (a later page's entry replaces an earlier one of the same name, with a
// warning unless it is the same node listed again; an entry without a name
// is skipped). A token the pass already used, a few pages in a row that
// only repeat names already listed, or a long run of empty pages that
// still carry a token, fails it with -1 (see ListingContinuationCheck);
// each page that carries one is told to the delegate's
// ListingProgressListener, when it has one.
//
// A listing is complete only when the entries received (a node listed
// again in the same pass counted once) add up to the page's "count":
// otherwise, and when the service no longer takes the
// continuation token (-38), the lister waits kRestartPauseSeconds and lists
// again from the first page, at most kMaxRestarts times; then the error that
// called for the restart is returned. A folder that is gone (-2) lists as
// empty. Other failures come back from AmazonDriveRequest after its retries.
//
// A lister serves one listing on one thread; the delegates are not owned
// and must outlive it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "keelson/amazondrive/AmazonDriveDelegate.h"
#include "keelson/amazondrive/AmazonDriveSettings.h"
#include "keelson/itemfs/Item.h"
#include "keelson/servicerequest/FixedPatternDateFormatter.h"
#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"
#include "keelson/shared/ListingContinuationCheck.h"
#include "keelson/shared/URL.h"
#include "keelson/itemfs/TargetConnectionDelegate.h"

class AmazonDriveFolderLister {
 public:
  static constexpr int kMaxRestarts = 5;
  static constexpr double kRestartPauseSeconds = 5;
  static constexpr int kPageLimit = 100;

  // One page as the service answers it.
  struct Page {
    std::vector<Item> items;      // the entries that have a name
    uint64_t entryCount = 0;      // every element of "data"
    std::optional<int64_t> count;  // the member "count"
    std::optional<std::string> nextToken;
  };

  AmazonDriveFolderLister(std::string refreshToken, URL metadataURL, std::string folderPath,
                          std::optional<std::string> folderId, AmazonDriveDelegate* amazonDriveDelegate,
                          TargetConnectionDelegate* targetConnectionDelegate, AmazonDriveSettings settings);

  std::optional<ItemsByName> itemsByName(Error* error);

  // The listing's date pattern: "yyyy-MM-dd'T'HH:mm:ss.SSSZ", en_US_POSIX.
  static std::unique_ptr<FixedPatternDateFormatter> newDateFormatter();
  // The page's JSON: -1 when it is not an object with a "data" array; the
  // JSON reader's error when it is no JSON.
  static std::optional<Page> pageFromData(const Data& data, const FixedPatternDateFormatter& dateFormatter,
                                          Error* error);
  // One node of a listing, creation or upload answer; none without a name.
  static std::optional<Item> itemFromNode(const nlohmann::json& node, const FixedPatternDateFormatter& dateFormatter);

 private:
  bool doItemsByNameWithTargetConnectionDelegate(ItemsByName& items, Error* error);
  std::optional<Page> nextPageWithTargetConnectionDelegate(Error* error);

  const std::string refreshToken_;
  const URL metadataURL_;
  const std::string folderPath_;
  const std::optional<std::string> folderId_;
  AmazonDriveDelegate* const amazonDriveDelegate_;
  TargetConnectionDelegate* const targetConnectionDelegate_;
  const AmazonDriveSettings settings_;
  std::optional<std::string> nextToken_;
  std::optional<ListingContinuationCheck> continuationCheck_;  // one per pass over the folder
  std::optional<int64_t> expectedTotal_;
  uint64_t receivedTotal_ = 0;
  std::unique_ptr<FixedPatternDateFormatter> dateFormatter_;
};
