/*
 * Pins down the launchd job files for the bridge and the worker, and checks that reading them
 * undoes the writing. Each test starts from an AgentValues and renders it to text. The text is
 * then compared by hash, literally or by fragments, or it goes back through PropertyListReader and
 * agentDefinitionFromPlist to be compared with its definition. The last test damages a good file
 * one piece at a time and expects a particular error case for each damage. The tests share only
 * constants, so they can run in any order.
 */
#include "Quillbank/AgentPlist.hpp"

#include <gtest/gtest.h>

#include <string>

#include "Platform/Crypto/Sha256.hpp"
#include "Platform/PropertyList/PropertyListReader.hpp"
#include "Quillbank/DaemonService.hpp"

namespace {

namespace ds = orvel::quillbank::DaemonService;
using orvel::quillbank::AgentValues;

constexpr const char* controlGroup = "5RVD8K2LQT.com.vorne.orvel.control3";

// The socket path is built from the same home, so a test that varies `home` gets a consistent set
// of values. For "/home/alice" it is "/home/alice/Library/Group
// Containers/5RVD8K2LQT.com.vorne.orvel.control3/s". Pass the home without a trailing slash,
// because the text is simply joined on.
AgentValues valuesFor(const std::string& home, const std::string& bundle = "/opt/Quillbank.app") {
    return AgentValues::make(home, bundle, controlGroup, home + "/Library/Group Containers/" + controlGroup + "/s");
}

// A change of a single space or of the key order alters the digest, so a deliberate change of
// format has to update size and digest together. The size is checked first, which tells an edit
// that changed the length from one that kept it.
TEST(AgentPlist, ReferenceFilesAreByteExact) {
    const auto values = valuesFor("/home/alice");
    const std::string bridge = ds::renderBridgePlist(values);
    const std::string worker = ds::renderWorkerPlist(values);
    EXPECT_EQ(bridge.size(), 1381u);
    EXPECT_EQ(orvel::platform::crypto::Sha256::hex(bridge),
              "97ee3d5034b2a017786f1baaf957dc2d83ae2c2cc7d70335f996bb5c1c35605c");
    EXPECT_EQ(worker.size(), 1105u);
    EXPECT_EQ(orvel::platform::crypto::Sha256::hex(worker),
              "f4c67affee6a19fccb2f651f5c11e0a644fb9c15f5ae5c63eb8af455a42b8603");
}

// Where a digest only reports that something moved, this literal shows what did. The drive folder
// appears twice, as WorkingDirectory and as ORVEL_REPO_DIRS, and the text ends at the closing tag
// with no newline after it.
TEST(AgentPlist, WorkerFileText) {
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<plist version=\"1.0\"><dict>\n"
        "  <key>Label</key><string>com.vorne.orvel.daemon</string>\n"
        "  <key>ProgramArguments</key><array><string>/opt/Quillbank.app/Contents/Helpers/orvel-daemon-worker"
        "</string></array>\n"
        "  <key>WorkingDirectory</key><string>/home/alice/Library/Application Support/Quillbank/Drive</string>\n"
        "  <key>EnvironmentVariables</key><dict>\n"
        "    <key>ORVEL_DAEMON_SOCKET</key><string>/home/alice/Library/Application Support/Quillbank/"
        "daemon-worker.sock</string>\n"
        "    <key>ORVEL_DEVICE_ID_FILE</key><string>/home/alice/Library/Application Support/Quillbank/device-id"
        "</string>\n"
        "    <key>ORVEL_REPO_DIRS</key><string>/home/alice/Library/Application Support/Quillbank/Drive</string>\n"
        "  </dict>\n"
        "  <key>RunAtLoad</key><true/>\n"
        "  <key>KeepAlive</key><true/>\n"
        "  <key>ThrottleInterval</key><integer>10</integer>\n"
        "  <key>ProcessType</key><string>Background</string>\n"
        "  <key>StandardOutPath</key><string>/home/alice/Library/Logs/Orvel/daemon-worker.out.log</string>\n"
        "  <key>StandardErrorPath</key><string>/home/alice/Library/Logs/Orvel/daemon-worker.err.log</string>\n"
        "</dict></plist>";
    EXPECT_EQ(ds::renderWorkerPlist(valuesFor("/home/alice")), expected);
}

TEST(AgentPlist, EveryPathValueIsEscapedAndLabelsAreNot) {
    // Home, bundle, group and socket each hold characters that XML reserves, so a value written
    // without escaping shows up in the searches below.
    const auto values = AgentValues::make("/home/a&b'c", "/opt/Q<\"x\">.app", "G&'1", "/home/a&b'c/s");
    for (const std::string& text : {ds::renderBridgePlist(values), ds::renderWorkerPlist(values)}) {
        // These fragments can only match raw text: once escaped, "a&b" reads "a&amp;b" and "Q<"
        // reads "Q&lt;", and neither contains the fragment searched for.
        EXPECT_EQ(text.find("a&b"), std::string::npos) << text;
        EXPECT_EQ(text.find("b'c"), std::string::npos) << text;
        EXPECT_EQ(text.find("Q<"), std::string::npos) << text;
        EXPECT_NE(text.find("/home/a&amp;b&apos;c/Library/Logs/Orvel/"), std::string::npos) << text;
        EXPECT_NE(text.find("/opt/Q&lt;&quot;x&quot;&gt;.app/Contents/Helpers/"), std::string::npos) << text;
        EXPECT_TRUE(text.ends_with("\n</dict></plist>")) << text;
    }
    const std::string bridge = ds::renderBridgePlist(values);
    // The group and the client socket are looked for in the bridge alone, since the worker's
    // environment has neither key.
    EXPECT_NE(bridge.find("<key>ORVEL_APP_GROUP</key><string>G&amp;&apos;1</string>"), std::string::npos);
    EXPECT_NE(bridge.find("<key>ORVEL_CLIENT_SOCKET</key><string>/home/a&amp;b&apos;c/s</string>"), std::string::npos);
    EXPECT_NE(bridge.find("<key>Label</key><string>com.vorne.orvel.daemon.bridge</string>"), std::string::npos);
    // The escapes are applied in order: an ampersand is escaped once, before the others add theirs.
    EXPECT_EQ(ds::escapePlistText("&<>\"'&amp;"), "&amp;&lt;&gt;&quot;&apos;&amp;amp;");
}

TEST(AgentPlist, WorkerRunsInTheDriveFolderItselfAndRenderingIsStable) {
    const auto values = valuesFor("/home/alice");
    const auto worker = orvel::quillbank::workerDefinition(values);
    EXPECT_EQ(worker.workingDirectory, values.driveFolder);
    EXPECT_EQ(worker.environmentValue("ORVEL_REPO_DIRS"), values.driveFolder);
    // The two comparisons above would hold for any folder the worker and the values agree on, so
    // this one fixes which folder it is.
    EXPECT_TRUE(values.driveFolder.ends_with("/Quillbank/Drive"));
    // The right-hand side comes from a freshly made AgentValues, so the text has to depend on the
    // values alone and not on one object or an earlier rendering.
    EXPECT_EQ(ds::renderBridgePlist(values), ds::renderBridgePlist(valuesFor("/home/alice")));
    EXPECT_EQ(ds::renderWorkerPlist(values), ds::renderWorkerPlist(valuesFor("/home/alice")));
    // A trailing separator on the home or bundle folder changes nothing.
    EXPECT_EQ(AgentValues::make("/home/alice/", "/opt/Quillbank.app/", controlGroup, values.controlSocketPath), values);
}

// Both files parse back to the unescaped values they were written from,
// whatever the home folder holds.
TEST(AgentPlist, FilesParseBackToTheirDefinitions) {
    using orvel::platform::property_list::PropertyListReader;
    // The homes cover a plain path, XML markup, quotes, a percent sign, a two-byte UTF-8 letter
    // and a tab, which must come back as a tab and not as a space.
    for (const std::string home : {"/home/alice", "/home/a&b'c", "/home/<x> \"y\" %z", "/home/caf\xC3\xA9 \t tab"}) {
        // The bundle name has an ampersand too, so the program path needs escaping even in the
        // round with the plain home.
        const auto values = valuesFor(home, home + "/Apps/Q&A.app");
        for (const auto& definition :
             {orvel::quillbank::bridgeDefinition(values), orvel::quillbank::workerDefinition(values)}) {
            const auto parsed = PropertyListReader::parse(ds::renderPlist(definition));
            EXPECT_EQ(ds::agentDefinitionFromPlist(parsed), definition) << home;
            // The environment is also read straight from the parsed dictionary. A mistake that
            // agentDefinitionFromPlist happened to cancel out would still be seen here.
            const auto* variables = parsed.find("EnvironmentVariables");
            // Fatal on failure, because the loop below dereferences the pointer.
            ASSERT_NE(variables, nullptr);
            for (const auto& [key, value] : definition.environment) {
                ASSERT_NE(variables->findString(key), nullptr) << key;
                EXPECT_EQ(*variables->findString(key), value) << key;
            }
        }
    }
}

// Every replacement leaves well-formed XML, so the refusal has to come from
// agentDefinitionFromPlist and not from the parser.
TEST(AgentPlist, OnlyTheWrittenFormReadsAsADefinition) {
    using orvel::platform::property_list::PropertyListReader;
    using orvel::quillbank::AgentDefinitionError;
    using Case = AgentDefinitionError::Case;
    // The bridge file is the one damaged because it has the socket entries and ORVEL_APP_GROUP,
    // which the worker file lacks.
    const std::string good = ds::renderBridgePlist(valuesFor("/home/alice"));
    struct Row {
        std::string from;
        std::string to;
        Case errorCase;
    };
    // A value of the wrong kind is wrongType, while one of the right kind with unacceptable
    // content is unsupportedValue: a Label of <true/> is the first, an empty Label string the
    // second. The array row puts "/x" ahead of the existing first string, so the array has one
    // entry too many. Added keys are refused both at the top level (Disabled) and inside the
    // socket entry (SockFamily).
    const Row rows[] = {
        {"<key>Label</key><string>com.vorne.orvel.daemon.bridge</string>", "", Case::missingKey},
        {"<key>Label</key><string>com.vorne.orvel.daemon.bridge</string>", "<key>Label</key><string></string>",
         Case::unsupportedValue},
        {"<key>Label</key><string>com.vorne.orvel.daemon.bridge</string>", "<key>Label</key><true/>",
         Case::wrongType},
        {"<key>Label</key><string>com.vorne.orvel.daemon.bridge</string>",
         "<key>Label</key><string>a&amp;b/../c</string>", Case::unsupportedValue},
        {"<array><string>", "<array><string>/x</string><string>", Case::unsupportedValue},
        {"<key>RunAtLoad</key>", "<key>Disabled</key><true/><key>RunAtLoad</key>", Case::unknownKey},
        {"<key>RunAtLoad</key><true/>", "<key>RunAtLoad</key><integer>1</integer>", Case::wrongType},
        {"<string>stream</string>", "<string>dgram</string>", Case::unsupportedValue},
        {"<integer>384</integer>", "<integer>4096</integer>", Case::unsupportedValue},
        {"<key>SockType</key>", "<key>SockFamily</key><string>Unix</string><key>SockType</key>", Case::unknownKey},
        {"<key>ORVEL_APP_GROUP</key><string>5RVD8K2LQT.com.vorne.orvel.control3</string>",
         "<key>ORVEL_APP_GROUP</key><integer>5</integer>", Case::wrongType},
    };
    for (const auto& row : rows) {
        // Each row starts again from the good text, so damages never add up.
        std::string text = good;
        const auto at = text.find(row.from);
        // If the rendered format moves away from a row's `from` text, the test stops here;
        // otherwise replace() would throw on npos.
        ASSERT_NE(at, std::string::npos) << row.from;
        text.replace(at, row.from.size(), row.to);
        try {
            (void)ds::agentDefinitionFromPlist(PropertyListReader::parse(text));
            // Not fatal, so the remaining rows still run. An exception of another type is not
            // caught below and fails the test as well.
            ADD_FAILURE() << "accepted: " << row.to;
        } catch (const AgentDefinitionError& error) {
            EXPECT_EQ(error.errorCase(), row.errorCase) << row.to << " -> " << error.what();
        }
    }
}

}  // namespace
