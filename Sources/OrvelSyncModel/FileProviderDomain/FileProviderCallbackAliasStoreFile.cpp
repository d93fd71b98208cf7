#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasStoreFile.hpp"

#include <utility>

#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasError.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasStore.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderStableIdentifier.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::sync_model {
namespace {

using platform::json::Json;

[[noreturn]] void malformed() { throw FileProviderCallbackAliasError::malformedStore(); }

// An optional text member: absent and null are none, any other non-text fails.
std::optional<std::string> optionalText(const Json& object, const char* key) {
    const auto member = object.find(key);
    if (member == object.end() || member->is_null()) return std::nullopt;
    if (!member->is_string()) malformed();
    return member->get_ref<const std::string&>();
}

std::string requiredText(const Json& object, const char* key) {
    const auto member = object.find(key);
    if (member == object.end() || !member->is_string()) malformed();
    return member->get_ref<const std::string&>();
}

// An object of stable identifier -> revision text; two keys that are the
// same identifier make the map ambiguous. Each key must be a stable
// identifier as written, not only in its NFC form (KELVIN SIGN is
// canonically "K" but is no ASCII letter of a mount name).
FileProviderIdentifierMap<std::string> receiptMap(const Json& value) {
    if (!value.is_object()) malformed();
    FileProviderIdentifierMap<std::string> receipts;
    for (const auto& [key, revision] : value.items()) {
        if (!revision.is_string() || !FileProviderStableIdentifier::isValid(key)) malformed();
        if (!receipts.try_emplace(FileProviderIdentifierText::key(key), revision.get_ref<const std::string&>()).second) {
            malformed();
        }
    }
    return receipts;
}

CallbackAliasEntry entry(const Json& value) {
    if (!value.is_object()) malformed();
    CallbackAliasEntry result;
    result.proposalID = optionalText(value, "proposalID");
    result.committedID = optionalText(value, "committedID");
    result.revision = optionalText(value, "revision");
    const std::string state = requiredText(value, "state");
    if (state == "pending") {
        result.state = CallbackAliasEntryState::pending;
    } else if (state == "committed") {
        result.state = CallbackAliasEntryState::committed;
    } else {
        malformed();
    }
    return result;
}

bool validReceipts(const FileProviderIdentifierMap<std::string>& receipts) {
    for (const auto& [identifier, revision] : receipts) {
        if (!FileProviderStableIdentifier::isValid(identifier) || revision.empty()) return false;
    }
    return true;
}

Json receiptObject(const FileProviderIdentifierMap<std::string>& receipts) {
    Json object = Json::object();
    for (const auto& [identifier, revision] : receipts) object[identifier] = revision;
    return object;
}

// Invariants 2 to 6, of one alias.
bool validAlias(const std::string& callbackID, const CallbackAliasEntry& alias) {
    if (!FileProviderCallbackAliasStore::isPrivateCallbackID(callbackID)) return false;
    if (alias.proposalID && !FileProviderStableIdentifier::isItem(*alias.proposalID)) return false;
    if (alias.revision && alias.revision->empty()) return false;
    switch (alias.state) {
        case CallbackAliasEntryState::pending:
            return alias.proposalID && !alias.committedID && !alias.revision;
        case CallbackAliasEntryState::committed:
            return alias.committedID && FileProviderStableIdentifier::isValid(*alias.committedID);
    }
    return false;
}

// Invariant 8.
bool validImport(const std::optional<AuthoritativeReceiptImport>& import) {
    return !import || (!import->token.empty() && !import->scanID.empty() && !import->generation.empty() &&
                       !import->syncAnchor.empty() && validReceipts(import->receipts));
}

// Invariants 1, 7 and 8: everything but the aliases.
bool validRest(const CallbackAliasStoreContents& contents) {
    if (contents.version != CallbackAliasStoreContents::currentVersion) return false;
    if (contents.stableReceipts && !validReceipts(*contents.stableReceipts)) return false;
    return validImport(contents.authoritativeImport);
}

// Whether every key of `receipts` is in the form a decoding gives it (its NFC
// form), so that the written map reads back as this very map: one spelling
// per identifier, keys unchanged. Alias keys are ASCII callback identifiers.
bool keysInReadForm(const FileProviderIdentifierMap<std::string>& receipts) {
    for (const auto& entry : receipts) {
        if (FileProviderIdentifierText::key(entry.first) != entry.first) return false;
    }
    return true;
}

// Whether everything but the aliases and the stable receipts reads back
// from its encoding as itself: it satisfies its invariants and the import's
// receipts are keyed as a decoding keys them.
bool restReadsBackAsItself(const CallbackAliasStoreContents& contents) {
    return contents.version == CallbackAliasStoreContents::currentVersion &&
           validImport(contents.authoritativeImport) &&
           (!contents.authoritativeImport || keysInReadForm(contents.authoritativeImport->receipts));
}

// One member of the alias table: "key":{...}.
std::string encodeAlias(const std::string& callbackID, const CallbackAliasEntry& alias) {
    Json object = Json::object();
    if (alias.proposalID) object["proposalID"] = *alias.proposalID;
    if (alias.committedID) object["committedID"] = *alias.committedID;
    if (alias.revision) object["revision"] = *alias.revision;
    object["state"] = alias.state == CallbackAliasEntryState::pending ? "pending" : "committed";
    return Json(callbackID).dump() + ':' + object.dump();
}

// A map's members, each "key":... text taken from `memo` while the entry it
// was encoded from (`encodedFrom`) is equal and encoded (and judged) afresh
// otherwise; `memo` ends holding the map's members alone. `valid` is
// cleared by a member judged invalid.
template <typename Entry, typename Member, typename EncodedFrom, typename Encode>
std::string encodeMembers(const std::map<std::string, Entry>& entries, std::map<std::string, Member, std::less<>>& memo,
                          bool& valid, EncodedFrom encodedFrom, Encode encode) {
    auto cached = memo.begin();
    std::string text = "{";
    bool first = true;
    for (const auto& [key, entry] : entries) {
        while (cached != memo.end() && cached->first < key) cached = memo.erase(cached);
        if (cached == memo.end() || cached->first != key || !(encodedFrom(cached->second) == entry)) {
            cached = memo.insert_or_assign(cached, key, encode(key, entry));
        }
        if (!first) text += ',';
        text += cached->second.text;
        valid = valid && cached->second.valid;
        first = false;
        ++cached;
    }
    memo.erase(cached, memo.end());
    text += '}';
    return text;
}

}  // namespace

CallbackAliasStoreContents FileProviderCallbackAliasStoreFile::decode(std::string_view text) {
    Json root;
    try {
        root = platform::json::parseStrict(text);
    } catch (const platform::json::JsonError&) {
        malformed();
    }
    if (!root.is_object()) malformed();

    CallbackAliasStoreContents contents;
    try {
        contents.version = platform::json::JsonView(root).int64("version");
    } catch (const platform::json::JsonError&) {
        malformed();
    }

    const auto aliases = root.find("aliases");
    if (aliases == root.end() || !aliases->is_object()) malformed();
    for (const auto& [key, value] : aliases->items()) {
        // Callback identifiers are ASCII: their NFC form is themselves.
        if (!FileProviderCallbackAliasStore::isPrivateCallbackID(key)) malformed();
        contents.aliases.emplace(key, entry(value));
    }

    if (const auto receipts = root.find("stableReceipts"); receipts != root.end() && !receipts->is_null()) {
        contents.stableReceipts = receiptMap(*receipts);
    }
    if (const auto import = root.find("authoritativeImport"); import != root.end() && !import->is_null()) {
        if (!import->is_object()) malformed();
        const auto receipts = import->find("receipts");
        if (receipts == import->end()) malformed();
        contents.authoritativeImport = AuthoritativeReceiptImport{
            requiredText(*import, "token"), requiredText(*import, "scanID"), requiredText(*import, "generation"),
            requiredText(*import, "syncAnchor"), receiptMap(*receipts)};
    }
    checkInvariants(contents);
    return contents;
}

void FileProviderCallbackAliasStoreFile::checkInvariants(const CallbackAliasStoreContents& contents) {
    for (const auto& [callbackID, alias] : contents.aliases) {
        if (!validAlias(callbackID, alias)) malformed();
    }
    if (!validRest(contents)) malformed();
}

std::string FileProviderCallbackAliasStoreFile::encode(const CallbackAliasStoreContents& contents) {
    CallbackAliasEncodingMemo memo;
    return encode(contents, memo);
}

std::string FileProviderCallbackAliasStoreFile::encode(const CallbackAliasStoreContents& contents,
                                                       CallbackAliasEncodingMemo& memo) {
    // The alias table and the stable receipts are written member by member,
    // each member encoded by itself; the rest as JSON values of their own.
    // The root's members go in the order of their keys, as a JSON object
    // writes them.
    using Memo = CallbackAliasEncodingMemo;
    bool valid = true;
    const std::string aliases = encodeMembers(
        contents.aliases, memo.members_, valid, [](const Memo::Member& member) -> auto& { return member.entry; },
        [](const std::string& callbackID, const CallbackAliasEntry& alias) {
            return Memo::Member{alias, encodeAlias(callbackID, alias), validAlias(callbackID, alias)};
        });
    std::string receipts;
    if (contents.stableReceipts) {
        receipts = encodeMembers(
            *contents.stableReceipts, memo.receipts_, valid,
            [](const Memo::Receipt& receipt) -> auto& { return receipt.revision; },
            [](const std::string& identifier, const std::string& revision) {
                const bool readsBack = FileProviderStableIdentifier::isValid(identifier) && !revision.empty() &&
                                       FileProviderIdentifierText::key(identifier) == identifier;
                return Memo::Receipt{revision, Json(identifier).dump() + ':' + Json(revision).dump(), readsBack};
            });
    } else {
        memo.receipts_.clear();
    }
    memo.lastEncodingValid_ = valid && restReadsBackAsItself(contents);

    // {"aliases":…,"authoritativeImport"?:…,"stableReceipts"?:…,"version":…}
    std::string text;
    text.reserve(aliases.size() + receipts.size() + 64);
    text += "{\"aliases\":";
    text += aliases;
    if (const auto& import = contents.authoritativeImport) {
        text += ",\"authoritativeImport\":";
        text += Json{{"token", import->token},
                     {"scanID", import->scanID},
                     {"generation", import->generation},
                     {"syncAnchor", import->syncAnchor},
                     {"receipts", receiptObject(import->receipts)}}
                    .dump();
    }
    if (contents.stableReceipts) {
        text += ",\"stableReceipts\":";
        text += receipts;
    }
    text += ",\"version\":";
    text += Json(contents.version).dump();
    text += '}';
    return text;
}

}  // namespace orvel::sync_model
