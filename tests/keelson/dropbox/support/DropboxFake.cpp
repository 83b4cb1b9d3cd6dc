#include "keelson/dropbox/support/DropboxFake.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "keelson/servicerequest/support/IndependentHashes.h"

// Named, not anonymous: the restore tests build both fakes in one unit.
namespace dropbox_fake_detail {

using json = nlohmann::json;

const std::vector<std::pair<std::string, std::string>> kDropboxJSON = {{"Content-Type", "application/json"}};

std::string parentOf(const std::string& key) {
  size_t slash = key.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? "" : key.substr(0, slash);
}

void notFound(TestHTTPExchange& x, const std::string& tag) {
  DropboxFake::respondError(x, 409, tag + "/not_found/..",
                            "{\".tag\":\"" + tag + "\",\"" + tag + "\":{\".tag\":\"not_found\"}}");
}

}  // namespace dropbox_fake_detail

using namespace dropbox_fake_detail;

DropboxFake::DropboxFake(Options options) : options_(std::move(options)) {
  nodes_[""] = Node{true, "", "", ""};
  auto handler = [this](TestHTTPExchange& x) { handle(x); };
  server_ = options_.certFile.empty() ? std::make_unique<TestHTTPServer>(handler)
                                      : std::make_unique<TestHTTPServer>(handler, options_.certFile, options_.keyFile);
}

std::string DropboxFake::root() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

std::string DropboxFake::keyOf(const std::string& path) {
  std::string key = path;
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  if (key == "/") key.clear();
  return key;
}

void DropboxFake::respondError(TestHTTPExchange& x, int status, const std::string& summary,
                               const std::string& errorJSON) {
  x.respond(status, "{\"error_summary\":" + json(summary).dump() + ",\"error\":" + errorJSON + "}", kDropboxJSON);
}

void DropboxFake::putFile(const std::string& path, const std::string& data, const std::string& clientModified) {
  std::lock_guard<std::mutex> guard(lock_);
  makeParents(path);
  nodes_[keyOf(path)] = Node{false, data, clientModified, path};
}

void DropboxFake::makeFolder(const std::string& path) {
  std::lock_guard<std::mutex> guard(lock_);
  makeParents(path);
  nodes_[keyOf(path)] = Node{true, "", "", path};
}

bool DropboxFake::exists(const std::string& path) const {
  std::lock_guard<std::mutex> guard(lock_);
  return nodes_.count(keyOf(path)) != 0;
}

bool DropboxFake::isFolder(const std::string& path) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = nodes_.find(keyOf(path));
  return it != nodes_.end() && it->second.folder;
}

std::optional<std::string> DropboxFake::fileData(const std::string& path) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = nodes_.find(keyOf(path));
  if (it == nodes_.end() || it->second.folder) return std::nullopt;
  return it->second.data;
}

void DropboxFake::setInterceptor(Interceptor interceptor) {
  std::lock_guard<std::mutex> guard(lock_);
  interceptor_ = std::move(interceptor);
}

void DropboxFake::setListingFault(ListingFault fault) {
  std::lock_guard<std::mutex> guard(lock_);
  listingFault_ = fault;
}

void DropboxFake::makeParents(const std::string& path) {
  std::string parent = parentOf(path);
  while (!parent.empty() && nodes_.count(keyOf(parent)) == 0) {
    nodes_[keyOf(parent)] = Node{true, "", "", parent};
    parent = parentOf(parent);
  }
}

std::string DropboxFake::metadataJSON(const std::string& key, const Node& node) const {
  const std::string display = node.displayPath;
  json m = {{".tag", node.folder ? "folder" : "file"},
            {"name", display.substr(display.find_last_of('/') + 1)},
            {"path_lower", key},
            {"path_display", display},
            {"id", "id:" + std::to_string(std::hash<std::string>()(key) % 100000)}};
  if (!node.folder) {
    m["client_modified"] = node.clientModified;
    m["server_modified"] = "2023-01-01T00:00:00Z";
    m["rev"] = "a1c10ce0dd78";
    m["size"] = node.data.size();
    m["is_downloadable"] = true;
    m["content_hash"] = independent::dropboxContentHash(node.data);
  }
  return m.dump();
}

void DropboxFake::handle(TestHTTPExchange& x) {
  Interceptor interceptor;
  {
    std::lock_guard<std::mutex> guard(lock_);
    interceptor = interceptor_;
  }
  if (interceptor && interceptor(x)) return;
  const TestHTTPRequest& r = x.request();
  const std::string endpoint = r.target;
  if (r.method != "POST") {
    x.respond(405, "only POST");
    return;
  }
  if (r.header("Authorization") != "Bearer " + options_.accessToken) {
    respondError(x, 401, "invalid_access_token/..", "{\".tag\":\"invalid_access_token\"}");
    return;
  }
  const bool content = endpoint == "/2/files/download" || endpoint == "/2/files/upload";
  json arg;
  if (content) {
    auto header = r.header("Dropbox-API-Arg");
    if (!header ||
        std::any_of(header->begin(), header->end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
      x.respond(400, "Error in call to API function: missing or non-ASCII Dropbox-API-Arg",
                {{"Content-Type", "text/plain"}});
      return;
    }
    arg = json::parse(*header, nullptr, false);
  } else if (!r.body.empty()) {
    if (r.header("Content-Type") != "application/json") {
      x.respond(400, "Error in call to API function: bad Content-Type", {{"Content-Type", "text/plain"}});
      return;
    }
    arg = json::parse(r.body, nullptr, false);
  } else {
    arg = json::object();
  }
  if (!arg.is_object()) {
    x.respond(400, "Error in call to API function: could not decode input as JSON", {{"Content-Type", "text/plain"}});
    return;
  }
  auto pathArg = [&](const char* name) -> std::optional<std::string> {
    if (!arg.contains(name) || !arg[name].is_string()) return std::nullopt;
    return arg[name].get<std::string>();
  };

  std::lock_guard<std::mutex> guard(lock_);
  if (endpoint == "/2/files/list_folder" || endpoint == "/2/files/list_folder/continue") {
    std::string key;
    size_t offset = 0;
    if (endpoint == "/2/files/list_folder") {
      std::optional<std::string> path = pathArg("path");
      if (!path || *path == "/" || (!path->empty() && (*path)[0] != '/') || arg.value("recursive", true) ||
          arg.value("include_deleted", true)) {
        x.respond(400, "Error in call to API function \"files/list_folder\": request body: path: bad path",
                  {{"Content-Type", "text/plain; charset=utf-8"}});
        return;
      }
      key = keyOf(*path);
    } else {
      std::optional<std::string> cursor = pathArg("cursor");
      size_t colon = cursor ? cursor->find(':') : std::string::npos;
      if (!cursor || cursor->rfind("c", 0) != 0 || colon == std::string::npos) {
        respondError(x, 409, "reset/..", "{\".tag\":\"reset\"}");
        return;
      }
      offset = std::stoul(cursor->substr(1, colon - 1));
      key = cursor->substr(colon + 1);
    }
    auto folder = nodes_.find(key);
    if (folder == nodes_.end() || !folder->second.folder) {
      notFound(x, "path");
      return;
    }
    std::vector<std::string> children;
    for (const auto& [k, n] : nodes_) {
      if (k != key && parentOf(k) == key) children.push_back(k);
    }
    json page = {{"entries", json::array()}};
    if (listingFault_ == ListingFault::kEmptyPagesForever) {
      page["has_more"] = true;
      page["cursor"] = "c" + std::to_string(offset + 1) + ":" + key;
      x.respond(200, page.dump(), kDropboxJSON);
      return;
    }
    // A cursor never given before; it reads as offset 0.
    auto freshCursor = [&] { return "c0." + std::to_string(++cursorSerial_) + ":" + key; };
    if (listingFault_ == ListingFault::kFreshEntriesForever) {
      for (size_t i = 0; i < options_.pageSize; ++i) {
        const std::string name = "filler-" + std::to_string(++fillerSerial_);
        const Node filler{false, "", "2015-05-12T15:50:38Z", folder->second.displayPath + "/" + name};
        page["entries"].push_back(json::parse(metadataJSON(key + "/" + name, filler)));
      }
      page["has_more"] = true;
      page["cursor"] = freshCursor();
      x.respond(200, page.dump(), kDropboxJSON);
      return;
    }
    const bool repeats = listingFault_ == ListingFault::kRepeatFirstPage ||
                         listingFault_ == ListingFault::kRepeatFirstPageUnderFreshContinuations;
    if (repeats) offset = 0;
    for (size_t i = offset; i < children.size() && i < offset + options_.pageSize; ++i) {
      page["entries"].push_back(json::parse(metadataJSON(children[i], nodes_[children[i]])));
    }
    const bool more = offset + options_.pageSize < children.size() || repeats;
    const size_t next = nextListingOffset(listingFault_, offset, options_.pageSize);
    page["has_more"] = more;
    page["cursor"] = "c" + std::to_string(more ? next : children.size()) + ":" + key;
    if (listingFault_ == ListingFault::kRepeatFirstPageUnderFreshContinuations) page["cursor"] = freshCursor();
    x.respond(200, page.dump(), kDropboxJSON);
    return;
  }
  if (endpoint == "/2/files/create_folder") {
    std::optional<std::string> path = pathArg("path");
    if (!path || path->empty() || (*path)[0] != '/' || arg.value("autorename", true)) {
      x.respond(400, "Error in call to API function \"files/create_folder\": bad request",
                {{"Content-Type", "text/plain"}});
      return;
    }
    auto existing = nodes_.find(keyOf(*path));
    if (existing != nodes_.end()) {
      const std::string kind = existing->second.folder ? "folder" : "file";
      respondError(x, 409, "path/conflict/" + kind + "/..",
                   "{\".tag\":\"path\",\"path\":{\".tag\":\"conflict\",\"conflict\":{\".tag\":\"" + kind + "\"}}}");
      return;
    }
    makeParents(*path);
    nodes_[keyOf(*path)] = Node{true, "", "", *path};
    x.respond(200, metadataJSON(keyOf(*path), nodes_[keyOf(*path)]), kDropboxJSON);
    return;
  }
  if (endpoint == "/2/files/delete") {
    std::optional<std::string> path = pathArg("path");
    if (!path || path->empty()) {
      x.respond(400, "Error in call to API function \"files/delete\": bad path", {{"Content-Type", "text/plain"}});
      return;
    }
    const std::string key = keyOf(*path);
    auto it = nodes_.find(key);
    if (it == nodes_.end()) {
      notFound(x, "path_lookup");
      return;
    }
    const std::string answer = metadataJSON(key, it->second);
    for (auto n = nodes_.begin(); n != nodes_.end();) {
      if (n->first == key || n->first.rfind(key + "/", 0) == 0) {
        n = nodes_.erase(n);
      } else {
        ++n;
      }
    }
    x.respond(200, answer, kDropboxJSON);
    return;
  }
  if (endpoint == "/2/files/move") {
    std::optional<std::string> from = pathArg("from_path"), to = pathArg("to_path");
    if (!from || !to || arg.value("autorename", true) || arg.value("allow_shared_folder", true)) {
      x.respond(400, "Error in call to API function \"files/move\": bad request", {{"Content-Type", "text/plain"}});
      return;
    }
    const std::string fromKey = keyOf(*from), toKey = keyOf(*to);
    if (nodes_.count(fromKey) == 0) {
      notFound(x, "from_lookup");
      return;
    }
    if (nodes_.count(toKey)) {
      respondError(x, 409, "to/conflict/file/..", "{\".tag\":\"to\",\"to\":{\".tag\":\"conflict\"}}");
      return;
    }
    makeParents(*to);
    std::map<std::string, Node> moved;
    for (auto n = nodes_.begin(); n != nodes_.end();) {
      if (n->first == fromKey || n->first.rfind(fromKey + "/", 0) == 0) {
        Node node = n->second;
        node.displayPath = *to + node.displayPath.substr(from->size());
        moved[toKey + n->first.substr(fromKey.size())] = node;
        n = nodes_.erase(n);
      } else {
        ++n;
      }
    }
    for (auto& [k, n] : moved) nodes_[k] = n;
    x.respond(200, metadataJSON(toKey, nodes_[toKey]), kDropboxJSON);
    return;
  }
  if (endpoint == "/2/users/get_space_usage") {
    x.respond(200, R"({"used": 314159265, "allocation": {".tag": "individual", "allocated": 2147483648000}})",
              kDropboxJSON);
    return;
  }
  if (endpoint == "/2/users/get_current_account") {
    x.respond(200, R"({"account_id": "dbid:1", "email": "someone@example.com", "email_verified": true})", kDropboxJSON);
    return;
  }
  if (endpoint == "/2/files/download") {
    if (!r.body.empty() || (r.header("Content-Type") && !r.header("Content-Type")->empty())) {
      x.respond(400, "Error in call to API function \"files/download\": unexpected body or Content-Type",
                {{"Content-Type", "text/plain"}});
      return;
    }
    std::optional<std::string> path = pathArg("path");
    auto it = path ? nodes_.find(keyOf(*path)) : nodes_.end();
    if (it == nodes_.end() || it->second.folder) {
      notFound(x, "path");
      return;
    }
    const std::string& data = it->second.data;
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Dropbox-API-Result", metadataJSON(it->first, it->second)}, {"Content-Type", "application/octet-stream"}};
    if (auto range = r.header("Range")) {
      unsigned long long first = 0, last = 0;
      if (sscanf(range->c_str(), "bytes=%llu-%llu", &first, &last) == 2 && first <= last && first < data.size()) {
        last = std::min<unsigned long long>(last, data.size() - 1);
        x.respond(206, data.substr(first, last - first + 1), headers);
        return;
      }
      x.respond(416, "");
      return;
    }
    x.respond(200, data, headers);
    return;
  }
  if (endpoint == "/2/files/upload") {
    std::optional<std::string> path = pathArg("path");
    if (!path || path->empty() || (*path)[0] != '/' || arg.value("mode", "") != "overwrite" ||
        arg.value("autorename", true) || !arg.value("mute", false) ||
        r.header("Content-Type") != "application/octet-stream") {
      x.respond(400, "Error in call to API function \"files/upload\": bad request", {{"Content-Type", "text/plain"}});
      return;
    }
    const std::string key = keyOf(*path);
    auto existing = nodes_.find(key);
    if (existing != nodes_.end() && existing->second.folder) {
      respondError(x, 409, "path/conflict/folder/..",
                   "{\".tag\":\"path\",\"reason\":{\".tag\":\"conflict\",\"conflict\":{\".tag\":\"folder\"}}}");
      return;
    }
    makeParents(*path);
    nodes_[key] = Node{false, r.body, "2023-06-07T08:09:10Z", *path};
    x.respond(200, metadataJSON(key, nodes_[key]), kDropboxJSON);
    return;
  }
  x.respond(400, "Unknown API function: " + endpoint, {{"Content-Type", "text/plain"}});
}
