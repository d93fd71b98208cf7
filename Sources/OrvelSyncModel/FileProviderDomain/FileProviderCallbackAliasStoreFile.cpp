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

// Invariants 1, 7 and 8: everything but the aliases.
bool validRest(const CallbackAliasStoreContents& contents) {
    if (contents.version != CallbackAliasStoreContents::currentVersion) return false;
    if (contents.stableReceipts && !validReceipts(*contents.stableReceipts)) return false;
    if (const auto& import = contents.authoritativeImport) {
        if (import->token.empty() || import->scanID.empty() || import->generation.empty() ||
            import->syncAnchor.empty() || !validReceipts(import->receipts)) {
            return false;
        }
    }
    return true;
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

// Whether `contents` reads back from its encoding as itself: it satisfies
// every invariant and its receipt maps are keyed as a decoding keys them.
bool readsBackAsItself(const CallbackAliasStoreContents& contents) {
    if (!validRest(contents)) return false;
    if (contents.stableReceipts && !keysInReadForm(*contents.stableReceipts)) return false;
    return !contents.authoritativeImport || keysInReadForm(contents.authoritativeImport->receipts);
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
    // The alias table is written member by member, each member encoded by
    // itself; the rest of the root object is encoded as one.
    auto& members = memo.members_;
    auto cached = members.begin();
    bool valid = true;
    std::string aliases = "{";
    bool first = true;
    for (const auto& [callbackID, alias] : contents.aliases) {
        while (cached != members.end() && cached->first < callbackID) cached = members.erase(cached);
        if (cached == members.end() || cached->first != callbackID || !(cached->second.entry == alias)) {
            cached = members.insert_or_assign(
                cached, callbackID,
                CallbackAliasEncodingMemo::Member{alias, encodeAlias(callbackID, alias), validAlias(callbackID, alias)});
        }
        if (!first) aliases += ',';
        aliases += cached->second.text;
        valid = valid && cached->second.valid;
        first = false;
        ++cached;
    }
    members.erase(cached, members.end());
    aliases += '}';

    Json rest = Json::object();
    rest["version"] = contents.version;
    if (contents.stableReceipts) rest["stableReceipts"] = receiptObject(*contents.stableReceipts);
    if (const auto& import = contents.authoritativeImport) {
        rest["authoritativeImport"] = Json{{"token", import->token},
                                           {"scanID", import->scanID},
                                           {"generation", import->generation},
                                           {"syncAnchor", import->syncAnchor},
                                           {"receipts", receiptObject(import->receipts)}};
    }
    memo.lastEncodingValid_ = valid && readsBackAsItself(contents);
    // {"aliases":<table>,<the rest's members>}
    const std::string restText = rest.dump();
    std::string text;
    text.reserve(aliases.size() + restText.size() + 12);
    text += "{\"aliases\":";
    text += aliases;
    text += ',';
    text.append(restText, 1, std::string::npos);
    return text;
}

}  // namespace orvel::sync_model
