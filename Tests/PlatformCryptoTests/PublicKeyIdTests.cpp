#include <gtest/gtest.h>

#include <string>

#include "Platform/Crypto/PublicKeyId.hpp"

namespace orvel::platform::crypto {
namespace {

// Ids computed with Python's hashlib over the SPKI texts of the RFC 8032
// test 1 Ed25519 key and of the RFC 7748 section 6.1 X25519 key of Alice.
TEST(PublicKeyId, IsTheFirstHalfOfTheDigestOfTheTextAsGiven) {
    struct Case {
        std::string text;
        std::string id;
    };
    const Case cases[] = {
        {"MCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=", "a00579fb9f411e661bcb2d348b8f62b1"},
        {"MCowBQYDK2VuAyEAhSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=", "03c7335c50b921eee5d192b8bc51b96f"},
        // Not a key at all: the rule never decodes the text.
        {"", "e3b0c44298fc1c149afbf4c8996fb924"},
    };
    for (const auto& c : cases) EXPECT_EQ(publicKeyId(c.text), c.id) << c.text;
    // The same key written with a trailing line break is another text.
    EXPECT_NE(publicKeyId(std::string(cases[0].text) + "\n"), cases[0].id);
}

}  // namespace
}  // namespace orvel::platform::crypto
