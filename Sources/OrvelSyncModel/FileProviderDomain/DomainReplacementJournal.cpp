/*
 * Converts the replacement journal to JSON and back, stamping each record with the current
 * identity generation. Decoding accepts only what encoding could have meant: a record of another
 * generation or with an unknown phase reads as no journal.
 */
#include "OrvelSyncModel/FileProviderDomain/DomainReplacementJournal.hpp"

#include "OrvelSyncModel/FileProviderDomain/FileProviderIdentityMigration.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::sync_model {

namespace json = platform::json;

std::string DomainReplacementJournal::encoded() const {
    json::Json object = json::Json::object();
    object["generation"] = FileProviderIdentityMigration::currentGeneration;
    object["phase"] = rawValue(phase);
    object["recordedAtMs"] = recordedAtMs;
    return object.dump();
}

std::optional<DomainReplacementJournal> DomainReplacementJournal::decode(std::string_view bytes) {
    try {
        const json::Json document = json::parseStrict(bytes);
        const json::JsonView root(document);
        if (!root.isObject()) {
            return std::nullopt;
        }
        const std::string generation = root.string("generation");
        const auto phase = domainReplacementPhase(root.string("phase"));
        const std::int64_t recordedAtMs = root.int64("recordedAtMs");
        // The phase is still an optional here; testing it first makes the dereference below valid.
        if (generation != FileProviderIdentityMigration::currentGeneration || !phase) {
            return std::nullopt;
        }
        return DomainReplacementJournal{*phase, recordedAtMs};
    } catch (const std::exception&) {
        // Malformed JSON and failed field reads that throw end here, so callers see one result for
        // every unusable journal.
        return std::nullopt;
    }
}

}  // namespace orvel::sync_model
