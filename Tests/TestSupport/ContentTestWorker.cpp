#include "TestSupport/ContentTestWorker.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "OrvelSyncModel/ContentDigests.hpp"
#include "OrvelSyncModel/DaemonProtocolError.hpp"
#include "OrvelSyncModel/DaemonWireKeys.hpp"
#include "Platform/Crypto/Bytes.hpp"
#include "Platform/Crypto/Sha256.hpp"
#include "Platform/Encoding/Base64.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::sync_model::testing {

namespace m = wire::method;
using Json = nlohmann::json;

// A refused request: its error text goes back in the reply.
class ContentTestWorker::Refusal : public std::runtime_error {
public:
    explicit Refusal(const std::string& text) : std::runtime_error(text) {}
};

namespace {

std::string okLine(const Json& result) {
    Json reply = {{"ok", true}, {"result", result}};
    return reply.dump();
}

std::string errorLine(const std::string& text) {
    Json reply = {{"ok", false}, {"error", text}};
    return reply.dump();
}

constexpr std::string_view workingSet = ContentItem::workingSetContainerIdentifier;
constexpr std::string_view trash = ContentItem::trashContainerIdentifier;

std::string contentIdOf(const std::string& bytes) {
    return OrvelFileBytes::objectContentId(platform::crypto::bytesOf(bytes));
}

std::optional<std::int64_t> number(std::string_view text) {
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty() || value < 0) return std::nullopt;
    return value;
}

Json itemJson(const ContentItem& item) {
    Json object = {{"identifier", item.identifier}, {"parent", item.parent},       {"filename", item.filename},
                   {"size", item.size},             {"version", item.version},     {"isDownloaded", item.isDownloaded},
                   {"isDirectory", item.isDirectory}};
    if (item.contentId) object["contentId"] = *item.contentId;
    return object;
}

std::string decodedBytes(const std::string& base64) {
    auto bytes = platform::encoding::tryBase64Decode(base64);
    if (!bytes) throw std::invalid_argument("bytesBase64 is not base64");
    return platform::crypto::toString(*bytes);
}

}  // namespace

ContentTestWorker::ContentTestWorker() {
    Node rootNode;
    rootNode.id = std::string(root);
    rootNode.parent = std::string(root);
    rootNode.isDirectory = true;
    rootNode.version = versionOf(0);
    nodes_.emplace(rootNode.id, rootNode);
    everUsed_.insert(rootNode.id);
}

ContentTestWorker::ContentTestWorker(std::filesystem::path socketPath) : ContentTestWorker() {
    socket_ = std::make_unique<TestWorker>(std::move(socketPath));
    socket_->setHandler([this](WorkerConnection& connection) {
        auto line = connection.readLine();
        if (!line) return;
        connection.writeLine(reply(*line));
    });
}

ContentTestWorker::~ContentTestWorker() { stop(); }

void ContentTestWorker::start() {
    if (socket_) socket_->start();
}

void ContentTestWorker::stop() {
    releaseAnswers();
    if (socket_) socket_->stop();
}

const std::filesystem::path& ContentTestWorker::socketPath() const {
    static const std::filesystem::path none;
    return socket_ ? socket_->socketPath() : none;
}

// ---- Requests ----

std::string ContentTestWorker::reply(std::string_view line) {
    ContentWorkerRequest record;
    record.line = std::string(line);
    try {
        Json value = Json::parse(line);
        if (value.is_object() && value.contains("method") && value["method"].is_string()) {
            record.method = value["method"].get<std::string>();
        }
    } catch (const Json::exception&) {
    }
    const bool content = record.method.rfind("content.", 0) == 0;
    std::optional<std::string> parseFailure;
    if (content) {
        try {
            record.request = DaemonRequest::parseLine(line);
        } catch (const DaemonProtocolError& error) {
            parseFailure = error.what();
        }
    }
    std::optional<std::string> failure;
    {
        std::lock_guard lock(mutex_);
        if (recordRequests_) requests_.push_back(record);
        if (auto found = failures_.find(record.method); found != failures_.end()) {
            failure = found->second.text;
            if (found->second.remaining && --*found->second.remaining <= 0) failures_.erase(found);
        }
    }
    if (failure) return errorLine(*failure);
    if (record.method.empty()) return errorLine("bad_request: not a JSON object with a method");
    if (!content) return errorLine("unknown_method: " + record.method);
    if (!record.request) {
        // A content method the encoder does not know, or a malformed request.
        static const std::set<std::string, std::less<>> known = {
            std::string(m::contentEnumerate), std::string(m::contentChangesSince), std::string(m::contentItem),
            std::string(m::contentFetch),     std::string(m::contentCreate),       std::string(m::contentModify),
            std::string(m::contentRename),    std::string(m::contentDelete)};
        if (!known.contains(record.method)) return errorLine("unknown_method: " + record.method);
        return errorLine("bad_request: " + parseFailure.value_or(std::string()));
    }
    bool held = false;
    {
        std::lock_guard lock(mutex_);
        if (auto found = holds_.find(record.method); found != holds_.end()) {
            held = true;
            if (--found->second <= 0) holds_.erase(found);
        }
    }
    try {
        std::unique_lock lock(mutex_);
        auto line = answer(*record.request);
        if (held) {
            const auto release = releases_;
            released_.wait(lock, [&] { return releases_ != release; });
        }
        return line;
    } catch (const Refusal& refusal) {
        return errorLine(refusal.what());
    } catch (const std::invalid_argument& invalid) {
        return errorLine(std::string("bad_request: ") + invalid.what());
    } catch (const std::exception& unexpected) {
        // Never lets a connection thread die: the client sees the failure.
        return errorLine(std::string("internal: ") + unexpected.what());
    }
}

std::string ContentTestWorker::answer(const DaemonRequest& request) {
    using R = DaemonRequest;
    if (auto r = request.as<R::ContentEnumerate>()) return enumerate(*r);
    if (auto r = request.as<R::ContentChangesSince>()) return changesSince(*r);
    if (auto r = request.as<R::ContentItem>()) return okLine(itemJson(itemOf(existing(r->id))));
    if (auto r = request.as<R::ContentFetch>()) return fetch(*r);
    if (auto r = request.as<R::ContentCreate>()) return create(*r);
    if (auto r = request.as<R::ContentModify>()) return modify(*r);
    if (auto r = request.as<R::ContentRename>()) return rename(*r);
    if (auto r = request.as<R::ContentDelete>()) return remove(*r);
    throw Refusal("unknown_method: " + std::string(request.method()));
}

std::string ContentTestWorker::enumerate(const DaemonRequest::ContentEnumerate& request) {
    const std::vector<const Node*> entries = listing(request.container);
    std::int64_t generation = revision_;
    std::size_t offset = 0;
    if (request.page) {
        // "<generation>/<offset>", both decimal.
        const auto slash = request.page->find('/');
        auto pageGeneration = number(std::string_view(*request.page).substr(0, slash));
        auto pageOffset = slash == std::string::npos ? std::nullopt
                                                     : number(std::string_view(*request.page).substr(slash + 1));
        if (!pageGeneration || !pageOffset) throw Refusal("invalid_page: " + *request.page);
        if (*pageGeneration != revision_) {
            throw Refusal("content_generation_changed: the listing of " + request.container + " moved from g" +
                          std::to_string(*pageGeneration) + " to g" + std::to_string(revision_));
        }
        generation = *pageGeneration;
        offset = static_cast<std::size_t>(*pageOffset);
    }
    Json items = Json::array();
    for (std::size_t i = offset; i < entries.size() && i < offset + pageSize_; ++i) {
        items.push_back(itemJson(itemOf(*entries[i])));
    }
    Json result = {{"items", items}, {"generation", "g" + std::to_string(generation)}, {"syncAnchor", anchorLocked()}};
    if (offset + pageSize_ < entries.size()) {
        result["nextPage"] = std::to_string(generation) + "/" + std::to_string(offset + pageSize_);
    }
    return okLine(result);
}

std::string ContentTestWorker::changesSince(const DaemonRequest::ContentChangesSince& request) {
    Json result = {{"updated", Json::array()}, {"deleted", Json::array()}, {"newEpoch", anchorLocked()}};
    if (request.since.empty()) return okLine(result);
    const std::string prefix = "epoch" + std::to_string(epoch_) + ":";
    std::optional<std::int64_t> since;
    if (request.since.rfind(prefix, 0) == 0) since = number(std::string_view(request.since).substr(prefix.size()));
    if (!since || *since > revision_) {
        result["reset"] = true;
        return okLine(result);
    }
    // Each identifier once, in the order of its last change.
    std::vector<std::string> order;
    for (const Change& change : journal_) {
        if (change.revision <= *since || change.id == root) continue;
        std::erase(order, change.id);
        order.push_back(change.id);
    }
    for (const std::string& id : order) {
        auto found = nodes_.find(id);
        if (found != nodes_.end()) {
            result["updated"].push_back(itemJson(itemOf(found->second)));
        } else {
            result["deleted"].push_back(id);
        }
    }
    return okLine(result);
}

std::string ContentTestWorker::fetch(const DaemonRequest::ContentFetch& request) {
    const Node& node = existing(request.id);
    if (node.isDirectory) throw Refusal("not_a_file: " + request.id);
    auto snapshot = node.history.find(request.version);
    if (snapshot == node.history.end()) throw Refusal("unknown_version: " + request.id + " has no version " + request.version);
    ContentItem item;
    item.identifier = node.id;
    item.parent = snapshot->second.parent;
    item.filename = snapshot->second.name;
    item.contentId = contentIdOf(snapshot->second.bytes);
    item.size = static_cast<std::int64_t>(snapshot->second.bytes.size());
    item.version = request.version;
    // The line okLine would give, written out directly: a large file's
    // base64 text is neither copied into a JSON value nor escaped character
    // by character (its alphabet needs no escaping).
    std::string line = R"({"ok":true,"result":{"bytesBase64":")";
    line += platform::encoding::base64Encode(platform::crypto::bytesOf(snapshot->second.bytes));
    line += R"(","contentId":)";
    line += Json(*item.contentId).dump();
    line += R"(,"item":)";
    line += itemJson(item).dump();
    line += "}}";
    return line;
}

std::string ContentTestWorker::create(const DaemonRequest::ContentCreate& request) {
    const std::string bytes = decodedBytes(request.bytesBase64);
    Node& parent = folder(request.parent);
    if (request.parentBaseVersion && *request.parentBaseVersion != parent.version) {
        throw Refusal("conflict: " + request.parent + " is at " + parent.version + ", not at " +
                      *request.parentBaseVersion);
    }
    checkName(request.parent, request.filename, nullptr);
    std::string id;
    if (request.logicalID) {
        if (everUsed_.contains(*request.logicalID)) {
            throw Refusal("conflict: identity_reuse: " + *request.logicalID + " was used before");
        }
        id = *request.logicalID;
    } else {
        id = unusedIdentifier("item");
    }
    const std::string parentID = parent.id;
    Node& made = insert(id, parentID, request.filename, request.isDirectory, request.isDirectory ? std::string() : bytes);
    Json result = itemJson(itemOf(made));
    if (request.parentBaseVersion) {
        Node& updatedParent = nodes_.at(parentID);
        updatedParent.version = made.version;
        if (parentID != root) journal_.push_back(Change{revision_, parentID});
        result["parentReceiptVersion"] = made.version;
    }
    return okLine(result);
}

std::string ContentTestWorker::modify(const DaemonRequest::ContentModify& request) {
    const std::string bytes = decodedBytes(request.bytesBase64);
    Node& node = existing(request.id);
    if (node.isDirectory) throw Refusal("conflict: " + request.id + " is a folder");
    if (request.baseVersion != node.version) {
        throw Refusal("conflict: " + request.id + " is at " + node.version + ", not at " + request.baseVersion);
    }
    rewrite(node, bytes);
    return okLine(itemJson(itemOf(node)));
}

std::string ContentTestWorker::rename(const DaemonRequest::ContentRename& request) {
    Node& node = existing(request.id);
    if (node.id == root) throw Refusal("conflict: the root cannot move");
    if (request.baseVersion != node.version) {
        throw Refusal("conflict: " + request.id + " is at " + node.version + ", not at " + request.baseVersion);
    }
    relocate(node, request.newParent, request.newFilename);
    return okLine(itemJson(itemOf(node)));
}

std::string ContentTestWorker::remove(const DaemonRequest::ContentDelete& request) {
    const Node& node = existing(request.id);
    if (node.id == root) throw Refusal("conflict: the root cannot be deleted");
    if (request.baseVersion != node.version &&
        (!request.historicalBaseVersion || *request.historicalBaseVersion != node.version)) {
        throw Refusal("conflict: " + request.id + " is at " + node.version + ", not at " + request.baseVersion);
    }
    std::vector<std::string> ids = subtree(request.id);
    if (!request.recursive && ids.size() > 1) throw Refusal("conflict: " + request.id + " is not empty");
    const std::string version = nextVersion();
    erase(ids);
    Json result = {{"deleted", true}, {"version", version}, {"deletedIds", ids}};
    return okLine(result);
}

// ---- Tree steps ----

ContentTestWorker::Node& ContentTestWorker::existing(const std::string& id) {
    auto found = nodes_.find(id);
    if (found == nodes_.end()) throw Refusal("unknown_item: " + id);
    return found->second;
}

const ContentTestWorker::Node& ContentTestWorker::existing(const std::string& id) const {
    auto found = nodes_.find(id);
    if (found == nodes_.end()) throw Refusal("unknown_item: " + id);
    return found->second;
}

ContentTestWorker::Node& ContentTestWorker::folder(const std::string& id) {
    Node& node = existing(id);
    if (!node.isDirectory) throw Refusal("conflict: " + id + " is not a folder");
    return node;
}

void ContentTestWorker::checkName(const std::string& parent, const std::string& name, const std::string* except) const {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        throw Refusal("invalid_name: \"" + name + "\"");
    }
    for (const auto& [id, node] : nodes_) {
        if (id != root && node.parent == parent && node.name == name && (except == nullptr || *except != id)) {
            throw Refusal("conflict: " + name + " already exists in " + parent);
        }
    }
}

std::string ContentTestWorker::unusedIdentifier(std::string_view kind) {
    std::string id;
    do {
        id = identifierOf(kind, ++mintedIds_);
    } while (everUsed_.contains(id));
    return id;
}

std::string ContentTestWorker::nextVersion() { return versionOf(++revision_); }

std::string ContentTestWorker::identifierOf(std::string_view kind, std::int64_t number) {
    return "item:" + platform::crypto::Sha256::hex(std::string(kind) + "-" + std::to_string(number));
}

std::string ContentTestWorker::versionOf(std::int64_t revision) {
    return platform::crypto::Sha256::hex("revision-" + std::to_string(revision));
}

ContentTestWorker::Node& ContentTestWorker::insert(const std::string& id, const std::string& parent,
                                                   const std::string& name, bool isDirectory, std::string bytes) {
    Node node;
    node.id = id;
    node.parent = parent;
    node.name = name;
    node.isDirectory = isDirectory;
    node.bytes = std::move(bytes);
    node.version = nextVersion();
    if (!isDirectory) node.history[node.version] = Snapshot{parent, name, node.bytes};
    everUsed_.insert(id);
    journal_.push_back(Change{revision_, id});
    return nodes_.emplace(id, std::move(node)).first->second;
}

void ContentTestWorker::rewrite(Node& node, std::string bytes) {
    node.bytes = std::move(bytes);
    node.version = nextVersion();
    node.history[node.version] = Snapshot{node.parent, node.name, node.bytes};
    journal_.push_back(Change{revision_, node.id});
}

void ContentTestWorker::relocate(Node& node, const std::string& parent, const std::string& name) {
    folder(parent);
    for (std::string at = parent; at != root; at = nodes_.at(at).parent) {
        if (at == node.id) throw Refusal("conflict: " + node.id + " cannot move into itself");
    }
    checkName(parent, name, &node.id);
    node.parent = parent;
    node.name = name;
    node.version = nextVersion();
    if (!node.isDirectory) node.history[node.version] = Snapshot{parent, name, node.bytes};
    journal_.push_back(Change{revision_, node.id});
}

std::vector<std::string> ContentTestWorker::subtree(const std::string& id) const {
    std::vector<std::string> ids{id};
    for (std::size_t i = 0; i < ids.size(); ++i) {
        std::vector<const Node*> children;
        for (const auto& [childID, node] : nodes_) {
            if (childID != root && node.parent == ids[i]) children.push_back(&node);
        }
        std::sort(children.begin(), children.end(), [](const Node* a, const Node* b) { return a->name < b->name; });
        for (const Node* child : children) ids.push_back(child->id);
    }
    return ids;
}

void ContentTestWorker::erase(const std::vector<std::string>& ids) {
    for (const std::string& id : ids) {
        nodes_.erase(id);
        journal_.push_back(Change{revision_, id});
    }
}

ContentItem ContentTestWorker::itemOf(const Node& node) const {
    ContentItem item;
    item.identifier = node.id;
    item.parent = node.parent;
    item.filename = node.name;
    item.isDirectory = node.isDirectory;
    item.version = node.version;
    if (!node.isDirectory) {
        item.contentId = contentIdOf(node.bytes);
        item.size = static_cast<std::int64_t>(node.bytes.size());
    }
    return item;
}

std::vector<const ContentTestWorker::Node*> ContentTestWorker::listing(const std::string& container) const {
    std::vector<const Node*> entries;
    if (container == trash) return entries;
    if (container == workingSet) {
        for (const auto& [id, node] : nodes_) {
            if (id != root) entries.push_back(&node);
        }
        return entries;  // the map keeps identifier order
    }
    const Node& node = existing(container);
    if (!node.isDirectory) throw Refusal("not_a_folder: " + container);
    for (const auto& [id, child] : nodes_) {
        if (id != root && child.parent == container) entries.push_back(&child);
    }
    std::sort(entries.begin(), entries.end(), [](const Node* a, const Node* b) { return a->name < b->name; });
    return entries;
}

std::string ContentTestWorker::anchorLocked() const {
    return "epoch" + std::to_string(epoch_) + ":" + std::to_string(revision_);
}

// ---- The tree, from the test's side ----

namespace {

template <class Body>
auto unlessRefused(Body body) -> decltype(body()) {
    try {
        return body();
    } catch (const std::runtime_error& refusal) {
        throw std::invalid_argument(refusal.what());
    }
}

}  // namespace

std::string ContentTestWorker::addFolder(const std::string& parent, const std::string& name) {
    std::lock_guard lock(mutex_);
    return unlessRefused([&] {
        folder(parent);
        checkName(parent, name, nullptr);
        return insert(unusedIdentifier("folder"), parent, name, true, {}).id;
    });
}

std::string ContentTestWorker::addFile(const std::string& parent, const std::string& name, std::string bytes) {
    std::lock_guard lock(mutex_);
    return unlessRefused([&] {
        folder(parent);
        checkName(parent, name, nullptr);
        return insert(unusedIdentifier("file"), parent, name, false, std::move(bytes)).id;
    });
}

void ContentTestWorker::writeFile(const std::string& id, std::string bytes) {
    std::lock_guard lock(mutex_);
    unlessRefused([&] {
        Node& node = existing(id);
        if (node.isDirectory) throw Refusal(id + " is a folder");
        rewrite(node, std::move(bytes));
    });
}

void ContentTestWorker::moveItem(const std::string& id, const std::string& newParent, const std::string& newName) {
    std::lock_guard lock(mutex_);
    unlessRefused([&] {
        Node& node = existing(id);
        if (node.id == root) throw Refusal("the root cannot move");
        relocate(node, newParent, newName);
    });
}

void ContentTestWorker::removeItem(const std::string& id) {
    std::lock_guard lock(mutex_);
    unlessRefused([&] {
        if (existing(id).id == root) throw Refusal("the root cannot be deleted");
        auto ids = subtree(id);
        nextVersion();
        erase(ids);
    });
}

std::optional<ContentItem> ContentTestWorker::item(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto found = nodes_.find(id);
    if (found == nodes_.end()) return std::nullopt;
    return itemOf(found->second);
}

std::optional<std::string> ContentTestWorker::contents(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto found = nodes_.find(id);
    if (found == nodes_.end() || found->second.isDirectory) return std::nullopt;
    return found->second.bytes;
}

std::vector<ContentItem> ContentTestWorker::children(const std::string& parent) const {
    std::lock_guard lock(mutex_);
    std::vector<ContentItem> out;
    auto found = nodes_.find(parent);
    if (found == nodes_.end() || !found->second.isDirectory) return out;
    for (const Node* node : listing(parent)) out.push_back(itemOf(*node));
    return out;
}

std::optional<std::string> ContentTestWorker::find(const std::string& parent, const std::string& name) const {
    std::lock_guard lock(mutex_);
    for (const auto& [id, node] : nodes_) {
        if (id != root && node.parent == parent && node.name == name) return id;
    }
    return std::nullopt;
}

std::optional<std::string> ContentTestWorker::findPath(std::string_view path) const {
    std::string at(root);
    while (!path.empty()) {
        const auto slash = path.find('/');
        const std::string name(path.substr(0, slash));
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (name.empty()) continue;
        auto next = find(at, name);
        if (!next) return std::nullopt;
        at = *next;
    }
    return at;
}

std::vector<ContentItem> ContentTestWorker::allItems() const {
    std::lock_guard lock(mutex_);
    std::vector<ContentItem> out;
    for (const Node* node : listing(std::string(workingSet))) out.push_back(itemOf(*node));
    return out;
}

std::string ContentTestWorker::anchor() const {
    std::lock_guard lock(mutex_);
    return anchorLocked();
}

std::int64_t ContentTestWorker::revision() const {
    std::lock_guard lock(mutex_);
    return revision_;
}

// ---- Behaviour and records ----

void ContentTestWorker::setPageSize(std::size_t itemsPerPage) {
    std::lock_guard lock(mutex_);
    pageSize_ = std::max<std::size_t>(itemsPerPage, 1);
}

void ContentTestWorker::failMethod(std::string method, std::string errorText, std::optional<int> times) {
    std::lock_guard lock(mutex_);
    failures_[std::move(method)] = Failure{std::move(errorText), times};
}

void ContentTestWorker::holdAnswers(std::string method, int times) {
    std::lock_guard lock(mutex_);
    holds_[std::move(method)] = times;
}

void ContentTestWorker::releaseAnswers() {
    {
        std::lock_guard lock(mutex_);
        holds_.clear();
        ++releases_;
    }
    released_.notify_all();
}

void ContentTestWorker::clearFailures() {
    std::lock_guard lock(mutex_);
    failures_.clear();
}

void ContentTestWorker::expireAnchors() {
    std::lock_guard lock(mutex_);
    ++epoch_;
}

std::vector<ContentWorkerRequest> ContentTestWorker::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<ContentWorkerRequest> ContentTestWorker::requests(std::string_view method) const {
    std::lock_guard lock(mutex_);
    std::vector<ContentWorkerRequest> out;
    for (const auto& request : requests_) {
        if (request.method == method) out.push_back(request);
    }
    return out;
}

std::vector<std::string> ContentTestWorker::methods() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& request : requests_) out.push_back(request.method);
    return out;
}

void ContentTestWorker::clearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

void ContentTestWorker::recordRequests(bool keep) {
    std::lock_guard lock(mutex_);
    recordRequests_ = keep;
    if (!keep) requests_.clear();
}

// ---- Saved state ----

namespace {

constexpr std::string_view savedTreeFormat = "quillbank-test-worker-drive-1";

std::string base64Of(const std::string& bytes) {
    return platform::encoding::base64Encode(platform::crypto::bytesOf(bytes));
}

}  // namespace

std::string ContentTestWorker::savedTree() const {
    std::lock_guard lock(mutex_);
    Json items = Json::array();
    for (const auto& [id, node] : nodes_) {
        Json history = Json::array();
        for (const auto& [version, snapshot] : node.history) {
            history.push_back({{"version", version},
                               {"parent", snapshot.parent},
                               {"name", snapshot.name},
                               {"bytesBase64", base64Of(snapshot.bytes)}});
        }
        items.push_back({{"id", node.id},
                         {"parent", node.parent},
                         {"name", node.name},
                         {"isDirectory", node.isDirectory},
                         {"version", node.version},
                         {"history", history}});
    }
    Json journal = Json::array();
    for (const Change& change : journal_) journal.push_back(Json::array({change.revision, change.id}));
    Json saved = {{"format", savedTreeFormat}, {"revision", revision_}, {"epoch", epoch_},
                  {"mintedIds", mintedIds_}, {"everUsed", everUsed_},   {"journal", journal},
                  {"items", items}};
    return saved.dump();
}

void ContentTestWorker::loadTree(std::string_view saved) {
    namespace pj = platform::json;
    std::map<std::string, Node> nodes;
    std::set<std::string> everUsed;
    std::vector<Change> journal;
    std::int64_t revision = 0;
    int epoch = 1;
    std::int64_t mintedIds = 0;
    try {
        const Json document = pj::parseStrict(saved);
        const pj::JsonView view(document);
        if (view.string("format") != savedTreeFormat) {
            throw std::invalid_argument("not a saved drive tree (format " + view.string("format") + ")");
        }
        revision = view.int64("revision", 0);
        epoch = static_cast<int>(view.int64("epoch", 1, INT32_MAX));
        mintedIds = view.int64("mintedIds", 0);
        for (const pj::JsonView& id : view.at("everUsed").elements()) everUsed.insert(id.asString());
        for (const pj::JsonView& change : view.at("journal").elements()) {
            if (change.size() != 2) change.fail(pj::JsonError::Case::wrongType, "a change is [revision, identifier]");
            journal.push_back(Change{change[0].asInt64(0, revision), change[1].asString()});
        }
        for (const pj::JsonView& entry : view.at("items").elements()) {
            Node node;
            node.id = entry.string("id");
            node.parent = entry.string("parent");
            node.name = entry.string("name");
            node.isDirectory = entry.boolean("isDirectory");
            node.version = entry.string("version");
            for (const pj::JsonView& version : entry.at("history").elements()) {
                node.history[version.string("version")] = Snapshot{
                    version.string("parent"), version.string("name"), decodedBytes(version.string("bytesBase64"))};
            }
            if (!node.isDirectory) {
                auto current = node.history.find(node.version);
                if (current == node.history.end()) {
                    throw std::invalid_argument("file " + node.id + " has no bytes for its version " + node.version);
                }
                node.bytes = current->second.bytes;
            }
            const std::string id = node.id;
            if (!nodes.emplace(id, std::move(node)).second) {
                throw std::invalid_argument("item " + id + " is listed twice");
            }
        }
    } catch (const pj::JsonError& error) {
        throw std::invalid_argument(std::string("not a saved drive tree: ") + error.what());
    }
    const auto rootNode = nodes.find(std::string(root));
    if (rootNode == nodes.end() || !rootNode->second.isDirectory) {
        throw std::invalid_argument("the saved tree has no root folder");
    }
    for (const auto& [id, node] : nodes) {
        if (id == root) continue;
        auto parent = nodes.find(node.parent);
        if (parent == nodes.end() || !parent->second.isDirectory) {
            throw std::invalid_argument("item " + id + " is in " + node.parent + ", which is not a folder of the tree");
        }
        if (!everUsed.contains(id)) throw std::invalid_argument("item " + id + " is missing from the used identifiers");
    }
    for (const auto& [id, node] : nodes) {
        // Every chain of parents ends at the root.
        std::string at = node.parent;
        for (std::size_t steps = 0; at != root; at = nodes.at(at).parent) {
            if (++steps > nodes.size()) throw std::invalid_argument("item " + id + " is inside itself");
        }
    }
    std::lock_guard lock(mutex_);
    nodes_ = std::move(nodes);
    everUsed_ = std::move(everUsed);
    journal_ = std::move(journal);
    revision_ = revision;
    epoch_ = epoch;
    mintedIds_ = mintedIds;
}

}  // namespace orvel::sync_model::testing
