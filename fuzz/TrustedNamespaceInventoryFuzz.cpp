// Decodes arbitrary bytes as {"records":[…],"metadata":[…]}, namespace and
// metadata records, and feeds them to both inventory hashers. A decoding
// refusal must be a platform::json::JsonError and a hashing refusal one of
// the two inventory errors, the same refusal as the namespace rules written
// plainly over maps give. An accepted inventory must be sorted and valid
// record by record, summarise to the same digest again and the same through
// a hasher fed one record at a time.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "OrvelTrustedCore/TrustedNamespaceInventory.hpp"
#include "Platform/Json/JsonError.hpp"

namespace {

using namespace orvel::trusted_core;
using Hasher = TrustedSupportedNamespaceInventoryHasher;
using MetadataHasher = TrustedSupportedNamespaceMetadataInventoryHasher;

[[noreturn]] void finding(const char* what, std::string_view input) {
    std::fprintf(stderr, "fuzz_trusted_namespace_inventory: %s: %.*s\n", what, static_cast<int>(input.size()),
                 input.data());
    std::abort();
}

template <typename Record>
std::vector<Record> decodeArray(const JsonView& root, std::string_view key) {
    std::vector<Record> records;
    // A missing key counts as an empty list, so {} reaches both hashers with no records.
    if (!root.has(key)) return records;
    for (const JsonView& element : root.at(key).elements()) {
        records.push_back(Record::fromJson(element));
        // The decoded record writes itself and reads back equal.
        const std::string text = TrustedCanonical::encode(records.back());
        // A logic_error is no JsonError, so it passes the quiet handlers of the entry point and is
        // reported as a finding.
        if (!(TrustedCanonical::decode<Record>(text) == records.back())) throw std::logic_error("round trip");
    }
    return records;
}

void checkAccepted(const std::vector<TrustedSupportedNamespaceRecord>& records,
                   const TrustedSupportedNamespaceInventorySummary& summary, std::string_view input) {
    if (summary.count != static_cast<std::int64_t>(records.size()) || !Hasher::isHash(summary.digest)) {
        finding("summary shape", input);
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
        // validate answers by throwing. The caller has set namespaceAccepted by then, so a
        // namespace error from here is reported as an accepted inventory refused.
        Hasher::validate(records[i]);
        if (i > 0 && !Hasher::canonicalPathOrder(records[i - 1], records[i])) finding("accepted out of order", input);
    }
    Hasher incremental;
    for (const auto& record : records) incremental.update(record);
    if (!(incremental.finalize() == summary) || !(Hasher::summarize(records) == summary)) {
        finding("digest not reproducible", input);
    }
}

// The namespace rules written plainly over maps of every accepted path: the
// rendered outcome the hasher must give.
std::string referenceOutcome(const std::vector<TrustedSupportedNamespaceRecord>& records) {
    // Keeps the logical identifier and kind of each path, because a parent need not be the
    // previous record: in byte order "a-b" falls between "a" and "a/b".
    std::map<std::string, std::pair<std::string, TrustedNodeKind>> accepted;
    std::set<std::string> identities;
    // Points into records, which does not change during the loop, so no path is copied.
    const std::string* previous = nullptr;
    for (const auto& record : records) {
        // The order of the checks is part of the expected result, since the first broken rule
        // names the outcome. A record that is out of order and also repeats an identifier gives
        // "outOfOrder".
        try {
            Hasher::validate(record);
        } catch (const TrustedSupportedNamespaceInventoryError& error) {
            return error.rendered();
        }
        if (previous != nullptr && !(*previous < record.path)) return *previous == record.path ? "duplicatePath" : "outOfOrder";
        if (!accepted.emplace(record.path, std::pair{record.logicalID, record.kind}).second) return "duplicatePath";
        if (!identities.insert(record.logicalID).second) return "duplicateLogicalID";
        const std::size_t slash = record.path.rfind('/');
        if (slash == std::string::npos) {
            if (record.parentLogicalID != "root") return "invalidRecord(top-level parent)";
        } else {
            // For "a/b/c" the parent looked up is "a/b". It must have come earlier, be a directory
            // and carry the logical identifier this record names; failing any of these gives the
            // same outcome.
            const auto parent = accepted.find(record.path.substr(0, slash));
            if (parent == accepted.end() || parent->second.first != record.parentLogicalID ||
                parent->second.second != TrustedNodeKind::directory) {
                return "invalidRecord(parent relationship)";
            }
        }
        previous = &record.path;
    }
    return "ok";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<TrustedSupportedNamespaceRecord> records;
    std::vector<TrustedSupportedNamespaceMetadataRecord> metadata;
    try {
        const Json document = orvel::platform::json::parseStrict(input);
        const JsonView root(document);
        // Valid JSON that is not an object, such as [], ends here without a finding.
        if (!root.isObject()) return 0;
        records = decodeArray<TrustedSupportedNamespaceRecord>(root, "records");
        metadata = decodeArray<TrustedSupportedNamespaceMetadataRecord>(root, "metadata");
    } catch (const orvel::platform::json::JsonError&) {
        return 0;
    } catch (const std::bad_alloc&) {
        return 0;
    } catch (const std::exception& error) {
        finding(error.what(), input);
    }

    // Starts as the text referenceOutcome gives for acceptance, so both results compare as one
    // string. Only the namespace error is caught below; another exception leaves the entry point
    // and ends the run.
    std::string outcome = "ok";
    try {
        (void)Hasher::summarize(records);
    } catch (const TrustedSupportedNamespaceInventoryError& error) {
        outcome = error.rendered();
    }
    if (outcome != referenceOutcome(records)) finding("outcome differs from the plain rules", input);

    bool namespaceAccepted = false;
    try {
        const auto summary = Hasher::summarize(records);
        // Has to be set between the two calls: a namespace error before it is an ordinary refusal,
        // already compared above, while one after it comes from checkAccepted and is a
        // contradiction.
        namespaceAccepted = true;
        checkAccepted(records, summary, input);
    } catch (const TrustedSupportedNamespaceInventoryError&) {
        if (namespaceAccepted) finding("accepted inventory refused on a second look", input);
    } catch (const std::exception& error) {
        finding(error.what(), input);
    }

    try {
        // Runs even when the namespace records were refused, because the metadata hasher then has
        // to refuse as well. Two records with one metadata record must also be refused.
        const auto summary = MetadataHasher::summarize(metadata, records);
        if (!namespaceAccepted || metadata.size() != records.size() ||
            summary.count != static_cast<std::int64_t>(records.size())) {
            finding("metadata accepted over refused namespace records", input);
        }
        MetadataHasher incremental;
        // The size check above ends the process on a mismatch, so metadata[i] exists for each
        // record.
        for (std::size_t i = 0; i < records.size(); ++i) incremental.update(metadata[i], records[i]);
        if (!(incremental.finalize() == summary)) finding("metadata digest not reproducible", input);
    } catch (const TrustedSupportedNamespaceInventoryError&) {
        // The metadata hasher may pass on a namespace error only if the namespace hasher refused
        // the same records. Its own error type, caught next, is an ordinary refusal either way.
        if (namespaceAccepted) finding("namespace error after the namespace records were accepted", input);
    } catch (const TrustedSupportedNamespaceMetadataInventoryError&) {
    } catch (const std::exception& error) {
        finding(error.what(), input);
    }
    return 0;
}
