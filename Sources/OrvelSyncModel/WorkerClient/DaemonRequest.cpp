/*
 * Converts a typed request to the worker's one-line JSON form and back. For sending, buildParams
 * fills a key table from the variant, the texts are checked as UTF-8 and the canonical writer
 * renders the line; a content create or modify can also be rendered as two parts around its file
 * text. For parsing, the method name picks a branch of parseParams, which reads its keys through a
 * ParamReader, and finish then refuses keys that nobody asked for. The two directions mirror each
 * other, so a key added to one must be added to the other.
 */
#include "OrvelSyncModel/WorkerClient/DaemonRequest.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <stdexcept>

#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonWireKeys.hpp"
#include "Platform/Json/CanonicalJsonWriter.hpp"
#include "Platform/Json/JsonReader.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::sync_model {
namespace {

using platform::json::Json;
namespace param = wire::request;
namespace m = wire::method;

// Joins the lambdas of buildParams into one callable. The using line brings each base's call
// operator into one overload set, so that the alternative's type selects the lambda.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Lets Overloaded{...} deduce its base types from the lambdas it is given.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// The parameter table of one request, before rendering.
class Params {
public:
    // The method name is stored as an ordinary key of the same table, so it is sorted and escaped
    // with the parameters.
    explicit Params(std::string_view method) { object_[std::string(param::method)] = std::string(method); }

    Params& text(std::string_view k, const std::string& v) {
        object_[std::string(k)] = v;
        return *this;
    }
    // An absent value leaves the key out and is not written as null, which optionalText of
    // ParamReader would refuse.
    Params& optionalText(std::string_view k, const std::optional<std::string>& v) {
        if (v) object_[std::string(k)] = *v;
        return *this;
    }
    // False is expressed by leaving the key out; ParamReader's flag refuses a written false.
    Params& flag(std::string_view k, bool v) {
        if (v) object_[std::string(k)] = true;
        return *this;
    }
    Params& integer(std::string_view k, std::int64_t v) {
        object_[std::string(k)] = v;
        return *this;
    }
    Params& textList(std::string_view k, const std::vector<std::string>& v) {
        object_[std::string(k)] = v;
        return *this;
    }
    const Json& json() const { return object_; }
    // Replaces the value if the key is already there, which is how encodedLineAroundContent
    // empties the content text.
    Params& moveText(std::string_view k, std::string&& v) {
        object_[std::string(k)] = std::move(v);
        return *this;
    }

private:
    Json object_ = Json::object();
};

// Has one lambda for each request type; an alternative without a matching lambda does not compile.
// std::visit needs the same return type from all of them, and return type deduction drops the
// reference that the chained calls give back, so each yields a Params by value.
Params buildParams(const DaemonRequest::Value& value) {
    using R = DaemonRequest;
    return std::visit(
        Overloaded{
            [](const R::SyncPull& r) { return Params(m::syncPull).text(param::repo, r.repoID); },
            [](const R::ContentEnumerate& r) {
                return Params(m::contentEnumerate)
                    .text(param::container, r.container)
                    .optionalText(param::page, r.page);
            },
            [](const R::ContentItem& r) { return Params(m::contentItem).text(param::id, r.id); },
            [](const R::ContentFetch& r) {
                return Params(m::contentFetch).text(param::id, r.id).text(param::version, r.version);
            },
            [](const R::ContentCreate& r) {
                // The parent folder travels under the key "container", as it does in a rename,
                // although the field names differ. parseParams has to use the same pairing.
                return Params(m::contentCreate)
                    .text(param::container, r.parent)
                    .text(param::filename, r.filename)
                    .text(param::bytesBase64, r.bytesBase64)
                    .optionalText(param::parentBaseVersion, r.parentBaseVersion)
                    .optionalText(param::logicalId, r.logicalID)
                    .flag(param::isDirectory, r.isDirectory);
            },
            [](const R::ContentModify& r) {
                return Params(m::contentModify)
                    .text(param::id, r.id)
                    .text(param::baseVersion, r.baseVersion)
                    .text(param::bytesBase64, r.bytesBase64);
            },
            [](const R::ContentRename& r) {
                return Params(m::contentRename)
                    .text(param::id, r.id)
                    .text(param::baseVersion, r.baseVersion)
                    .text(param::container, r.newParent)
                    .text(param::filename, r.newFilename);
            },
            [](const R::ContentDelete& r) {
                return Params(m::contentDelete)
                    .text(param::id, r.id)
                    .text(param::baseVersion, r.baseVersion)
                    .optionalText(param::historicalBaseVersion, r.historicalBaseVersion)
                    .flag(param::recursive, r.recursive);
            },
            [](const R::ContentChangesSince& r) { return Params(m::contentChangesSince).text(param::since, r.since); },
            [](const R::TimelineMilestones& r) {
                Params p(m::timelineMilestones);
                p.optionalText(param::repo, r.repo).optionalText(param::page, r.page);
                // Passed on as given, with no clamp or sign test, unlike the limit of
                // ActivityHistory below.
                if (r.limit) p.integer(param::limit, *r.limit);
                return p;
            },
            [](const R::TimelineLineDiff& r) {
                return Params(m::timelineLineDiff)
                    .text(param::snapshotID, r.snapshotID)
                    .optionalText(param::repo, r.repo);
            },
            [](const R::RestoreTo& r) {
                Params p(m::restoreTo);
                p.text(param::commit, r.commit).optionalText(param::repo, r.repo).optionalText(param::label, r.label);
                // An empty list is sent as no key at all, because optionalTextList refuses an
                // empty array. After a round trip an empty list therefore comes back as absent.
                if (r.paths && !r.paths->empty()) p.textList(param::paths, *r.paths);
                return p;
            },
            [](const R::GhostFind& r) {
                return Params(m::ghostFind).text(param::query, r.query).optionalText(param::repo, r.repo);
            },
            [](const R::ReviewList& r) { return Params(m::reviewList).optionalText(param::repo, r.repo); },
            [](const R::ReviewSubmit& r) {
                return Params(m::reviewSubmit)
                    .text(param::reviewId, r.reviewId)
                    .text(param::decision, std::string(rawValue(r.decision)))
                    .optionalText(param::repo, r.repo)
                    .optionalText(param::note, r.note);
            },
            [](const R::OmniSearch& r) {
                return Params(m::omniSearch).text(param::query, r.query).optionalText(param::repo, r.repo);
            },
            [](const R::BrokerStatus& r) { return Params(m::brokerStatus).optionalText(param::repo, r.repo); },
            [](const R::RepoSettings& r) { return Params(m::repoSettings).optionalText(param::repo, r.repo); },
            [](const R::RepoAdd& r) {
                return Params(m::repoAdd).text(param::path, r.path).optionalText(param::repo, r.repo);
            },
            [](const R::ProvisionScope& r) {
                return Params(m::provisionScope)
                    .text(param::path, r.path)
                    .text(param::recoveryPassphrase, r.recoveryPassphrase);
            },
            [](const R::RecoveryPrepare& r) {
                Params p(m::recoveryPrepare);
                p.text(param::path, r.path).text(param::recoveryPassphrase, r.recoveryPassphrase);
                // The other phrase mode is sent as the missing key, so a request in that mode has
                // the same form as one that does not mention modes.
                if (r.phraseMode == RecoveryPhraseMode::exact) {
                    p.text(param::phraseMode, std::string(rawValue(RecoveryPhraseMode::exact)));
                }
                return p;
            },
            [](const R::RecoveryDiscard& r) {
                return Params(m::recoveryDiscard).text(param::path, r.path).text(param::scopeId, r.scopeId);
            },
            [](const R::RecoverScope& r) {
                return Params(m::recoverScope)
                    .text(param::path, r.path)
                    .text(param::recoveryMaterial, r.recoveryMaterial);
            },
            [](const R::EnrollRequest& r) { return Params(m::enrollRequest).text(param::path, r.path); },
            [](const R::EnrollDevice& r) {
                return Params(m::enrollDevice).text(param::path, r.path).text(param::requestToken, r.requestToken);
            },
            [](const R::EnrollFinish& r) {
                return Params(m::enrollFinish).text(param::path, r.path).text(param::grantToken, r.grantToken);
            },
            [](const R::ActivityHistory& r) {
                Params p(m::activityHistory);
                // A limit of zero or less is left out, and one above the cap is lowered to it. The
                // parser does not repeat this leniency: it refuses values outside 1 to the cap,
                // which this branch cannot produce.
                if (r.limit && *r.limit > 0) {
                    p.integer(param::limit, std::min(*r.limit, DaemonRequest::activityHistoryWireCap));
                }
                return p;
            },
            [](const R::RepoRemove& r) { return Params(m::repoRemove).text(param::repo, r.repo); },
            [](const R::RuntimeInfo&) { return Params(m::runtimeInfo); },
            [](const R::SyncStatus&) { return Params(m::syncStatus); },
            [](const R::SyncSubscribe&) { return Params(m::syncSubscribe); },
            [](const R::RepoList&) { return Params(m::repoList); },
        },
        value);
}

// Every text of the table must be valid UTF-8 before the writer sees it: the
// line is text, and a byte sequence that is not cannot be sent as one.
bool allTextsValid(const Json& value) {
    // Reads the string by reference, since a content request can hold a whole file as base64 and a
    // copy made only for the check would double it.
    if (value.is_string()) return platform::unicode::isValidUtf8(value.get_ref<const std::string&>());
    if (value.is_array()) {
        return std::all_of(value.begin(), value.end(), [](const Json& e) { return allTextsValid(e); });
    }
    if (value.is_object()) {
        // Keys are checked like values, and the walk goes down through nested arrays and objects.
        for (const auto& [k, v] : value.items()) {
            if (!platform::unicode::isValidUtf8(k) || !allTextsValid(v)) return false;
        }
    }
    // Numbers, booleans and null hold no text and pass.
    return true;
}

// Reads the parameters of one request line, remembering which keys it used.
class ParamReader {
public:
    // Keeps a reference, so the parsed object must outlive the reader.
    explicit ParamReader(const Json& object) : object_(object) {}

    // Absent and mistyped are reported alike, as missingField with the key as its text.
    std::string text(std::string_view k) {
        const Json* v = find(k);
        if (v == nullptr || !v->is_string()) throw DaemonProtocolError::missingField(std::string(k));
        return v->get<std::string>();
    }
    std::optional<std::string> optionalText(std::string_view k) {
        const Json* v = find(k);
        if (v == nullptr) return std::nullopt;
        // A key that is present with null is an error and does not count as absent, because find
        // returns a pointer to the null value.
        if (!v->is_string()) throw DaemonProtocolError::missingField(std::string(k));
        return v->get<std::string>();
    }
    // Flags travel only as true.
    bool flag(std::string_view k) {
        const Json* v = find(k);
        if (v == nullptr) return false;
        if (!v->is_boolean() || !v->get<bool>()) throw DaemonProtocolError::missingField(std::string(k));
        return true;
    }
    std::optional<std::int64_t> optionalInteger(std::string_view k) {
        const Json* v = find(k);
        if (v == nullptr) return std::nullopt;
        // nlohmann's is_number_integer is also true for unsigned values, so they are sorted out
        // here and tested against the signed range on the next line. 9223372036854775807 is
        // accepted, 9223372036854775808 is refused instead of wrapping to a negative number, and
        // 5.0 is refused as a floating-point value.
        if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
        if (v->is_number_unsigned() && v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
            return static_cast<std::int64_t>(v->get<std::uint64_t>());
        }
        throw DaemonProtocolError::missingField(std::string(k));
    }
    std::optional<std::vector<std::string>> optionalTextList(std::string_view k) {
        const Json* v = find(k);
        if (v == nullptr) return std::nullopt;
        // An empty array is refused, in step with buildParams, which leaves the key out for an
        // empty list. One element that is not a string fails the whole list.
        if (!v->is_array() || v->empty()) throw DaemonProtocolError::missingField(std::string(k));
        std::vector<std::string> out;
        for (const Json& e : *v) {
            if (!e.is_string()) throw DaemonProtocolError::missingField(std::string(k));
            out.push_back(e.get<std::string>());
        }
        return out;
    }
    // Call this only after every key of the method has been asked for, as any key not yet looked
    // up counts as unknown. A RepoRemove request with an extra key "force" passes parseParams,
    // which asks only for the repository, and is refused here.
    void finish() const {
        for (const auto& [k, v] : object_.items()) {
            if (used_.count(k) == 0) throw DaemonProtocolError::malformedReply("request has an unknown key: " + k);
        }
    }

private:
    const Json* find(std::string_view k) {
        // Recorded even when the key is absent. That does no harm, since finish walks only over
        // keys the object really has.
        used_.insert(std::string(k));
        auto it = object_.find(k);
        return it == object_.end() ? nullptr : &*it;
    }

    const Json& object_;
    // Starts with the method key, because parseObject reads that one directly and not through
    // find.
    std::set<std::string, std::less<>> used_{std::string(param::method)};
};

// Each branch must ask for every key that buildParams can write for its method, optional ones
// included, or finish would refuse a valid line. The order of the reads decides which key is
// reported when several are missing: a content modify without id and content names the id.
DaemonRequest::Value parseParams(std::string_view method, ParamReader& p) {
    using R = DaemonRequest;
    if (method == m::syncPull) return R::SyncPull{p.text(param::repo)};
    if (method == m::contentEnumerate) {
        R::ContentEnumerate r;
        r.container = p.text(param::container);
        r.page = p.optionalText(param::page);
        return r;
    }
    if (method == m::contentItem) return R::ContentItem{p.text(param::id)};
    if (method == m::contentFetch) {
        R::ContentFetch r;
        r.id = p.text(param::id);
        r.version = p.text(param::version);
        return r;
    }
    if (method == m::contentCreate) {
        R::ContentCreate r;
        r.parent = p.text(param::container);
        r.parentBaseVersion = p.optionalText(param::parentBaseVersion);
        // The reads follow the order of the statements and not that of the keys in the line, so
        // the sender may write its keys in any order.
        r.filename = p.text(param::filename);
        r.bytesBase64 = p.text(param::bytesBase64);
        r.logicalID = p.optionalText(param::logicalId);
        r.isDirectory = p.flag(param::isDirectory);
        return r;
    }
    if (method == m::contentModify) {
        R::ContentModify r;
        r.id = p.text(param::id);
        r.baseVersion = p.text(param::baseVersion);
        r.bytesBase64 = p.text(param::bytesBase64);
        return r;
    }
    if (method == m::contentRename) {
        R::ContentRename r;
        r.id = p.text(param::id);
        r.baseVersion = p.text(param::baseVersion);
        // The new parent comes from "container" and the new name from "filename", the same two
        // keys a create uses.
        r.newParent = p.text(param::container);
        r.newFilename = p.text(param::filename);
        return r;
    }
    if (method == m::contentDelete) {
        R::ContentDelete r;
        r.id = p.text(param::id);
        r.baseVersion = p.text(param::baseVersion);
        r.historicalBaseVersion = p.optionalText(param::historicalBaseVersion);
        r.recursive = p.flag(param::recursive);
        return r;
    }
    if (method == m::contentChangesSince) return R::ContentChangesSince{p.text(param::since)};
    if (method == m::timelineMilestones) {
        R::TimelineMilestones r;
        r.repo = p.optionalText(param::repo);
        r.page = p.optionalText(param::page);
        r.limit = p.optionalInteger(param::limit);
        return r;
    }
    if (method == m::timelineLineDiff) {
        R::TimelineLineDiff r;
        r.repo = p.optionalText(param::repo);
        r.snapshotID = p.text(param::snapshotID);
        return r;
    }
    if (method == m::restoreTo) {
        R::RestoreTo r;
        r.repo = p.optionalText(param::repo);
        r.commit = p.text(param::commit);
        r.label = p.optionalText(param::label);
        r.paths = p.optionalTextList(param::paths);
        return r;
    }
    if (method == m::ghostFind) {
        R::GhostFind r;
        r.repo = p.optionalText(param::repo);
        r.query = p.text(param::query);
        return r;
    }
    if (method == m::reviewList) return R::ReviewList{p.optionalText(param::repo)};
    if (method == m::reviewSubmit) {
        R::ReviewSubmit r;
        r.repo = p.optionalText(param::repo);
        r.reviewId = p.text(param::reviewId);
        auto decision = reviewDecisionFromRaw(p.text(param::decision));
        // A text that names no known decision is reported as if the key were missing.
        if (!decision) throw DaemonProtocolError::missingField(std::string(param::decision));
        r.decision = *decision;
        r.note = p.optionalText(param::note);
        return r;
    }
    if (method == m::omniSearch) {
        R::OmniSearch r;
        r.repo = p.optionalText(param::repo);
        r.query = p.text(param::query);
        return r;
    }
    if (method == m::brokerStatus) return R::BrokerStatus{p.optionalText(param::repo)};
    if (method == m::repoSettings) return R::RepoSettings{p.optionalText(param::repo)};
    if (method == m::repoAdd) {
        R::RepoAdd r;
        r.path = p.text(param::path);
        r.repo = p.optionalText(param::repo);
        return r;
    }
    if (method == m::provisionScope) {
        R::ProvisionScope r;
        r.path = p.text(param::path);
        r.recoveryPassphrase = p.text(param::recoveryPassphrase);
        return r;
    }
    if (method == m::recoveryPrepare) {
        R::RecoveryPrepare r;
        r.path = p.text(param::path);
        r.recoveryPassphrase = p.text(param::recoveryPassphrase);
        // Only `exact` travels; `canonical` is the absence of the key.
        if (auto mode = p.optionalText(param::phraseMode)) {
            // Any other word is refused, even the name of the default mode, so each mode has just
            // one form on the wire.
            if (*mode != rawValue(RecoveryPhraseMode::exact)) {
                throw DaemonProtocolError::missingField(std::string(param::phraseMode));
            }
            r.phraseMode = RecoveryPhraseMode::exact;
        }
        return r;
    }
    if (method == m::recoveryDiscard) {
        R::RecoveryDiscard r;
        r.path = p.text(param::path);
        r.scopeId = p.text(param::scopeId);
        return r;
    }
    if (method == m::recoverScope) {
        R::RecoverScope r;
        r.path = p.text(param::path);
        r.recoveryMaterial = p.text(param::recoveryMaterial);
        return r;
    }
    if (method == m::enrollRequest) return R::EnrollRequest{p.text(param::path)};
    if (method == m::enrollDevice) {
        R::EnrollDevice r;
        r.path = p.text(param::path);
        r.requestToken = p.text(param::requestToken);
        return r;
    }
    if (method == m::enrollFinish) {
        R::EnrollFinish r;
        r.path = p.text(param::path);
        r.grantToken = p.text(param::grantToken);
        return r;
    }
    if (method == m::activityHistory) {
        R::ActivityHistory r;
        r.limit = p.optionalInteger(param::limit);
        // Stricter than the sending side, which drops or lowers such values: a line with a limit
        // of 0 was not written by buildParams, and it is refused instead of corrected.
        if (r.limit && (*r.limit <= 0 || *r.limit > DaemonRequest::activityHistoryWireCap)) {
            throw DaemonProtocolError::missingField(std::string(param::limit));
        }
        return r;
    }
    if (method == m::repoRemove) return R::RepoRemove{p.text(param::repo)};
    if (method == m::runtimeInfo) return R::RuntimeInfo{};
    if (method == m::syncStatus) return R::SyncStatus{};
    if (method == m::syncSubscribe) return R::SyncSubscribe{};
    if (method == m::repoList) return R::RepoList{};
    // Raised before finish runs, so an unknown method is reported ahead of any unknown key.
    throw DaemonProtocolError::malformedReply("request names an unknown method");
}

}  // namespace

// Looks the name up by the position of the active alternative, so the array must list the methods
// in exactly the order of the variant's types. A surplus entry does not compile, but two swapped
// entries do, and would give requests the wrong name here while buildParams still writes the right
// one. A type added without an entry leaves an empty name at the end.
std::string_view DaemonRequest::method() const noexcept {
    static constexpr std::array<std::string_view, std::variant_size_v<Value>> names{
        m::syncPull,        m::contentEnumerate,  m::contentItem,        m::contentFetch,     m::contentCreate,
        m::contentModify,   m::contentRename,     m::contentDelete,      m::contentChangesSince,
        m::timelineMilestones, m::timelineLineDiff, m::restoreTo,        m::ghostFind,        m::reviewList,
        m::reviewSubmit,    m::omniSearch,        m::brokerStatus,       m::repoSettings,     m::repoAdd,
        m::provisionScope,  m::recoveryPrepare,   m::recoveryDiscard,    m::recoverScope,     m::enrollRequest,
        m::enrollDevice,    m::enrollFinish,      m::activityHistory,    m::repoRemove,       m::runtimeInfo,
        m::syncStatus,      m::syncSubscribe,     m::repoList,
    };
    return names[value_.index()];
}

namespace {

// Shared by the whole-line writer, the cut writer and appendContentText. They must use the same
// options, otherwise the slashes in base64 text would be escaped differently in a line put
// together from parts.
platform::json::CanonicalJsonOptions lineOptions() {
    platform::json::CanonicalJsonOptions options;
    options.keyOrder = platform::json::KeyOrder::byteOrder;
    options.escapeSlash = true;
    options.controlEscapes = platform::json::ControlEscapes::shortForms;
    return options;
}

std::string lineOf(const Params& params) {
    // The check has to come before the writer, and a failure leaves no partial line behind.
    if (!allTextsValid(params.json())) throw DaemonProtocolError::encodeFailed();
    return platform::json::writeCanonical(params.json(), lineOptions());
}

}  // namespace

std::string DaemonRequest::encodedLine() const { return lineOf(buildParams(value_)); }

// Renders the line with the content left out, so that a large file's base64 need not be held in a
// second, complete line. The caller sends the first part, then the text from appendContentText,
// then the second part. Calling it for any other request is a programming error and raises
// logic_error, not a protocol error.
DaemonRequest::LineAroundContent DaemonRequest::encodedLineAroundContent() const {
    if (!std::holds_alternative<ContentCreate>(value_) && !std::holds_alternative<ContentModify>(value_)) {
        throw std::logic_error("only a content create or modify carries a file's content");
    }
    Params params = buildParams(value_);
    // The content's own text is the caller's to write: the request's is
    // neither written nor checked here.
    params.moveText(param::bytesBase64, std::string());
    if (!allTextsValid(params.json())) throw DaemonProtocolError::encodeFailed();
    // The value to cut at is taken from the very table being written. The lookup cannot fail,
    // because moveText has just set that key.
    auto cut = platform::json::writeCanonicalCut(params.json(), params.json().at(std::string(param::bytesBase64)),
                                                 lineOptions());
    return LineAroundContent{std::move(cut.before), std::move(cut.after)};
}

// Appends to what is already in out and does no UTF-8 check, so the text handed in must already be
// valid base64.
void DaemonRequest::appendContentText(std::string& out, std::string_view base64) {
    platform::json::appendStringContent(out, base64, lineOptions());
}

// True for the requests that hold a recovery passphrase, recovery material, a request token or a
// grant token. A new request type with such a field must be added by hand; nothing here detects
// it.
bool DaemonRequest::carriesSecrets() const noexcept {
    return std::holds_alternative<ProvisionScope>(value_) || std::holds_alternative<RecoveryPrepare>(value_) ||
           std::holds_alternative<RecoverScope>(value_) || std::holds_alternative<EnrollDevice>(value_) ||
           std::holds_alternative<EnrollFinish>(value_);
}

// Gives the method name and no parameter, so paths, passphrases and tokens stay out of the log
// even for requests that carriesSecrets does not list.
std::string DaemonRequest::logDescription() const { return std::string(method()); }

DaemonRequest DaemonRequest::parseLine(std::string_view line) {
    Json object;
    try {
        object = platform::json::parseStrict(line);
    } catch (const platform::json::JsonError&) {
        throw DaemonProtocolError::malformedReply("request line is not a JSON object");
    }
    return parseObject(object);
}

DaemonRequest DaemonRequest::parseObject(const Json& object) {
    if (!object.is_object()) throw DaemonProtocolError::malformedReply("request line is not a JSON object");
    auto methodIt = object.find(param::method);
    if (methodIt == object.end() || !methodIt->is_string()) {
        throw DaemonProtocolError::missingField(std::string(param::method));
    }
    ParamReader reader(object);
    // The method text is passed as a view into object, which stays alive and unchanged until
    // parsing is done.
    Value value = parseParams(methodIt->get_ref<const std::string&>(), reader);
    // Has to follow parseParams, since only then has the reader seen every key the method uses.
    reader.finish();
    return DaemonRequest(std::move(value));
}

// Works from the method name, so it can be asked when only the reply's method is at hand. The list
// is wider than that of carriesSecrets: it adds the broker status, the recovery discard and the
// enroll request, whose reply brings a request token although the request itself holds only a
// path. A name not listed gives false, so a new method with a sensitive reply must be added here
// as well.
bool replyCarriesSecrets(std::string_view method) noexcept {
    return method == m::brokerStatus || method == m::provisionScope || method == m::recoveryPrepare ||
           method == m::recoveryDiscard || method == m::recoverScope || method == m::enrollRequest ||
           method == m::enrollDevice || method == m::enrollFinish;
}

}  // namespace orvel::sync_model
