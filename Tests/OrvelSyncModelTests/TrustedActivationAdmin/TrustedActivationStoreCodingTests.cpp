/*
 * Pins the stored byte form of a receipt and the decoder that accepts only that form. The fixture
 * derives one receipt from a sample plan; one test encodes it, inspects the text and decodes it
 * back, the other hands the decoder altered bytes or a different plan digest. Readable text that
 * differs from the encoder's own output must give the same poisoned error as a receipt of another
 * plan, while text that cannot be read as a receipt gives a JsonError.
 */
#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationStoreCoding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OrvelSyncModel/TrustedActivationAdmin/TrustedActivationAdminError.hpp"
#include "Platform/Json/JsonError.hpp"
#include "TestSupport/TrustedActivationAdminFixtures.hpp"

namespace orvel::sync_model::activation_store_coding_tests {

class TrustedActivationStoreCodingTest : public ::testing::Test {
protected:
    using Coding = TrustedActivationStoreCoding;
    using Error = TrustedActivationAdminError;

    // The admission and the receipt are both made from the plan, so the plan has to be assigned
    // first.
    TrustedActivationStoreCodingTest() {
        namespace fixtures = test_support::activation_admin;
        plan = fixtures::samplePlan();
        const auto admission = fixtures::sampleAdmission(plan, fixtures::digestOf('e'));
        receipt = fixtures::sampleMountReceipt(plan, admission, fixtures::sampleDevice(plan));
    }

    TrustedActivationAdminPlan plan = test_support::activation_admin::samplePlan();
    TrustedActivationMountReceipt receipt;
};

TEST_F(TrustedActivationStoreCodingTest, AReceiptIsStoredWithSortedKeysAndAnUnescapedSolidus) {
    const std::string bytes = Coding::encode(receipt.encode());
    EXPECT_TRUE(bytes.starts_with("{\"adminCodeIdentity\":")) << bytes;
    EXPECT_NE(bytes.find("\"mountPoint\":\"/Volumes/Quillbank\""), std::string::npos) << bytes;
    EXPECT_NE(bytes.find("\"bsdWholeDisk\":\"/dev/loop7\""), std::string::npos) << bytes;
    EXPECT_EQ(bytes.find("\\/"), std::string::npos);
    // Byte order decides: 'D' sorts before 'I' here, and 'I' before 'R' in the next pair.
    EXPECT_LT(bytes.find("\"admissionDigest\""), bytes.find("\"admissionID\""));
    EXPECT_LT(bytes.find("\"protectedLeaseID\""), bytes.find("\"protectedLeaseReceiptDigest\""));
    EXPECT_EQ(bytes.find_first_of(" \n"), std::string::npos);
    EXPECT_EQ(Coding::decodeCanonicalActiveReceipt(bytes, receipt.planDigest), receipt);
}

TEST_F(TrustedActivationStoreCodingTest, StoredReceiptsThatAreNotTheStoresOwnBytesOrOfAnotherPlanArePoisoned) {
    const std::string canonical = Coding::encode(receipt.encode());
    std::string escaped = canonical;
    // One character becomes two, yet JSON reads both spellings as the same path, so only a
    // comparison of bytes can tell them apart.
    escaped.replace(escaped.find("/Volumes"), 1, "\\/");
    std::string reordered = canonical;
    // Moves the first member to the end.
    const std::size_t firstEnd = reordered.find(",\"");
    const std::string first = reordered.substr(1, firstEnd - 1);
    // With {"a":1,"b":2}, firstEnd is 6, first is "a":1 and the result is {"b":2,"a":1}.
    reordered = "{" + reordered.substr(firstEnd + 1, reordered.size() - firstEnd - 2) + "," + first + "}";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"escaped solidus", escaped},
        {"members in another order", reordered},
        {"an extra member", canonical.substr(0, canonical.size() - 1) + ",\"zzz\":1}"},
        {"white space", canonical + "\n"},
    };
    for (const auto& [title, bytes] : cases) {
        SCOPED_TRACE(title);
        // An edit that changed nothing would leave canonical bytes, which the decoder rightly
        // accepts.
        ASSERT_NE(bytes, canonical);
        try {
            Coding::decodeCanonicalActiveReceipt(bytes, receipt.planDigest);
            ADD_FAILURE() << "accepted";
        } catch (const Error& error) {
            EXPECT_EQ(error, Error::poisoned("active receipt plan binding mismatch"));
        }
    }
    try {
        // The bytes are canonical here, so the digest argument alone causes the refusal.
        Coding::decodeCanonicalActiveReceipt(canonical, test_support::activation_admin::digestOf('0'));
        ADD_FAILURE() << "accepted another plan's receipt";
    } catch (const Error& error) {
        EXPECT_EQ(error, Error::poisoned("active receipt plan binding mismatch"));
    }
    EXPECT_THROW(Coding::decodeCanonicalActiveReceipt("{\"planDigest\":", receipt.planDigest),
                 platform::json::JsonError);
    EXPECT_THROW(Coding::decodeCanonicalActiveReceipt("{\"planDigest\":1}", receipt.planDigest),
                 platform::json::JsonError);
}

}  // namespace orvel::sync_model::activation_store_coding_tests
