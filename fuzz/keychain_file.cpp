// The keychain file (FileKeychain), which a set-user-ID retriever reads from
// the user's home: the input is the file, written as the user's own with
// mode 0600 so that it meets the owner and mode rules, and read through the
// lookups themselves (open, the checks, the bounded read, the JSON parse and
// the items' fields), once for each label the system looks up.
//
// Every account listed under a label must be found by the lookup of that
// label and account; a file one lookup refuses the other refuses the same
// way; and a refused file's error text is one of the fixed ones, which
// quote nothing of the file (its secrets never reach an error text).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "keelson/keychain/FileKeychain.h"
#include "support/FuzzSupport.h"

namespace {

std::string path;

void writeKeychain(const uint8_t* data, size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(::fchmod(fd, 0600) == 0);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    FUZZ_CHECK(n > 0);
    done += static_cast<size_t>(n);
  }
  FUZZ_CHECK(::close(fd) == 0);
}

// The refusal of a file of `size` bytes that holds no keychain: its
// domain, code and text.
void expectRefusal(const Error& error, const std::string& lead, size_t size) {
  static const std::regex kWhat(
      "JSON syntax error( at byte [0-9]+)?|it must be an object with an \"items\" array|"
      "item [0-9]+ is not an object|item [0-9]+ has no text \"(label|account|secret)\"");
  FUZZ_CHECK(error.domain() == "KeychainErrorDomain");
  FUZZ_CHECK(error.code() == FileKeychain::kStatusInvalidKeychain);
  const std::string text = error.description();
  if (size > FileKeychain::kMaxFileSize) {
    FUZZ_CHECK(text == lead + "keychain file " + path + " is " + std::to_string(size) + " bytes long; at most " +
                           std::to_string(FileKeychain::kMaxFileSize) + " are accepted");
    return;
  }
  const std::string prefix = lead + "keychain file " + path + " is not a valid keychain file: ";
  FUZZ_CHECK(text.compare(0, prefix.size(), prefix) == 0);
  FUZZ_CHECK(std::regex_match(text.substr(prefix.size()), kWhat));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::setUpProcess();
  path = fuzzsupport::home() + "/keychain.json";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  writeKeychain(data, size);
  FileKeychain keychain(path);
  for (const char* label : {"Kiv Target", "Kiv Passphrase", "Kiv Email"}) {
    Error listError;
    std::optional<std::vector<std::string>> accounts = keychain.existingAccountNamesWithLabel(label, &listError);
    if (!accounts) {
      expectRefusal(listError, "failed to query for keychain items: ", size);
      Error lookupError;
      FUZZ_CHECK(!keychain.existingItemWithLabel(label, "UUID-1", &lookupError));
      expectRefusal(lookupError, std::string("Error reading keychain item with label=") + label +
                                     " account=UUID-1: ",
                    size);
      return 0;
    }
    size_t looked = 0;
    for (const std::string& account : *accounts) {
      FUZZ_CHECK(!account.empty());
      if (++looked > 8) break;
      Error error;
      std::optional<KeychainItem> item = keychain.existingItemWithLabel(label, account, &error);
      FUZZ_CHECK(item);
      FUZZ_CHECK(item->label() == label && item->account() == account);
    }
  }
  return 0;
}
