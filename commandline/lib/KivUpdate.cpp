/*
 * Version checks for two purposes share one parser here, which splits text at dots and turns the
 * parts into bounded integers or rejects the whole. The feed check builds the feed address,
 * fetches the body, parses it into a libxml2 tree, picks out enclosures by XPath and keeps the
 * results in the object, which the caller gets only when the check succeeds. The install check
 * reads a bundle's version from its Info.plist and orders it against the installed one without
 * using the network. A malformed version is no update for the first and has no order for the
 * second.
 */
#include "commandline/lib/KivUpdate.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>
#include <sys/stat.h>

#include <algorithm>


#include "commandline/lib/InstalledPaths.h"
#include "commandline/lib/SecureFetch.h"
#include "commandline/lib/UpdaterSettings.h"
#include "keelson/plist/DictNode.h"
#include "keelson/plist/OutsideXML.h"
#include "keelson/plist/StringNode.h"
#include "keelson/shared/Log.h"

namespace {

// An update feed is a few kilobytes of RSS; anything beyond this is no feed.
constexpr uint64_t kMaxFeedSize = 4 * 1024 * 1024;
constexpr const char* kSparkleNamespace = "http://www.andymatuschak.org/xml-namespaces/sparkle";

// An absent version gives an empty list, while an empty string gives one empty part, which
// numbers() then rejects. Empty parts are kept on purpose: "5..9" becomes "5", "" and "9", so the
// doubled dot is still visible to numbers().
std::vector<std::string> components(const std::optional<std::string>& version) {
  std::vector<std::string> parts;
  if (!version) return parts;
  size_t start = 0;
  for (;;) {
    size_t dot = version->find('.', start);
    parts.push_back(version->substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) return parts;
    start = dot + 1;
  }
}

// A version is a dotted list of components, each 1 to 9 digits (so its
// value fits an int), at most 32 of them.
constexpr size_t kMaxComponentDigits = 9;
constexpr size_t kMaxComponents = 32;

// The components of `parts` as numbers; none when one is not strictly a
// bounded run of digits (empty, a sign, a blank, a letter, too long).
std::optional<std::vector<int>> numbers(const std::vector<std::string>& parts) {
  // An empty list passes and yields an empty vector, which is how "nothing installed" stays
  // distinct from a malformed version.
  if (parts.size() > kMaxComponents) return std::nullopt;
  std::vector<int> values;
  for (const std::string& part : parts) {
    if (part.empty() || part.size() > kMaxComponentDigits) return std::nullopt;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      // Cannot overflow: nine digits reach at most 999999999, below the limit of a 32-bit int.
      // Leading zeros vanish, so "09" equals "9".
      value = value * 10 + (c - '0');
    }
    values.push_back(value);
  }
  return values;
}

std::string describeList(const std::vector<std::string>& list) {
  std::string text = "(";
  for (size_t i = 0; i < list.size(); ++i) text += (i ? ", " : "") + list[i];
  return text + ")";
}

// Looks the attribute up by namespace first, then by its literal qualified name, which is how
// libxml2 keeps an attribute whose prefix was never declared. The plain name is tried only when
// the caller gave neither. The value libxml2 allocates is copied and freed here, so callers own an
// ordinary string.
std::optional<std::string> attribute(xmlNodePtr node, const char* name, const char* nsHref, const char* qualified) {
  xmlChar* value = nsHref ? xmlGetNsProp(node, BAD_CAST name, BAD_CAST nsHref) : nullptr;
  if (!value && qualified) value = xmlGetNoNsProp(node, BAD_CAST qualified);
  if (!value && !nsHref && !qualified) value = xmlGetNoNsProp(node, BAD_CAST name);
  if (!value) return std::nullopt;
  std::string text = reinterpret_cast<const char*>(value);
  xmlFree(value);
  return text;
}

// Owns the parsed tree and its XPath context. The context refers to the tree, so it is freed
// first.
struct XMLDocument {
  xmlDocPtr doc = nullptr;
  xmlXPathContextPtr context = nullptr;
  ~XMLDocument() {
    if (context) xmlXPathFreeContext(context);
    if (doc) xmlFreeDoc(doc);
  }
};

// Owns an XPath result whose nodes still belong to the document. Declare it after the XMLDocument,
// so that it is destroyed before the tree it points into.
struct XPathResult {
  xmlXPathObjectPtr object = nullptr;
  ~XPathResult() {
    if (object) xmlXPathFreeObject(object);
  }
  // libxml2 may represent an empty match by a null node set, which counts as 0 here. node() has no
  // such check and needs an index below count().
  int count() const { return object && object->nodesetval ? object->nodesetval->nodeNr : 0; }
  xmlNodePtr node(int i) const { return object->nodesetval->nodeTab[i]; }
};

}  // namespace

std::unique_ptr<KivUpdate> KivUpdate::create(Error* error) {
  return create(UpdaterSettings::updateEndpoint(), installedVersion(), error);
}

std::unique_ptr<KivUpdate> KivUpdate::create(const std::string& endpoint, const std::optional<std::string>& ownVersion,
                                             Error* error) {
  std::unique_ptr<KivUpdate> update(new KivUpdate());
  if (!update->checkForUpdate(endpoint, ownVersion, error)) return nullptr;
  return update;
}

// No error is passed on: an unreadable plist, a missing key and a key without a string value all
// come back as an absent version.
std::optional<std::string> KivUpdate::bundleVersion(const std::string& bundlePath) {
  std::shared_ptr<DictNode> info = DictNode::dictNodeWithContentsOfXMLFile(bundlePath + "/Contents/Info.plist", nullptr);
  std::shared_ptr<StringNode> version = info ? info->stringNodeForKey("CFBundleVersion") : nullptr;
  return version ? version->stringValue() : std::nullopt;
}

std::optional<std::string> KivUpdate::installedVersion() { return bundleVersion(InstalledPaths::kAppBundle); }

bool KivUpdate::isNewerVersion(const std::string& theirs, const std::optional<std::string>& mine) {
  std::vector<std::string> theirParts = components(theirs);
  std::vector<std::string> myParts = components(mine);
  std::optional<std::vector<int>> their = numbers(theirParts);
  std::optional<std::vector<int>> my = numbers(myParts);
  if (!their || !my) {
    VTLogDebug("update not available: version %@ or %@ is not a dotted list of numbers", theirs, mine);
    return false;
  }
  // The first differing component decides: "5.10" against "5.9" gives 10 > 9 at index 1, so it is
  // newer. With an absent `mine`, index 0 is already past its end and a well-formed version counts
  // as newer.
  for (size_t index = 0; index < their->size(); ++index) {
    if (index >= my->size()) {
      VTLogDebug("update is available: components %@ count <= index %ld", describeList(myParts),
                 static_cast<long>(index));
      return true;
    }
    int theNumber = (*their)[index];
    int myNumber = (*my)[index];
    if (theNumber > myNumber) {
      VTLogDebug("update is available: theNumber %d at index %ld is greater than myNumber %d", theNumber,
                 static_cast<long>(index), myNumber);
      return true;
    }
    if (theNumber < myNumber) {
      VTLogDebug("update not available: theNumber %d at index %ld is less than myNumber %d", theNumber,
                 static_cast<long>(index), myNumber);
      return false;
    }
  }
  // Reached when each component of `theirs` equals its counterpart: the versions are equal or
  // `mine` is longer, as with "5.9" against "5.9.1".
  return false;
}

std::optional<int> KivUpdate::compareBundleVersions(const std::string& a, const std::string& b) {
  std::optional<std::vector<int>> first = numbers(components(a));
  std::optional<std::vector<int>> second = numbers(components(b));
  if (!first || !second) return std::nullopt;
  // Runs to the longer length and pads the shorter list with zeros. "5.9" against "5.9.1" compares
  // 0 with 1 at index 2 and gives -1.
  for (size_t index = 0; index < std::max(first->size(), second->size()); ++index) {
    int x = index < first->size() ? (*first)[index] : 0;
    int y = index < second->size() ? (*second)[index] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

std::optional<int> KivUpdate::compareWithInstalled(const std::string& bundlePath, std::string* problem) {
  struct stat st {};
  // lstat does not follow a link, so even a dangling link at the installed path counts as
  // installed and then needs a readable version.
  const bool installed = lstat(InstalledPaths::kAppBundle, &st) == 0;
  std::optional<std::string> newVersion = bundleVersion(bundlePath);
  std::optional<std::string> installedVersion = installed ? KivUpdate::installedVersion() : std::nullopt;
  if (newVersion && !installed && numbers(components(*newVersion))) return 1;
  if (newVersion && installedVersion) {
    // A malformed version gives no order and falls through to the message below. `problem` is
    // written only on that path, where it must not be null.
    if (std::optional<int> order = compareBundleVersions(*newVersion, *installedVersion)) return order;
  }
  // Quoted, so that an empty or blank version shows; a long one cut short.
  constexpr size_t kShownLength = 64;
  auto shown = [&](const std::optional<std::string>& version) {
    if (!version) return std::string("none");
    if (version->size() <= kShownLength) return "\"" + *version + "\"";
    return "\"" + version->substr(0, kShownLength) + "\"... (" + std::to_string(version->size()) + " bytes)";
  };
  *problem = "cannot compare the version of the application to install (" + shown(newVersion) +
             ") with that of the installed one (" + (installed ? shown(installedVersion) : std::string("none installed")) +
             "): a version must be numbers separated by single dots";
  return std::nullopt;
}

bool KivUpdate::checkForUpdate(const std::string& endpoint, const std::optional<std::string>& ownVersion,
                               Error* error) {
  updateAvailable_ = false;
  std::string feedText = stringWithFormat("%@%d.xml", endpoint + "/download/kiv", kFeedVersion);
  std::optional<URL> feedURL = URL::create(feedText);
  if (!feedURL) {
    setError(error, Error::make(errorDomain(), -1, "bogus URL string: %@", feedText));
    return false;
  }
  VTLogInfo("checking for update at %@", feedText);
  int32_t status = 0;
  std::optional<Data> body = SecureFetch::get(*feedURL, kMaxFeedSize, &status, error);
  if (!body) return false;
  // Another status is only logged; the body is still parsed and decides the outcome.
  if (status != 200) VTLogWarn("update feed %@ answered with status %d", feedText, status);

  XMLDocument xml;
  std::string xmlMessage = "no root element";
  xml.doc = OutsideXML::readDocument(body->data(), body->size(), feedText.c_str(), nullptr, &xmlMessage);
  if (!xml.doc || !xmlDocGetRootElement(xml.doc)) {
    VTLogError("failed to parse response from %@: %@", feedText, xmlMessage);
    setError(error, Error::make(errorDomain(), -1, "failed to parse response from %@: %@", feedText, xmlMessage));
    return false;
  }
  xml.context = xmlXPathNewContext(xml.doc);
  // Paths are taken from the document node, so "rss" is the root element.
  if (xml.context) xml.context->node = reinterpret_cast<xmlNodePtr>(xml.doc);
  // The feed's own binding of the "sparkle" prefix, or the usual one.
  xmlNsPtr declared = xmlSearchNs(xml.doc, xmlDocGetRootElement(xml.doc), BAD_CAST "sparkle");
  // The declared address points into the document's own memory, so it is valid only while `xml`
  // lives.
  const char* sparkleHref = declared ? reinterpret_cast<const char*>(declared->href) : kSparkleNamespace;
  // XPath does not take prefixes from the document; without this registration the release-notes
  // expression could not be evaluated.
  if (xml.context) xmlXPathRegisterNs(xml.context, BAD_CAST "sparkle", BAD_CAST sparkleHref);
  XPathResult enclosures;
  if (xml.context) enclosures.object = xmlXPathEvalExpression(BAD_CAST "rss/channel/item/enclosure", xml.context);
  // A null object means the evaluation failed. A feed that merely has no enclosures gives an empty
  // result and passes as a successful check without an update.
  if (!enclosures.object) {
    setError(error, Error::make(errorDomain(), -1, "no enclosures found in %@", feedText));
    return false;
  }
  // The release-notes link is the same for every enclosure: it is looked
  // up and read once (when there is an enclosure), so the check stays
  // linear in the feed.
  XPathResult notes;
  if (enclosures.count() > 0) {
    notes.object = xmlXPathEvalExpression(BAD_CAST "rss/channel/item/sparkle:releaseNotesLink", xml.context);
  }
  for (int i = 0; i < enclosures.count(); ++i) {
    xmlNodePtr enclosure = enclosures.node(i);
    std::optional<std::string> urlText = attribute(enclosure, "url", nullptr, nullptr);
    if (!urlText) {
      setError(error, Error(errorDomain(), -1, "missing url attribute"));
      return false;
    }
    VTLogDebug("url attribute = %@", *urlText);
    // A malformed address leaves this empty without failing the check, so callers must test it
    // even when an update is available.
    kivZipURL_ = URL::create(*urlText);
    if (!kivZipURL_) VTLogWarn("enclosure url %@ is no valid URL", *urlText);
    // Without a declared prefix the namespace lookup is skipped and the literal name
    // "sparkle:version" is used.
    appVersion_ = attribute(enclosure, "version", declared ? sparkleHref : nullptr, "sparkle:version");
    VTLogDebug("sparkle:version = %@", appVersion_);
    if (appVersion_ && isNewerVersion(*appVersion_, ownVersion)) updateAvailable_ = true;
  }
  // Only the first link is used. A missing or malformed one leaves the URL empty and does not fail
  // the check.
  if (notes.count() > 0) {
    xmlChar* text = xmlNodeGetContent(notes.node(0));
    if (text) {
      releaseNotesURL_ = URL::create(reinterpret_cast<const char*>(text));
      xmlFree(text);
    }
  }
  return true;
}
