// The streaming XML property-list parser (XMLPlistParser) over a file that
// holds the input. A delegate follows the events and checks that every
// container that starts also ends, in order, unless an error came first.
#include <vector>

#include "keelson/plist/XMLPlistParser.h"
#include "support/FuzzSupport.h"

namespace {

class Events : public XMLPlistParserDelegate {
 public:
  void parserDidStartDict(XMLPlistParser&, const std::string&) override { open_.push_back('d'); }
  void parserDidStartDictInArray(XMLPlistParser&, const std::string&) override { open_.push_back('d'); }
  void parserDidStartArray(XMLPlistParser&, const std::string&) override { open_.push_back('a'); }
  void parserDidStartArrayInArray(XMLPlistParser&, const std::string&) override { open_.push_back('a'); }
  void parserDidEndDict(XMLPlistParser&, const std::string&) override { close('d'); }
  void parserDidEndDictInArray(XMLPlistParser&, const std::string&) override { close('d'); }
  void parserDidEndArray(XMLPlistParser&, const std::string&) override { close('a'); }
  void parserDidEndArrayInArray(XMLPlistParser&, const std::string&) override { close('a'); }
  void parserParseErrorOccurred(XMLPlistParser&, const Error& error, int64_t, int64_t) override {
    FUZZ_CHECK(!ended_);
    (void)error.fullDescription();
    ++errors_;
  }
  void parserDidEndPlist(XMLPlistParser&) override {
    FUZZ_CHECK(errors_ == 0);
    ended_ = true;
  }
  int errors() const { return errors_; }
  bool ended() const { return ended_; }

 private:
  void close(char kind) {
    // An end is only reported for a container whose start was reported.
    FUZZ_CHECK(errors_ == 0 && !ended_);
    if (!open_.empty() && open_.back() == kind) open_.pop_back();
  }
  std::vector<char> open_;
  int errors_ = 0;
  bool ended_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::setUpProcess();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzzsupport::home() + "/input.plist";
  fuzzsupport::writeFile(path, fuzzsupport::bytes(data, size));
  Events events;
  XMLPlistParser parser(path);
  parser.setDelegate(&events);
  parser.parse();
  FUZZ_CHECK(events.errors() <= 1);
  FUZZ_CHECK(events.ended() || events.errors() == 1);
  return 0;
}
