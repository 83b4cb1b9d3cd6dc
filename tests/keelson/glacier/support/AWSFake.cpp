#include "keelson/glacier/support/AWSFake.h"

#include <openssl/sha.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

namespace {

std::string percentDecoded(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string xmlEscaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

FakeAnswer jsonError(int status, const std::string& code, const std::string& message) {
  nlohmann::json body = {{"code", code}, {"message", message}, {"type", "Client"}};
  return {status, body.dump(), {{"Content-Type", "application/json"}}};
}

FakeAnswer queryError(int status, const std::string& code, const std::string& message) {
  return {status,
          "<?xml version=\"1.0\"?><ErrorResponse><Error><Type>Sender</Type><Code>" + code + "</Code><Message>" +
              xmlEscaped(message) + "</Message><Detail/></Error><RequestId>fake</RequestId></ErrorResponse>",
          {{"Content-Type", "text/xml"}}};
}

FakeAnswer queryAnswer(const std::string& action, const std::string& ns, const std::string& result) {
  return {200,
          "<?xml version=\"1.0\"?><" + action + "Response xmlns=\"" + ns + "\"><" + action + "Result>" + result +
              "</" + action + "Result><ResponseMetadata><RequestId>fake</RequestId></ResponseMetadata></" + action +
              "Response>",
          {{"Content-Type", "text/xml"}}};
}

std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 1;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    parts.push_back(percentDecoded(path.substr(start, slash - start)));
    start = slash + 1;
  }
  return parts;
}

constexpr const char* kSNSNamespace = "http://sns.amazonaws.com/doc/2010-03-31/";
constexpr const char* kSQSNamespace = "http://queue.amazonaws.com/doc/2012-11-05/";

}  // namespace

AWSFake::AWSFake()
    : server_([this](TestHTTPExchange& x) {
        FakeAnswer answer = handle(x.request());
        if (answer.reset) {
          x.resetAfterResponse();
          return;
        }
        x.respond(answer.status, answer.body, answer.headers);
      }) {
  if (const char* old = getenv("AWS_HOST")) oldHost_ = old;
  setenv("AWS_HOST", baseURL().c_str(), 1);
}

AWSFake::~AWSFake() {
  if (oldHost_) {
    setenv("AWS_HOST", oldHost_->c_str(), 1);
  } else {
    unsetenv("AWS_HOST");
  }
}

std::string AWSFake::baseURL() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

void AWSFake::setScript(Script script) {
  std::lock_guard<std::mutex> lock(lock_);
  script_ = std::move(script);
}

void AWSFake::addVault(const std::string& name, const std::vector<std::string>& archiveIds) {
  std::lock_guard<std::mutex> lock(lock_);
  vaults_[name] = archiveIds;
}

std::optional<std::vector<std::string>> AWSFake::archivesOf(const std::string& vault) const {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = vaults_.find(vault);
  if (it == vaults_.end()) return std::nullopt;
  return it->second;
}

bool AWSFake::hasVault(const std::string& vault) const { return archivesOf(vault).has_value(); }

size_t AWSFake::topicCount() const {
  std::lock_guard<std::mutex> lock(lock_);
  return subscriptions_.size();
}

size_t AWSFake::queueCount() const {
  std::lock_guard<std::mutex> lock(lock_);
  return queues_.size();
}

std::string AWSFake::lastQueuePolicy() const {
  std::lock_guard<std::mutex> lock(lock_);
  return lastPolicy_;
}

std::vector<std::string> AWSFake::calls() const {
  std::lock_guard<std::mutex> lock(lock_);
  return calls_;
}

std::map<std::string, std::string> AWSFake::formOf(const std::string& body) {
  std::map<std::string, std::string> form;
  size_t start = 0;
  while (start < body.size()) {
    size_t amp = body.find('&', start);
    if (amp == std::string::npos) amp = body.size();
    std::string pair = body.substr(start, amp - start);
    size_t eq = pair.find('=');
    form[percentDecoded(pair.substr(0, eq))] = eq == std::string::npos ? "" : percentDecoded(pair.substr(eq + 1));
    start = amp + 1;
  }
  return form;
}

FakeAnswer AWSFake::handle(const TestHTTPRequest& request) {
  std::lock_guard<std::mutex> lock(lock_);
  const size_t index = count_++;
  std::string path = request.target.substr(0, request.target.find('?'));
  std::string service;
  for (const char* s : {"glacier", "sns", "sqs"}) {
    std::string prefix = std::string("/aws/") + s;
    if (path.compare(0, prefix.size(), prefix) == 0) {
      service = s;
      path = path.substr(prefix.size());
    }
  }
  std::map<std::string, std::string> form;
  if (service == "sns" || service == "sqs") form = formOf(request.body);
  calls_.push_back(service + " " + (service == "glacier" ? request.method + " " + path : form["Action"]));
  if (script_) {
    if (std::optional<FakeAnswer> scripted = script_(request, index)) return *scripted;
  }
  if (!request.header("Authorization") || !request.header("x-amz-date")) {
    return jsonError(403, "MissingAuthenticationTokenException", "Missing Authentication Token");
  }
  if (service == "glacier") {
    if (request.header("x-amz-glacier-version") != std::optional<std::string>("2012-06-01")) {
      return jsonError(400, "MissingParameterValueException", "Required header x-amz-glacier-version missing");
    }
    return glacier(request, path);
  }
  if (request.method != "POST") return queryError(400, "InvalidAction", "POST expected");
  if (service == "sns") return sns(form);
  if (service == "sqs") return sqs(path, form);
  return {404, "", {}};
}

nlohmann::json AWSFake::faultyMarker() {
  if (listingFault == ListingFault::kRepeatFirstPage) return "marker:first/page";
  if (listingFault == ListingFault::kEmptyPagesForever) return "marker:" + std::to_string(nextId_++);
  return nullptr;
}

nlohmann::json AWSFake::faultyList(const nlohmann::json& list) const {
  return listingFault == ListingFault::kEmptyPagesForever ? nlohmann::json::array() : list;
}

FakeAnswer AWSFake::glacier(const TestHTTPRequest& request, const std::string& path) {
  std::vector<std::string> p = split(path);
  const std::string& m = request.method;
  auto arn = [](const std::string& vault) {
    return std::string("arn:aws:glacier:us-east-1:") + kAccount + ":vaults/" + vault;
  };
  if (p.size() < 2 || p[0] != "-" || p[1] != "vaults") return jsonError(400, "InvalidParameterValueException", path);
  if (p.size() == 2 && m == "GET") {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [name, archives] : vaults_) {
      list.push_back({{"CreationDate", "2012-02-20T17:01:45.198Z"}, {"LastInventoryDate", nullptr},
                      {"NumberOfArchives", archives.size()}, {"SizeInBytes", archives.size() * 100},
                      {"VaultARN", arn(name)}, {"VaultName", name}});
    }
    return {200, nlohmann::json({{"Marker", faultyMarker()}, {"VaultList", faultyList(list)}}).dump(), {}};
  }
  const std::string vault = p[2];
  auto it = vaults_.find(vault);
  if (p.size() == 3 && m == "PUT") {
    vaults_[vault];
    return {201, "", {{"Location", "/" + std::string(kAccount) + "/vaults/" + vault}}};
  }
  if (it == vaults_.end()) {
    return jsonError(404, "ResourceNotFoundException", "Vault not found for ARN: " + arn(vault));
  }
  if (p.size() == 3 && m == "GET") {
    return {200,
            nlohmann::json({{"CreationDate", "2012-02-20T17:01:45.198Z"},
                            {"LastInventoryDate", "2012-03-20T17:03:43.221Z"},
                            {"NumberOfArchives", it->second.size()}, {"SizeInBytes", it->second.size() * 100},
                            {"VaultARN", arn(vault)}, {"VaultName", vault}})
                .dump(),
            {}};
  }
  if (p.size() == 3 && m == "DELETE") {
    if (!it->second.empty()) {
      return jsonError(400, "InvalidParameterValueException",
                       "Vault not empty or recently written to: " + arn(vault));
    }
    vaults_.erase(it);
    return {204, "", {}};
  }
  if (p.size() == 4 && p[3] == "archives" && m == "POST") {
    if (request.header("x-amz-content-sha256") != std::optional<std::string>(sha256Hex(request.body))) {
      return jsonError(400, "InvalidParameterValueException", "Checksum mismatch");
    }
    const std::string id = "archive-" + std::to_string(nextId_++);
    it->second.push_back(id);
    return {201, "", {{"x-amz-archive-id", id}, {"x-amz-sha256-tree-hash",
                                                   request.header("x-amz-sha256-tree-hash").value_or("")}}};
  }
  if (p.size() == 5 && p[3] == "archives" && m == "DELETE") {
    if (undeletableArchives.count(p[4])) return jsonError(403, "AccessDeniedException", "not allowed");
    auto a = std::find(it->second.begin(), it->second.end(), p[4]);
    if (a == it->second.end()) return jsonError(404, "ResourceNotFoundException", "Archive not found");
    it->second.erase(a);
    return {204, "", {}};
  }
  if (p.size() == 4 && p[3] == "jobs" && m == "POST") {
    nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body["Type"].is_string()) {
      return jsonError(400, "InvalidParameterValueException", "bad job");
    }
    Job job{vault, body["Type"].get<std::string>(), body.value("SNSTopic", ""), pollsBeforeNotification, false};
    const std::string id = "job-" + std::to_string(nextId_++);
    jobs_[id] = job;
    return {202, "", {{"x-amz-job-id", id}, {"Location", "/" + std::string(kAccount) + "/vaults/" + vault + "/jobs/" + id}}};
  }
  if (p.size() == 4 && p[3] == "jobs" && m == "GET") {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [id, job] : jobs_) {
      if (job.vault == vault) {
        list.push_back({{"JobId", id}, {"Action", job.type == "inventory-retrieval" ? "InventoryRetrieval"
                                                                                        : "ArchiveRetrieval"},
                        {"Completed", job.done}, {"SNSTopic", job.topic}});
      }
    }
    return {200, nlohmann::json({{"JobList", faultyList(list)}, {"Marker", faultyMarker()}}).dump(), {}};
  }
  if (p.size() == 6 && p[3] == "jobs" && p[5] == "output" && m == "GET") {
    auto job = jobs_.find(p[4]);
    if (job == jobs_.end()) return jsonError(404, "ResourceNotFoundException", "The job ID was not found");
    if (!job->second.done) return jsonError(400, "InvalidParameterValueException", "The job is not currently available for download");
    nlohmann::json list = nlohmann::json::array();
    for (const std::string& id : it->second) {
      nlohmann::json archive = {{"ArchiveId", id}, {"ArchiveDescription", ""},
                                {"CreationDate", "2012-02-20T17:01:45Z"}, {"Size", 100},
                                {"SHA256TreeHash", sha256Hex(id)}};
      if (inventoryListAsText) {
        list.push_back(archive.dump());
      } else {
        list.push_back(archive);
      }
    }
    nlohmann::json inventory = {{"VaultARN", arn(vault)}, {"InventoryDate", "2012-03-20T17:03:43Z"}};
    inventory["ArchiveList"] = inventoryListAsText ? nlohmann::json(list.dump()) : list;
    return {200, inventory.dump(), {{"Content-Type", "application/json"}}};
  }
  return jsonError(400, "InvalidParameterValueException", "unsupported " + m + " " + path);
}

FakeAnswer AWSFake::sns(const std::map<std::string, std::string>& form) {
  auto get = [&](const char* key) {
    auto it = form.find(key);
    return it == form.end() ? std::string() : it->second;
  };
  if (get("Version") != "2010-03-31") return queryError(400, "InvalidParameter", "bad version");
  const std::string action = get("Action");
  if (action == "CreateTopic") {
    const std::string arn = std::string("arn:aws:sns:us-east-1:") + kAccount + ":" + get("Name");
    subscriptions_[arn];
    return queryAnswer(action, kSNSNamespace, "<TopicArn>" + xmlEscaped(arn) + "</TopicArn>");
  }
  if (action == "Subscribe") {
    auto topic = subscriptions_.find(get("TopicArn"));
    if (topic == subscriptions_.end()) return queryError(404, "NotFound", "Topic does not exist");
    if (get("Protocol") != "sqs") return queryError(400, "InvalidParameter", "bad protocol");
    topic->second.insert(get("Endpoint"));
    return queryAnswer(action, kSNSNamespace,
                       "<SubscriptionArn>" + xmlEscaped(topic->first) + ":sub-1</SubscriptionArn>");
  }
  if (action == "DeleteTopic") {
    subscriptions_.erase(get("TopicArn"));
    return {200, "<DeleteTopicResponse xmlns=\"" + std::string(kSNSNamespace) +
                     "\"><ResponseMetadata><RequestId>fake</RequestId></ResponseMetadata></DeleteTopicResponse>",
            {}};
  }
  return queryError(400, "InvalidAction", "unknown action " + action);
}

FakeAnswer AWSFake::sqs(const std::string& path, const std::map<std::string, std::string>& form) {
  auto get = [&](const char* key) {
    auto it = form.find(key);
    return it == form.end() ? std::string() : it->second;
  };
  if (get("Version") != "2012-11-05") return queryError(400, "InvalidParameterValue", "bad version");
  const std::string action = get("Action");
  auto queueArn = [](const std::string& name) {
    return std::string("arn:aws:sqs:us-east-1:") + kAccount + ":" + name;
  };
  if (path == "/" || path.empty()) {
    if (action != "CreateQueue") return queryError(400, "InvalidAction", "unknown action " + action);
    queues_[get("QueueName")];
    return queryAnswer(action, kSQSNamespace,
                       "<QueueUrl>" + baseURL() + "/aws/sqs/" + kAccount + "/" + get("QueueName") + "</QueueUrl>");
  }
  std::vector<std::string> p = split(path);
  if (p.size() != 2 || p[0] != kAccount) return queryError(400, "InvalidAddress", "bad queue URL");
  auto queue = queues_.find(p[1]);
  if (queue == queues_.end()) {
    return queryError(400, "AWS.SimpleQueueService.NonExistentQueue", "The specified queue does not exist.");
  }
  if (action == "GetQueueAttributes") {
    if (get("AttributeName.1") != "QueueArn") return queryError(400, "InvalidAttributeName", "unsupported");
    return queryAnswer(action, kSQSNamespace,
                       "<Attribute><Name>QueueArn</Name><Value>" + queueArn(p[1]) + "</Value></Attribute>");
  }
  if (action == "SetQueueAttributes") {
    if (get("Attribute.1.Name") != "Policy") return queryError(400, "InvalidAttributeName", "unsupported");
    lastPolicy_ = get("Attribute.1.Value");
    return {200, "<SetQueueAttributesResponse><ResponseMetadata><RequestId>fake</RequestId></ResponseMetadata>"
                 "</SetQueueAttributesResponse>", {}};
  }
  if (action == "ReceiveMessage") {
    // Inventory jobs reporting to a topic this queue listens to move on.
    for (auto& [id, job] : jobs_) {
      if (job.done || job.topic.empty()) continue;
      auto topic = subscriptions_.find(job.topic);
      if (topic == subscriptions_.end() || !topic->second.count(queueArn(p[1]))) continue;
      if (job.pollsLeft-- > 0) continue;
      job.done = true;
      nlohmann::json note = {{"Action", "InventoryRetrieval"}, {"JobId", id}, {"Completed", true},
                             {"StatusCode", "Succeeded"}};
      for (const std::string& q : topic->second) {
        std::string name = q.substr(q.rfind(':') + 1);
        if (queues_.count(name)) queues_[name].push_back(note.dump());
      }
    }
    std::string result;
    if (!queue->second.empty()) {
      result = "<Message><MessageId>m-1</MessageId><ReceiptHandle>rh-1</ReceiptHandle><MD5OfBody>x</MD5OfBody>"
               "<Body>" + xmlEscaped(queue->second.front()) + "</Body></Message>";
      queue->second.erase(queue->second.begin());
    }
    return queryAnswer(action, kSQSNamespace, result);
  }
  if (action == "DeleteQueue") {
    queues_.erase(queue);
    return {200, "<DeleteQueueResponse><ResponseMetadata><RequestId>fake</RequestId></ResponseMetadata>"
                 "</DeleteQueueResponse>", {}};
  }
  return queryError(400, "InvalidAction", "unknown action " + action);
}

std::string AWSFake::checkSignatures(const std::string& region) const {
  nlohmann::json list = nlohmann::json::array();
  for (const TestHTTPRequest& r : requests()) {
    nlohmann::json headers = nlohmann::json::object();
    for (const auto& [name, value] : r.headers) headers[name] = value;
    std::string service = r.target.rfind("/aws/sns", 0) == 0   ? "sns"
                          : r.target.rfind("/aws/sqs", 0) == 0 ? "sqs"
                                                               : "glacier";
    std::string hex;
    static const char* kHex = "0123456789abcdef";
    for (unsigned char c : r.body) {
      hex += kHex[c >> 4];
      hex += kHex[c & 15];
    }
    list.push_back({{"method", r.method}, {"url", baseURL() + r.target}, {"headers", headers}, {"body", hex},
                    {"service", service}});
  }
  char file[] = "/tmp/kiv-sigv4-XXXXXX";
  int fd = mkstemp(file);
  if (fd < 0) return "cannot write the request list";
  close(fd);
  {
    std::ofstream out(file);
    out << nlohmann::json({{"access", kAccessKey}, {"secret", kSecretKey}, {"region", region}, {"requests", list}})
               .dump();
  }
  const std::string command = std::string("python3 '") + KIV_SOURCE_DIR +
                              "/tests/keelson/glacier/support/sigv4_check.py' '" + file + "' 2>&1";
  std::string report;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) report.append(buffer, n);
    if (pclose(pipe) != 0 && report.empty()) report = "checker failed";
  } else {
    report = "cannot run the checker";
  }
  unlink(file);
  return report;
}
