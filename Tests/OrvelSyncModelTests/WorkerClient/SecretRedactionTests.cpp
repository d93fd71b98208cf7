/*
 * Checks that replies and requests holding secret material leave no trace of it in error, user or
 * log texts, while ordinary replies and the worker's own error texts stay readable. A table of
 * broken replies, each with the same marker string inside, is run through the decoders, and the
 * resulting error is searched for the marker. The remaining tests fix the other side of the rule:
 * which methods count as secret, and what may still be quoted.
 */
#include <gtest/gtest.h>

#include "OrvelSyncModel/WorkerClient/DaemonErrorMessage.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonLineDecoder/DaemonLineDecoder.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonRequest.hpp"
#include "OrvelSyncModelTests/ThrownError.hpp"

namespace orvel::sync_model::secret_redaction_tests {
namespace {

using D = DaemonLineDecoder;

// One distinctive marker, so a search for it cannot match the fixed wording of an error by chance.
constexpr const char* secret = "SECRET-horse-battery-staple";

// The decoded value is thrown away: a case is about the error that decode raises for line, and
// name labels a failed check.
struct SecretCase {
    const char* name;
    std::function<void(const std::string&)> decode;
    std::string line;
};

// Replies that carry secret material but fail to decode. The error text, and
// the user text made from it, must describe the reply without a byte of it.
std::vector<SecretCase> secretCases() {
    // The rows break in different places: "ok" missing or not a boolean, JSON cut short, "result"
    // absent, or an array or string where an object is expected. In recoverScopeNotJson the whole
    // line is the marker, so quoting even the unparsed input would show it.
    const std::string s = secret;
    return {
        {"prepareNoOk", [](const std::string& l) { D::decodeRecoveryPrepare(l); },
         R"({"result":{"phrase":")" + s + R"(","kit":"k","scopeId":"x"}})"},
        {"prepareNotJson", [](const std::string& l) { D::decodeRecoveryPrepare(l); },
         R"({"ok":true,"result":{"phrase":")" + s + R"(")"},
        {"prepareOkNoResult", [](const std::string& l) { D::decodeRecoveryPrepare(l); },
         R"({"ok":true,"phrase":")" + s + R"("})"},
        {"enrollRequestNotObject", [](const std::string& l) { D::decodeEnrollRequest(l); },
         R"({"ok":true,"result":[")" + s + R"("]})"},
        {"enrollDeviceNotObject", [](const std::string& l) { D::decodeEnrollDevice(l); },
         R"({"ok":true,"result":")" + s + R"("})"},
        {"enrollFinishNoOk", [](const std::string& l) { D::decodeEnrollFinish(l); },
         R"({"ok":"yes","grantToken":")" + s + R"("})"},
        {"provisionNotObject", [](const std::string& l) { D::decodeProvision(l); },
         R"({"ok":true,"result":[")" + s + R"("]})"},
        {"recoverScopeNotJson", [](const std::string& l) { D::decodeRecoverScope(l); }, s},
        {"brokerNotObject", [](const std::string& l) { D::decodeBroker(l); },
         R"({"ok":true,"result":[")" + s + R"("]})"},
        {"discardNoOk", [](const std::string& l) { D::decodeRecoveryDiscard(l); },
         R"({"result":")" + s + R"("})"},
        {"unwrapForSecretMethod",
         [](const std::string& l) { D::unwrapResult(l, "enroll.device"); },
         R"({"result":{"grantToken":")" + s + R"("}})"},
    };
}

TEST(SecretRedaction, FailedSecretRepliesNeverReachErrorTexts) {
    // The error's own text and the user text come from different functions, so both are searched.
    // The length check uses the full line: for recoverScopeNotJson, 27 characters long, the text
    // must hold "reply withheld: 27 bytes".
    for (const auto& c : secretCases()) {
        auto error = testing::protocolErrorOf([&] { c.decode(c.line); });
        // Stops the test here when no error was raised, since the lines below dereference it.
        ASSERT_TRUE(error.has_value()) << c.name;
        EXPECT_EQ(error->errorCase(), DaemonProtocolError::Case::malformedReply) << c.name;
        EXPECT_EQ(std::string(error->what()).find(secret), std::string::npos) << c.name << ": " << error->what();
        const std::string userText = DaemonErrorMessage::describe(*error);
        EXPECT_EQ(userText.find(secret), std::string::npos) << c.name << ": " << userText;
        // The description still says what kind of reply it was and how long.
        EXPECT_NE(error->text().find("reply withheld: " + std::to_string(c.line.size()) + " bytes"), std::string::npos)
            << c.name << ": " << error->text();
    }
}

TEST(SecretRedaction, OrdinaryRepliesAreStillQuotedWhole) {
    // The same defect as in prepareNoOk, but from a method without secrets, so the line is quoted
    // in full. unwrapResult is given the method name and chooses by it.
    const std::string line = R"({"result":[]})";
    EXPECT_PROTOCOL_ERROR(D::decodeStatus(line), DaemonProtocolError::malformedReply("missing 'ok': " + line));
    EXPECT_PROTOCOL_ERROR(D::unwrapResult(line, "sync.status"), DaemonProtocolError::malformedReply("missing 'ok': " + line));
}

TEST(SecretRedaction, TheWorkersOwnErrorTextsStillReachTheUser) {
    // The worker's error text is meant for the user and carries the codes
    // that choose the recovery sentences.
    EXPECT_PROTOCOL_ERROR(D::decodeRecoverScope(R"({"ok":false,"error":"recovery_key_rejected"})"),
                          DaemonProtocolError::daemonError("recovery_key_rejected"));
    // This code becomes an error case of its own, whereas "recovery_key_rejected" above is passed
    // on as text.
    EXPECT_PROTOCOL_ERROR(D::decodeEnrollFinish(R"({"ok":false,"error":"scope_locked"})"),
                          DaemonProtocolError::scopeLocked());
}

TEST(SecretRedaction, SecretBearingMethodsAreTheRecoveryEnrolmentProvisioningAndBrokerOnes) {
    // A method added to the secret set belongs in this list, and one whose replies may be quoted
    // belongs in the list below. An empty method name counts as not secret.
    for (const char* m : {"broker.status", "provision.scope", "recovery.prepare", "recovery.discard", "recover.scope",
                          "enroll.request", "enroll.device", "enroll.finish"}) {
        EXPECT_TRUE(replyCarriesSecrets(m)) << m;
    }
    for (const char* m : {"sync.status", "content.fetch", "restore.to", "runtime.info", "activity.history", ""}) {
        EXPECT_FALSE(replyCarriesSecrets(m)) << m;
    }
    // A request holding a passphrase is described by its method alone.
    const DaemonRequest request = DaemonRequest::ProvisionScope{"/d", secret};
    EXPECT_EQ(request.logDescription().find(secret), std::string::npos);
}

}  // namespace
}  // namespace orvel::sync_model::secret_redaction_tests
