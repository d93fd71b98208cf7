#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "OrvelTrustedIPC/TrustedIPCValidationSupport/TrustedIPCCanonicalJSON.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumeAuthorityError.hpp"
#include "OrvelTrustedIPC/TrustedVolumeWire/TrustedVolumePartialReadFailure.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::trusted_ipc::trusted_volume_authority_error_tests {
namespace {

using platform::json::Json;
using platform::json::JsonError;
using platform::json::JsonView;
using Case = TrustedVolumeAuthorityError::Case;

const std::vector<std::pair<Case, std::string>>& table() {
    static const std::vector<std::pair<Case, std::string>> rows{
        {Case::unavailable, "unavailable"},
        {Case::unauthenticated, "unauthenticated"},
        {Case::permissionDenied, "permissionDenied"},
        {Case::noEntry, "noEntry"},
        {Case::alreadyExists, "alreadyExists"},
        {Case::notDirectory, "notDirectory"},
        {Case::isDirectory, "isDirectory"},
        {Case::directoryNotEmpty, "directoryNotEmpty"},
        {Case::invalidArgument, "invalidArgument"},
        {Case::fileTooLarge, "fileTooLarge"},
        {Case::nameTooLong, "nameTooLong"},
        {Case::noSpace, "noSpace"},
        {Case::readOnly, "readOnly"},
        {Case::busy, "busy"},
        {Case::staleLease, "staleLease"},
        {Case::revoked, "revoked"},
        {Case::badFileDescriptor, "badFileDescriptor"},
        {Case::invalidDirectoryCookie, "invalidDirectoryCookie"},
        {Case::integrityFailure, "integrityFailure"},
        {Case::unsupported, "unsupported"},
        {Case::ioFailure, "ioFailure"},
    };
    return rows;
}

TrustedVolumeAuthorityError decodeText(const std::string& text) {
    const Json json = platform::json::parseStrict(text);
    return TrustedVolumeAuthorityError::fromJson(JsonView(json));
}

// The JsonError message of a refused decoding; nothing when it decoded.
std::optional<std::string> refusalOf(const std::string& text) {
    try {
        (void)decodeText(text);
    } catch (const JsonError& error) {
        EXPECT_EQ(error.errorCase(), JsonError::Case::wrongType) << text;
        return std::string(error.what());
    }
    return std::nullopt;
}

TEST(TrustedVolumeAuthorityError, EveryCaseEncodesAsOneEmptyMemberAndDecodesBack) {
    ASSERT_EQ(table().size(), TrustedVolumeAuthorityError::caseCount);
    for (std::size_t i = 0; i < table().size(); ++i) {
        const auto& [c, key] = table()[i];
        EXPECT_EQ(static_cast<std::size_t>(c), i);
        const TrustedVolumeAuthorityError error(c);
        EXPECT_EQ(TrustedVolumeAuthorityError::text(c), key);
        EXPECT_EQ(error.what(), key);
        EXPECT_EQ(TrustedVolumeAuthorityError::fromText(key), c);
        const std::string encoded = TrustedIPCCanonicalJSON::encode(error.toJson());
        EXPECT_EQ(encoded, "{\"" + key + "\":{}}");
        EXPECT_EQ(decodeText(encoded), error);
    }
}

TEST(TrustedVolumeAuthorityError, BusyIsElevenBytes) {
    const std::string encoded = TrustedIPCCanonicalJSON::encode(TrustedVolumeAuthorityError(Case::busy).toJson());
    EXPECT_EQ(encoded, "{\"busy\":{}}");
    EXPECT_EQ(encoded.size(), 11u);
}

TEST(TrustedVolumeAuthorityError, DecodingRules) {
    const std::string wrongCount = "Invalid number of keys found, expected one.";
    struct Row {
        std::string text;
        std::optional<Case> decoded;
        bool wrongKeyCount = false;
    };
    const std::vector<Row> rows{
        {"{\"busy\":{}}", Case::busy},
        {"{\"busy\":{},\"other\":1}", Case::busy},
        {"{\"Busy\":{},\"revoked\":{}}", Case::revoked},
        {"{\"busy\":{\"reason\":\"x\",\"n\":[1]}}", Case::busy},
        {"{}", std::nullopt, true},
        {"{\"other\":{}}", std::nullopt, true},
        {"{\"BUSY\":{}}", std::nullopt, true},
        {"{\"busy\":{},\"revoked\":{}}", std::nullopt, true},
        {"{\"busy\":1}", std::nullopt},
        {"{\"busy\":\"busy\"}", std::nullopt},
        {"{\"busy\":null}", std::nullopt},
        {"{\"busy\":[]}", std::nullopt},
        {"\"busy\"", std::nullopt},
        {"[{\"busy\":{}}]", std::nullopt},
    };
    for (const auto& row : rows) {
        if (row.decoded) {
            EXPECT_EQ(decodeText(row.text).errorCase(), *row.decoded) << row.text;
            continue;
        }
        const auto refusal = refusalOf(row.text);
        ASSERT_TRUE(refusal.has_value()) << row.text;
        const bool endsWithCount =
            refusal->size() >= wrongCount.size() && refusal->ends_with(wrongCount);
        EXPECT_EQ(endsWithCount, row.wrongKeyCount) << row.text << " -> " << *refusal;
    }
}

TEST(TrustedVolumeAuthorityError, EqualityAndHashingFollowTheCase) {
    std::unordered_set<TrustedVolumeAuthorityError> seen;
    for (const auto& [c, key] : table()) EXPECT_TRUE(seen.insert(TrustedVolumeAuthorityError(c)).second) << key;
    EXPECT_FALSE(seen.insert(TrustedVolumeAuthorityError(Case::busy)).second);
    EXPECT_NE(TrustedVolumeAuthorityError(Case::busy), TrustedVolumeAuthorityError(Case::revoked));
}

TEST(TrustedVolumePartialReadFailure, EqualWhenBothFieldsAre) {
    const TrustedVolumePartialReadFailure failure(12, TrustedVolumeAuthorityError(Case::ioFailure));
    EXPECT_EQ(failure.bytesRead(), 12);
    EXPECT_EQ(failure.cause(), TrustedVolumeAuthorityError(Case::ioFailure));
    EXPECT_EQ(failure, TrustedVolumePartialReadFailure(12, TrustedVolumeAuthorityError(Case::ioFailure)));
    EXPECT_NE(failure, TrustedVolumePartialReadFailure(13, TrustedVolumeAuthorityError(Case::ioFailure)));
    EXPECT_NE(failure, TrustedVolumePartialReadFailure(12, TrustedVolumeAuthorityError(Case::revoked)));
    EXPECT_THROW(throw failure, std::runtime_error);
}

}  // namespace
}  // namespace orvel::trusted_ipc::trusted_volume_authority_error_tests
