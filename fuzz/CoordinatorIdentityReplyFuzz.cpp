// Decodes arbitrary bytes as a coordinator identity reply. A decoded reply
// has version 1 and an account identifier of 1 to 256 characters drawn from
// ASCII letters, digits and "-", ".", ":", "_", "|", equal to the reply's
// "accountId" member.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "OrvelSyncModel/Accounts/CoordinatorAccountIdentityClient.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace {

[[noreturn]] void finding(const char* what, std::string_view input) {
    std::fprintf(stderr, "fuzz_coordinator_identity_reply: %s\ninput: %.*s\n", what,
                 static_cast<int>(input.size()), input.data());
    std::abort();
}

bool isAccountCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != '\0' && std::strchr("-.:_|", c) != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using Body = orvel::sync_model::CoordinatorAccountIdentityClient::ResponseBody;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto body = Body::decode(input);
    if (!body) return 0;
    if (body->version != 1) finding("a version other than 1", input);
    const auto& account = body->accountId;
    if (account.empty() || account.size() > 256) finding("an account identifier of the wrong length", input);
    for (const char c : account) {
        if (!isAccountCharacter(c)) finding("a character outside the account grammar", input);
    }
    const auto document = orvel::platform::json::parseStrict(input);
    if (document.at("accountId").get<std::string>() != account) finding("the account differs from the reply", input);
    return 0;
}
