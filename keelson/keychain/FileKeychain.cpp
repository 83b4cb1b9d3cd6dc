/*
 * Answers keychain lookups from a JSON file that is maintained by hand, and never writes to it.
 * Each lookup opens, checks and parses the file again, so an edit is seen at the next call.
 * readItems reports a failure as a status and a reason, readItemsReportingMemory adds the
 * out-of-memory case, and the public lookups turn the outcome into an error. Creating and
 * destroying look the item up first: creating then fails as read only, and destroying succeeds
 * only when the item is already absent.
 */
#include "keelson/keychain/FileKeychain.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <nlohmann/json.hpp>

#include "keelson/shared/ErrorCodes.h"
#include "keelson/shared/ExceptionError.h"
#include "keelson/shared/Log.h"
#include "keelson/shared/UserLibrary.h"

namespace {

constexpr const char* kErrorDomain = "KeychainErrorDomain";

// Closes the descriptor and wipes the bytes read, which hold every secret.
struct FileBytes {
  // Stays -1 when the open fails, which tells the destructor that there is nothing to close.
  int fd = -1;
  std::string bytes;
  // Runs on each way out of readItems, including an exception, so the early returns there need no
  // cleanup of their own. OPENSSL_cleanse is used because a compiler may drop a plain memset on
  // memory that is about to be freed.
  ~FileBytes() {
    if (fd >= 0) ::close(fd);
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

}  // namespace

// The default path is worked out once, at construction, and kept for the life of the object.
FileKeychain::FileKeychain() : path_(defaultPath()) {}

FileKeychain::FileKeychain(std::string path) : path_(std::move(path)) {}

std::string FileKeychain::defaultPath() {
  return UserLibrary::kivUserLibraryPath() + "/config/keychain.json";
}

std::string FileKeychain::errorDomain() const { return kErrorDomain; }

// Fills items in file order. On false, status and reason describe the failure, which has already
// been logged, and items may hold the entries read before the fault, so callers must not use them.
// The status must not be 0 on failure, because callers take 0 to mean that the error has already
// been set. Running out of memory leaves as std::bad_alloc, not as a status.
bool FileKeychain::readItems(std::vector<Item>& items, int64_t* status, std::string* reason) const {
  items.clear();
  FileBytes file;
  // O_NONBLOCK: a FIFO at the path must not stall the open; it is refused
  // below like any other file that is not a regular file.
  file.fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (file.fd < 0) {
    // Saved at once, since the formatting and logging that follow may change errno.
    int errnum = errno;
    // A missing file counts as an empty keychain. Lookups then end in kErrorNotFound, not in a
    // read error, and destroying an item succeeds.
    if (errnum == ENOENT) return true;
    if (errnum == ELOOP) {
      *status = kStatusInvalidKeychain;
      *reason = stringWithFormat("keychain file %@ is a symbolic link; it must be a regular file",
                                 path_);
    } else {
      *status = kStatusIOError;
      *reason = stringWithFormat("open(%@): %s", path_, strerror(errnum));
    }
    VTLogError("%@", *reason);
    return false;
  }
  struct stat st;
  // Examines the open descriptor, not the path, so a file swapped in at the path after the open
  // cannot be checked in place of the one being read.
  if (::fstat(file.fd, &st) != 0) {
    int errnum = errno;
    *status = kStatusIOError;
    *reason = stringWithFormat("fstat(%@): %s", path_, strerror(errnum));
    VTLogError("%@", *reason);
    return false;
  }
  // Holds the first rule the file breaks, and empty text means that it passed. The file type is
  // tested first because the size is only meaningful for a regular file.
  std::string rule;
  if (!S_ISREG(st.st_mode)) {
    rule = stringWithFormat("keychain file %@ is not a regular file", path_);
  } else if (st.st_uid != geteuid() && st.st_uid != 0) {
    // Root is accepted besides the effective user, so a file installed by root passes this check.
    // Whether the process can read it was already settled by the open.
    rule = stringWithFormat("keychain file %@ is owned by uid %u; it must be owned by uid %u or root",
                            path_, static_cast<unsigned>(st.st_uid),
                            static_cast<unsigned>(geteuid()));
  } else if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    // Any single group or other bit is enough to refuse the file. Mode 0640 leaves 0040 after the
    // mask and fails, while 0600 and 0400 leave 0 and pass.
    rule = stringWithFormat(
        "keychain file %@ has mode %04o; it must allow no access to group or others (chmod 600)",
        path_, static_cast<unsigned>(st.st_mode & 07777));
  } else if (static_cast<uint64_t>(st.st_size) > kMaxFileSize) {
    rule = stringWithFormat("keychain file %@ is %lld bytes long; at most %llu are accepted", path_,
                            static_cast<long long>(st.st_size),
                            static_cast<unsigned long long>(kMaxFileSize));
  }
  if (!rule.empty()) {
    *status = kStatusInvalidKeychain;
    *reason = rule;
    VTLogError("%@", rule);
    return false;
  }
  // Read to the end, never more than the limit (the file may have grown
  // since fstat).
  file.bytes.reserve(static_cast<size_t>(st.st_size));
  // Holds pieces of the secrets in turn, so it is wiped when the loop ends and before each return
  // inside the loop.
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(file.fd, buf, sizeof(buf));
    if (n < 0) {
      // A signal arrived before any data was read; the read is tried again, not reported as an I/O
      // error.
      if (errno == EINTR) continue;
      int errnum = errno;
      *status = kStatusIOError;
      *reason = stringWithFormat("read(%@): %s", path_, strerror(errnum));
      OPENSSL_cleanse(buf, sizeof(buf));
      VTLogError("%@", *reason);
      return false;
    }
    if (n == 0) break;
    // Tested before appending, so the collected bytes never pass the limit. If the limit were
    // 10000 and 8192 bytes were held, a read of 1808 would be kept and one of 1809 refused.
    if (file.bytes.size() + static_cast<size_t>(n) > kMaxFileSize) {
      OPENSSL_cleanse(buf, sizeof(buf));
      *status = kStatusInvalidKeychain;
      *reason = stringWithFormat("keychain file %@ is longer than %llu bytes", path_,
                                 static_cast<unsigned long long>(kMaxFileSize));
      VTLogError("%@", *reason);
      return false;
    }
    // The space reserved from the fstat size lets these appends fill a single buffer as long as
    // the file has not grown. Growing the string would move the bytes and free the old buffer
    // without wiping it.
    file.bytes.append(buf, static_cast<size_t>(n));
  }
  OPENSSL_cleanse(buf, sizeof(buf));

  // The parser's own messages quote the text around a fault, which may be a
  // secret: only the byte offset is reported.
  auto invalid = [&](const std::string& what) {
    *status = kStatusInvalidKeychain;
    *reason = stringWithFormat("keychain file %@ is not a valid keychain file: %@", path_, what);
    // The reason is logged here, and the false result lets a failed check report and leave
    // readItems in one statement.
    VTLogError("%@", *reason);
    return false;
  };
  nlohmann::json root;
  // The order of the handlers matters: parse_error and bad_alloc both derive from std::exception,
  // and the general handler would otherwise turn a memory shortage into a syntax error.
  try {
    root = nlohmann::json::parse(file.bytes);
  } catch (const nlohmann::json::parse_error& e) {
    return invalid(stringWithFormat("JSON syntax error at byte %zu", static_cast<size_t>(e.byte)));
  } catch (const std::bad_alloc&) {
    throw;  // the callers report it as what it is
  } catch (const std::exception&) {
    return invalid("JSON syntax error");
  }
  // The tests must run in this order. Indexing a value that is neither an object nor null with a
  // text key throws, and indexing this non-const object with an absent key would add a null entry.
  if (!root.is_object() || !root.contains("items") || !root["items"].is_array()) {
    return invalid("it must be an object with an \"items\" array");
  }
  const nlohmann::json& list = root["items"];
  // One bad entry makes the whole file invalid, even for a lookup of some other item. The index in
  // the message counts from 0, so "item 2" is the third entry.
  for (size_t i = 0; i < list.size(); i++) {
    const nlohmann::json& entry = list[i];
    if (!entry.is_object()) return invalid(stringWithFormat("item %zu is not an object", i));
    // Each of the three must be present and be text, though it may be empty. This has to come
    // before the indexing below, because reading an absent key from a const object is undefined.
    // Other keys in the entry are ignored.
    for (const char* key : {"label", "account", "secret"}) {
      auto it = entry.find(key);
      if (it == entry.end() || !it->is_string()) {
        return invalid(stringWithFormat("item %zu has no text \"%s\"", i, key));
      }
    }
    items.push_back(Item{entry["label"].get<std::string>(), entry["account"].get<std::string>(),
                         entry["secret"].get<std::string>()});
  }
  return true;
}

// Passes the result of readItems through, and turns std::bad_alloc into an error of its own. In
// that case it sets the error itself and leaves status at 0, which tells the caller not to replace
// it with a message built from an empty reason. The caller has to build its error for a nonzero
// status.
bool FileKeychain::readItemsReportingMemory(std::vector<Item>& items, int64_t* status, std::string* reason,
                                            Error* error) const {
  try {
    return readItems(items, status, reason);
  } catch (const std::bad_alloc&) {
    // Drops the entries gathered so far, which also gives memory back before the error text is
    // built.
    items.clear();
    *status = 0;
    setError(error, ExceptionError::outOfMemory(stringWithFormat("reading the keychain file %@", path_)));
    VTLogError("out of memory while reading the keychain file %@", path_);
    return false;
  }
}

// Returns the accounts in file order, one for each matching entry, so a repeated entry gives a
// repeated name. Entries with an empty account are left out. No match gives an empty list; nothing
// is returned only when the file could not be read.
std::optional<std::vector<std::string>> FileKeychain::existingAccountNamesWithLabel(
    const std::string& label, Error* error) {
  std::vector<Item> items;
  int64_t status = 0;
  std::string reason;
  if (!readItemsReportingMemory(items, &status, &reason, error)) {
    // A status of 0 here means that the out-of-memory error is already in place.
    if (status != 0) {
      setError(error, Error::make(kErrorDomain, status, "failed to query for keychain items: %@", reason));
    }
    return std::nullopt;
  }
  std::vector<std::string> accounts;
  for (const Item& item : items) {
    if (item.label == label && !item.account.empty()) accounts.push_back(item.account);
  }
  return accounts;
}

// Label and account must both match exactly, including case. If the file holds the same pair
// twice, the first entry wins.
std::optional<KeychainItem> FileKeychain::existingItemWithLabel(const std::string& label,
                                                                const std::string& account,
                                                                Error* error) {
  std::vector<Item> items;
  int64_t status = 0;
  std::string reason;
  if (!readItemsReportingMemory(items, &status, &reason, error)) {
    if (status != 0) {
      setError(error, Error::make(kErrorDomain, status,
                                  "Error reading keychain item with label=%@ account=%@: %@", label,
                                  account, reason));
    }
    return std::nullopt;
  }
  for (const Item& item : items) {
    if (item.label == label && item.account == account) {
      return KeychainItem(label, account, dataFromString(item.secret));
    }
  }
  // The code matters to callers: destroyItemForLabel takes kErrorNotFound as proof that the item
  // is absent, and treats other codes as a failed lookup.
  setError(error, Error::make(kErrorDomain, kErrorNotFound,
                              "No keychain item found with label %@ account %@", label, account));
  return std::nullopt;
}

// Ends in failure on each path, since the file is changed only by hand. Empty names are refused
// with -1 before the file is touched; otherwise the error is kStatusReadOnly and its text tells
// the user where to make the change. The password is not logged.
std::optional<KeychainItem> FileKeychain::createOrUpdateItemWithLabel(
    const std::string& label, const std::string& account, const Data& /*passwordData*/,
    const std::optional<std::vector<std::string>>& /*trustedAppPaths*/, Error* error) {
  if (label.empty()) {
    setError(error, Error(kErrorDomain, -1, "label for keychain item may not be nil"));
    return std::nullopt;
  }
  if (account.empty()) {
    setError(error, Error(kErrorDomain, -1, "account for keychain item may not be nil"));
    return std::nullopt;
  }
  Error lookupError;
  // The lookup only decides whether the log speaks of updating or adding. Its error is dropped, so
  // an unreadable file is logged as a failed add, after readItems has logged the cause.
  bool exists = existingItemWithLabel(label, account, &lookupError).has_value();
  std::string text = stringWithFormat(
      "%@ The keychain file %@ is read only: add or change the item there by hand.",
      descriptionForOSStatus(kStatusReadOnly), path_);
  if (exists) {
    VTLogDebugObj(this, "updating keychain item: label=%@ account=%@", label, account);
    VTLogError("failed to update keychain item: label=%@ account=%@ error=%d %@", label, account,
               kStatusReadOnly, text);
  } else {
    VTLogDebugObj(this, "adding keychain item: label=%@ account=%@", label, account);
    VTLogError("failed to add keychain item: label=%@ account=%@ error=%d %@", label, account,
               kStatusReadOnly, text);
  }
  setError(error, Error(kErrorDomain, kStatusReadOnly, text));
  return std::nullopt;
}

// True means that no such item exists, not that one was removed. With no file at all, the lookup
// gives kErrorNotFound and the result is true; with the item present, the result is false and the
// error is kStatusReadOnly.
bool FileKeychain::destroyItemForLabel(const std::string& label, const std::string& account,
                                       Error* error) {
  if (label.empty()) {
    setError(error, Error(kErrorDomain, -1, "label may not be empty"));
    return false;
  }
  if (account.empty()) {
    setError(error, Error(kErrorDomain, -1, "account may not be empty"));
    return false;
  }
  VTLogDebugObj(this, "destroying keychain item: label=%@ account=%@", label, account);
  Error lookupError;
  if (!existingItemWithLabel(label, account, &lookupError)) {
    if (lookupError.code() == kErrorNotFound) return true;
    // The file could not be read, so it is unknown whether the item exists. The lookup's error is
    // passed on as it is, not taken for absence.
    setError(error, lookupError);
    return false;
  }
  setError(error, Error::make(kErrorDomain, kStatusReadOnly,
                              "%@ The keychain file %@ is read only: remove the item there by hand.",
                              descriptionForOSStatus(kStatusReadOnly), path_));
  return false;
}

// Turns a status number into text for people. The read-only errors above put this text in front of
// their own advice, so the entry for kStatusReadOnly should stay a complete sentence. It depends
// on nothing but its argument and reads no file.
std::string FileKeychain::descriptionForOSStatus(int64_t status) {
  switch (status) {
    case 0: return "No error.";
    case -4: return "Function or operation not implemented.";
    case -34: return "The disk is full.";
    case -50: return "One or more parameters passed to a function were not valid.";
    case -108: return "Failed to allocate memory.";
    case -25240: return "The specified access control list is not in standard (simple) form.";
    case -25241: return "The specified policy cannot be found.";
    case -25242: return "The specified trust setting is invalid.";
    case -25243: return "The specified item has no access control.";
    case -25244: return "Invalid attempt to change the owner of this item.";
    case -25245: return "No trust results are available.";
    case -25256: return "Import/Export format unsupported.";
    case -25257: return "Unknown format in import.";
    case -25258: return "Key material must be wrapped for export.";
    case -25259: return "An attempt was made to import multiple private keys.";
    case -25260: return "Passphrase is required for import/export.";
    case -25261: return "The password reference was invalid.";
    case -25262: return "The Trust Settings Record was corrupted.";
    case -25263: return "No Trust Settings were found.";
    case -25264: return "MAC verification failed during PKCS12 import (wrong password?)";
    case -25291: return "No keychain is available. You may need to restart your computer.";
    case -25292: return "This keychain cannot be modified.";
    case -25293: return "The user name or passphrase you entered is not correct.";
    case -25294: return "The specified keychain could not be found.";
    case -25295: return "The specified keychain is not a valid keychain file.";
    case -25296: return "A keychain with the same name already exists.";
    case -25297: return "The specified callback function is already installed.";
    case -25298: return "The specified callback function is not valid.";
    case -25299: return "The specified item already exists in the keychain.";
    case -25300: return "The specified item could not be found in the keychain.";
    case -25301: return "There is not enough memory available to use the specified item.";
    case -25302:
      return "This item contains information which is too large or in a format that cannot be "
             "displayed.";
    case -25303: return "The specified attribute does not exist.";
    case -25304: return "The specified item is no longer valid. It may have been deleted from the keychain.";
    case -25305: return "Unable to search the current keychain.";
    case -25306: return "The specified item does not appear to be a valid keychain item.";
    case -25307: return "A default keychain could not be found.";
    case -25308: return "User interaction is not allowed.";
    case -25309: return "The specified attribute could not be modified.";
    case -25310:
      return "This keychain was created by a different version of the system software and cannot "
             "be opened.";
    case -25311: return "This item specifies a key size which is too large or too small.";
    case -25312:
      return "A required component (data storage module) could not be loaded. You may need to "
             "restart your computer.";
    case -25313:
      return "A required component (certificate module) could not be loaded. You may need to "
             "restart your computer.";
    case -25314:
      return "A required component (policy module) could not be loaded. You may need to restart "
             "your computer.";
    case -25315: return "User interaction is required, but is currently not allowed.";
    case -25316: return "The contents of this item cannot be retrieved.";
    case -25317: return "The contents of this item cannot be modified.";
    case -25318: return "One or more certificates required to validate this certificate cannot be found.";
    case -25319: return "The specified preferences domain is not valid.";
    case -25320: return "In dark wake, no UI possible";
    case -26267: return "A certificate was not signed by its proposed parent.";
    case -26275: return "Unable to decode the provided data.";
    // A number without an entry still gives usable text: -7 becomes "error -7". The cast makes the
    // argument match %ld on platforms where int64_t is not long.
    default: return stringWithFormat("error %ld", static_cast<long>(status));
  }
}
