#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasStoreContents.hpp"

namespace orvel::sync_model {

// The encoded members of an alias table and of the stable receipts from
// earlier encodings, so that an alias or receipt that did not change is not
// encoded again. Each member is kept with what it encodes and reused only
// for an equal entry, so a memo is never stale, whatever store it last saw.
class CallbackAliasEncodingMemo {
public:
    // The aliases it holds encoded.
    std::size_t size() const { return members_.size(); }
    // Whether the store last encoded with this memo satisfies every invariant
    // and decodes from its text as exactly itself (each alias judged once,
    // when its member was encoded): only then may it stand in for a load of
    // that text.
    bool lastEncodingValid() const { return lastEncodingValid_; }

private:
    friend struct FileProviderCallbackAliasStoreFile;
    struct Member {
        CallbackAliasEntry entry;
        std::string text;  // "key":{...}
        bool valid;        // the alias satisfies invariants 2 to 6
    };
    std::map<std::string, Member, std::less<>> members_;  // by alias key
    struct Receipt {
        std::string revision;
        std::string text;  // "key":"revision"
        bool valid;        // invariant 7, with the key in the form a decoding gives it
    };
    std::map<std::string, Receipt, std::less<>> receipts_;  // the stable receipts, by identifier
    bool lastEncodingValid_ = false;
};

// The JSON form of the callback alias store:
//   {"version": 2,
//    "aliases": {<private callback id>: {"proposalID"?, "committedID"?, "revision"?,
//                                         "state": "pending"|"committed"}},
//    "stableReceipts"?: {<stable id>: <revision>},
//    "authoritativeImport"?: {"token", "scanID", "generation", "syncAnchor",
//                             "receipts": {<stable id>: <revision>}}}
// Absent optional members are omitted when written and may be null when read;
// unknown members are ignored and not written back.
struct FileProviderCallbackAliasStoreFile {
    FileProviderCallbackAliasStoreFile() = delete;

    static constexpr std::string_view fileName = ".quillbank-file-provider-callback-aliases.json";
    static constexpr std::string_view lockFileName = ".quillbank-file-provider-callback-aliases.lock";

    // The largest store file the loader reads; a larger file is a malformed
    // store. Room for several hundred thousand aliases.
    static constexpr std::size_t maxFileBytes = 64u * 1024u * 1024u;

    // Decodes and validates a whole store file. Throws
    // FileProviderCallbackAliasError(malformedStore) for text that is not a
    // strict JSON object of the form above, for two keys of one map that are
    // the same identifier, and for a store that breaks an invariant:
    //   1. "version" is 2;
    //   2. every alias key is a private callback identifier;
    //   3. a "proposalID" is an item identifier;
    //   4. a "revision" is non-empty;
    //   5. a pending entry has a proposal and neither a binding nor a revision;
    //   6. a committed entry's "committedID" is a valid stable identifier;
    //   7. stable receipt keys are valid stable identifiers, values non-empty;
    //   8. an import's four texts are non-empty, its receipt keys valid stable
    //      identifiers and its values non-empty.
    static CallbackAliasStoreContents decode(std::string_view text);

    // Throws malformedStore when `contents` breaks an invariant above.
    static void checkInvariants(const CallbackAliasStoreContents& contents);

    // Compact JSON with absent optional members omitted.
    static std::string encode(const CallbackAliasStoreContents& contents);
    // The same text, reusing (and updating) the members encoded earlier.
    static std::string encode(const CallbackAliasStoreContents& contents, CallbackAliasEncodingMemo& memo);
};

}  // namespace orvel::sync_model
