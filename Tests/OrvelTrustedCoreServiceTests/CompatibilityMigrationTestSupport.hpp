/*
 * Builds sample compatibility migration records and gives tests ways to probe their canonical
 * JSON. The sample records nest: the basis holds the profile, which holds the inventory. A test
 * can encode such a record, alter one top-level member, and then check which JsonError decoding
 * reports or in what order the keys were written. A separate probe stands in for descriptor
 * closing and keeps the numbers it was given.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityDescriptorRelease.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityMigrationCanonical.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityMigrationError.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilityMigrationRelationshipBasis.hpp"
#include "OrvelTrustedCoreService/TrustedCompatibilityMigration/TrustedCompatibilitySourceInventory.hpp"
#include "Platform/Json/JsonError.hpp"

// Small fixtures of the migration record tests.
namespace orvel::trusted_core_service::compatibility_test_support {

// Repeats one digit 64 times, the length of a SHA-256 in hex. The samples below each use their own
// digits, 1 to 6, 7, and 8 to f, so a swapped digest shows up in a comparison.
inline std::string hex64(char digit) { return std::string(64, digit); }

// An inventory whose every field differs from the others.
inline TrustedCompatibilitySourceInventory sampleInventory() {
    // The values are positional, so their order must follow the field declarations; swapping two
    // neighbours of the same type would still compile.
    return {TrustedCompatibilitySourceInventory::schemaVersion,
            2,
            hex64('1'),
            2,
            hex64('2'),
            2,
            hex64('3'),
            1,
            4096,
            8192,
            0,
            12,
            34,
            0,
            0,
            TrustedCompatibilitySourceInventory::emptyPrivateCleanupDigest(),
            1,
            hex64('4'),
            hex64('5'),
            hex64('6')};
}

inline TrustedCompatibilitySourceProfileV2 sampleProfile() {
    return {TrustedCompatibilitySourceProfileV2::schemaVersion,
            "txn-1",
            501,
            "acct-src",
            "profile-1",
            hex64('7'),
            "repo/legacy",
            "refs/heads/main",
            9,
            "commit-1",
            sampleInventory(),
            "authority-t",
            "acct-t",
            "checkout-t",
            "namespace-t",
            TrustedCompatibilityFreezeKind::offlineNextBoot,
            1000,
            2000};
}

inline TrustedCompatibilityMigrationRelationshipBasis sampleBasis() {
    // UINT64_MAX does not fit a signed 64-bit integer or a double exactly, so a codec that passes
    // through either would change it.
    return {hex64('8'),
            hex64('9'),
            sampleProfile(),
            hex64('a'),
            {hex64('b'), "generation-1", hex64('c')},
            {1, 2, hex64('d')},
            {1, 2, hex64('e')},
            UINT64_MAX,
            hex64('f')};
}

// The JsonError case of decoding `text` as T, or nothing when it decodes.
template <typename T>
std::optional<platform::json::JsonError::Case> decodeFailure(const std::string& text) {
    try {
        (void)TrustedCompatibilityMigrationCanonical::decode<T>(text);
        return std::nullopt;
    } catch (const platform::json::JsonError& error) {
        // Only JsonError becomes a result; an exception of another type leaves this function and
        // reaches the test.
        return error.errorCase();
    }
}

// The canonical bytes of a record with one top-level member replaced, removed
// (`replacement` empty) or added.
template <typename T>
std::string withMember(const T& record, const std::string& key, const std::optional<CompatibilityJson>& replacement) {
    CompatibilityJson object = TrustedCompatibilityCoding<T>::encode(record);
    if (replacement) {
        // An engaged replacement that holds JSON null lands here and writes the member as null,
        // which differs from removing it.
        object[key] = *replacement;
    } else {
        object.erase(key);
    }
    // The edited object goes through the canonical encoder again, so the bytes differ from the
    // record's own only by the edited member.
    return TrustedCompatibilityMigrationCanonical::encoder().encode(object);
}

// The top-level keys of `bytes` in the order they are written.
inline std::vector<std::string> keysInOrder(const std::string& bytes) {
    // Expects an object at the top level. For {"a":[1,"x"],"b":{"c":2}} the result is a, b: the
    // comma and "x" sit at depth 2, and so does "c".
    std::vector<std::string> keys;
    int depth = 0;
    bool inString = false;
    std::string current;
    bool expectKey = false;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (inString) {
            if (c == '\\') {
                // Takes the escaped character as it stands, so an escaped quote does not end the
                // string; escapes are not decoded, and \n adds the letter n.
                current += bytes[++i];
            } else if (c == '"') {
                inString = false;
                if (depth == 1 && expectKey) keys.push_back(current);
                // Cleared after the key, so a string value that follows at depth 1 is not taken
                // for another key.
                expectKey = false;
            } else {
                current += c;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
            current.clear();
        } else if (c == '{' || c == '[') {
            ++depth;
            expectKey = c == '{' && depth == 1;
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == ',' && depth == 1) {
            expectKey = true;
        }
    }
    return keys;
}

// Records every descriptor a holder closes, in order.
struct DescriptorCloseProbe {
    std::vector<std::int32_t> closed;
    TrustedCompatibilityDescriptorClose closer() {
        // The closure holds this probe's address, so the probe must outlive it and stay in place.
        // No descriptor is really closed, so the numbers need not belong to open files.
        return [this](std::int32_t fd) { closed.push_back(fd); };
    }
};

}  // namespace orvel::trusted_core_service::compatibility_test_support
