#pragma once
// One listing entry at a storage: a file or a folder inside its folder.
//
// A plain value: copies carry all nine fields. No field is derived from
// another and no setter checks its value. A new Item has every optional
// field absent, isDirectory false and fileSize 0. Items have no equality of
// their own: two entries are the same entry when their folder and name agree
// (that is how the listing cache keys them).
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "keelson/shared/Date.h"

class Item {
 public:
  Item() = default;

  // The storage's own id of the entry (adapters that address entries by id,
  // and B2's file id); none for path-addressed storages.
  const std::optional<std::string>& itemId() const { return itemId_; }
  void setItemId(std::optional<std::string> v) { itemId_ = std::move(v); }
  // The storage's id of the folder that holds the entry.
  const std::optional<std::string>& parentId() const { return parentId_; }
  void setParentId(std::optional<std::string> v) { parentId_ = std::move(v); }
  // The entry's name inside its folder, without any "/"; the root is "/".
  const std::string& name() const { return name_; }
  void setName(std::string v) { name_ = std::move(v); }
  bool isDirectory() const { return isDirectory_; }
  void setIsDirectory(bool v) { isDirectory_ = v; }
  // Size of a file in bytes; 0 for folders.
  uint64_t fileSize() const { return fileSize_; }
  void setFileSize(uint64_t v) { fileSize_ = v; }
  const std::optional<Date>& fileLastModified() const { return fileLastModified_; }
  void setFileLastModified(std::optional<Date> v) { fileLastModified_ = v; }
  // Only the Google Drive client fills it.
  const std::optional<Date>& createdDate() const { return createdDate_; }
  void setCreatedDate(std::optional<Date> v) { createdDate_ = v; }
  // The storage's class text for the object (S3 listings).
  const std::optional<std::string>& storageClass() const { return storageClass_; }
  void setStorageClass(std::optional<std::string> v) { storageClass_ = std::move(v); }
  // "md5:", "sha1:", "quickXorHash:" or "dropbox:" followed by the value.
  const std::optional<std::string>& checksum() const { return checksum_; }
  void setChecksum(std::optional<std::string> v) { checksum_ = std::move(v); }

  // "<Item: name=%@,id=%@,parent=%@,isDir=%@,fileSize=%qu>", for log lines.
  std::string description() const;

 private:
  std::optional<std::string> itemId_;
  std::optional<std::string> parentId_;
  std::string name_;
  bool isDirectory_ = false;
  uint64_t fileSize_ = 0;
  std::optional<Date> fileLastModified_;
  std::optional<Date> createdDate_;
  std::optional<std::string> storageClass_;
  std::optional<std::string> checksum_;
};

// A folder listing: entry name -> entry.
using ItemsByName = std::map<std::string, Item>;
