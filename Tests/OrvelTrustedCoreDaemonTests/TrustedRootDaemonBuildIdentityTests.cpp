/*
 * Checks when the root daemon's build identity returns its build and when it refuses, using two
 * tables that share one flow. Each row prepares a running code and a receipt, writes the receipt
 * into an install root, and calls production() inside runAsRoot; outcomeOf turns the result into a
 * string to compare. The first table uses FixedCodeIdentity, whose answers a row can alter field
 * by field, and the second uses LinuxCodeIdentity over a fake process table. The recorded hash is
 * derived from the code, so the code has to be settled before the receipt is written.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "OrvelTrustedCoreDaemonTests/InstalledReceiptTestSupport.hpp"
#include "Platform/CodeSigning/FixedCodeIdentity.hpp"
#include "Platform/CodeSigning/LinuxCodeIdentity.hpp"
#include "Platform/Encoding/Hex.hpp"
#include "orvel-trusted-core/TrustedRootDaemonBuildIdentity.hpp"

namespace orvel::orvel_trusted_core::build_identity_tests {

using namespace installed_receipt_test_support;
using platform::code_signing::FixedCodeIdentity;
using platform::code_signing::LinuxCodeIdentity;
using Identity = TrustedRootDaemonBuildIdentity;

// The fake daemon's process ID. It has the same digits as the build "4242" used throughout, but
// the two are separate values.
constexpr std::int32_t kSelf = 4242;

// The code-directory hash a receipt records for `process`: the first 20
// bytes of its code hash.
std::string recordedHash(const FixedCodeIdentity::Process& process) {
    // Twenty bytes give 40 lower-case hex digits, the form the valid rows record.
    return platform::encoding::hexLower(platform::crypto::ByteView(process.code.codeHash.data(), 20));
}

// The daemon's own code as the signing layer would report it for a build.
FixedCodeIdentity::Process signedDaemon(const std::string& build) {
    // The identifier is derived from the build, so the result agrees with a receipt only if that
    // receipt names the same build.
    return FixedCodeIdentity::signedProcess(kSelf, kTeam, Identity::expectedIdentifier(build), build);
}

// Keeps the identity's own error type apart from everything else. An exception of another type
// becomes "other", which no row expects, so a leaked file or parsing error fails the row.
std::string outcomeOf(const TrustedRootDaemonMachine& machine, platform::code_signing::CodeIdentity& code) {
    try {
        return "ok:" + Identity::production(machine, code);
    } catch (const TrustedRootDaemonBuildIdentityError&) {
        return "unavailable";
    } catch (...) {
        return "other";
    }
}

// One row of ProductionTable. The rows are filled by position, so the defaulted members stay last
// and their order matters; a row names them only up to the last one it changes.
struct Case {
    std::string name;
    // The receipt of the installed build; it records `code`'s hash unless changed.
    std::function<void(ReceiptDraft&, const FixedCodeIdentity::Process& code)> receipt;
    // The running code.
    std::function<void(FixedCodeIdentity::Process&)> code;
    std::string expected;
    // The user ID that the machine reports for this row, independent of the user the test really
    // runs as.
    std::uint32_t user = 0;
    bool removeReceipt = false;
    // Changes the code identity service once it knows the running code.
    std::function<void(FixedCodeIdentity&, const FixedCodeIdentity::Process& code)> identity = {};
};

std::vector<Case> cases() {
    // These two leave their side as prepared, so a row that uses one of them isolates the change
    // on the other side.
    const auto same = [](ReceiptDraft&, const FixedCodeIdentity::Process&) {};
    const auto unchanged = [](FixedCodeIdentity::Process&) {};
    return {
        {"valid receipt and matching signature", same, unchanged, "ok:4242"},
        {"largest build", [](ReceiptDraft& d, const FixedCodeIdentity::Process&) { d.setBuild(UINT64_MAX); },
         [](FixedCodeIdentity::Process& p) {
             // Replaces the whole process, since the identifier and the version must both follow
             // the receipt's new build. The largest 64-bit value has to come back with all 20
             // digits intact.
             p = signedDaemon(std::to_string(UINT64_MAX));
         },
         "ok:18446744073709551615"},
        {"not run as root", same, unchanged, "unavailable", 501},
        {"no receipt", same, unchanged, "unavailable", 0, true},
        {"receipt of another build than the signed one",
         [](ReceiptDraft& d, const FixedCodeIdentity::Process&) { d.setBuild(4243); }, unchanged, "unavailable"},
        {"receipt hash in upper case",
         [](ReceiptDraft& d, const FixedCodeIdentity::Process& p) {
             // The bytes are the same and only the letter case differs, so the recorded text must
             // match exactly and is not decoded leniently.
             std::string upper = recordedHash(p);
             for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             d.artifact()["helperCodeDirectoryHash"] = upper;
         },
         unchanged, "unavailable"},
        {"receipt hash of other code",
         [](ReceiptDraft& d, const FixedCodeIdentity::Process&) {
             // Has the right length and alphabet, so only the comparison with the running code can
             // refuse it.
             d.artifact()["helperCodeDirectoryHash"] = repeated('0', 40);
         },
         unchanged, "unavailable"},
        {"receipt hash of the whole code hash",
         [](ReceiptDraft& d, const FixedCodeIdentity::Process& p) {
             // The full hash begins with the 40 correct digits; a match on the prefix alone is not
             // enough.
             d.artifact()["helperCodeDirectoryHash"] = platform::encoding::hexLower(p.code.codeHash);
         },
         unchanged, "unavailable"},
        {"code signed by another team", same,
         [](FixedCodeIdentity::Process& p) {
             // Both places are changed to the same team so that they agree with each other and the
             // refusal rests on the expected team. A later row changes the signing information
             // alone.
             p.subject.teamIdentifier = "AAAAAAAAAA";
             p.signing.teamIdentifier = "AAAAAAAAAA";
         },
         "unavailable"},
        {"code without the Developer ID marker", same,
         [](FixedCodeIdentity::Process& p) { p.subject.developerIDApplication = false; }, "unavailable"},
        {"code without a trusted anchor", same, [](FixedCodeIdentity::Process& p) { p.subject.anchored = false; },
         "unavailable"},
        {"signing information of another team", same,
         [](FixedCodeIdentity::Process& p) { p.signing.teamIdentifier = "AAAAAAAAAA"; }, "unavailable"},
        {"signing information without a team", same,
         [](FixedCodeIdentity::Process& p) { p.signing.teamIdentifier.reset(); }, "unavailable"},
        {"signing identifier with a trailing line feed", same,
         [](FixedCodeIdentity::Process& p) { p.signing.identifier = *p.signing.identifier + "\n"; }, "unavailable"},
        {"signing identifier in upper case", same,
         [](FixedCodeIdentity::Process& p) {
             // Changes the identifier in place; it is dereferenced directly because signedDaemon
             // has filled it.
             for (char& c : *p.signing.identifier) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         },
         "unavailable"},
        {"signing information without a code-directory hash", same,
         [](FixedCodeIdentity::Process& p) { p.signing.uniqueCodeHash.reset(); }, "unavailable"},
        {"signing information with an empty code-directory hash", same,
         [](FixedCodeIdentity::Process& p) { p.signing.uniqueCodeHash = platform::crypto::Bytes{}; }, "unavailable"},
        {"no code for this process", same, [](FixedCodeIdentity::Process& p) { p.code.processIdentifier = kSelf + 1; },
         "unavailable"},
        {"code no longer satisfies the requirement once its signing information is read", same, unchanged,
         "unavailable", 0, false,
         [](FixedCodeIdentity& identity, const FixedCodeIdentity::Process& p) {
             // After one read of the signing information the process turns into one without the
             // marker. The first validity check has passed by then, so the row is refused only if
             // the requirement is checked again after the read.
             FixedCodeIdentity::Process changed = p;
             changed.subject.developerIDApplication = false;
             identity.replaceAfterReads(kSelf, 1, changed);
         }},
    };
}

TEST(TrustedRootDaemonBuildIdentity, ProductionTable) {
    for (const Case& c : cases()) {
        const AsRootRun run = runAsRoot([&] {
            FixedCodeIdentity::Process code = signedDaemon("4242");
            ReceiptDraft draft = ReceiptDraft::valid();
            // The order matters: the code is altered first, its hash is then recorded, and the
            // row's receipt change comes last so that it can overwrite that hash. For the largest
            // build, the hash therefore belongs to the replaced process and the row succeeds.
            c.code(code);
            // The installer records the hash of the code it installed.
            draft.artifact()["helperCodeDirectoryHash"] = recordedHash(code);
            c.receipt(draft, code);
            ProductionInstallRoot layout(draft.text());
            // The layout has already written the receipt, so the directories around it remain and
            // only the receipt itself is missing.
            if (c.removeReceipt) fs::remove(layout.receipt());
            FixedCodeIdentity identity;
            identity.add(code);
            identity.setSelf(kSelf);
            // Runs after the process is registered and set as self, because the change refers to
            // that entry.
            if (c.identity) c.identity(identity, code);
            return outcomeOf({layout.systemRoot(), [&] { return c.user; }}, identity);
        });
        // The skip returns from the whole test, so no further rows run once root is unavailable.
        if (!run.answer) GTEST_SKIP() << run.unavailableReason;
        EXPECT_EQ(*run.answer, c.expected) << c.name;
    }
}

// Needs no real root, since the user ID is supplied by the lambda. The system root does not exist,
// and the zero count of validity checks shows that the refusal came before the signature was
// consulted.
TEST(TrustedRootDaemonBuildIdentity, NotRootFailsBeforeTheCodeIsAsked) {
    FixedCodeIdentity identity;
    identity.add(signedDaemon("4242"));
    identity.setSelf(kSelf);
    EXPECT_EQ(outcomeOf({"/nonexistent-system-root", [] { return 501u; }}, identity), "unavailable");
    EXPECT_EQ(identity.validityChecks(), 0);
}

TEST(TrustedRootDaemonBuildIdentity, DerivesTheIdentifierAndRequirementFromTheBuild) {
    EXPECT_EQ(Identity::expectedIdentifier("4242"), helperIdentityFor("4242"));
    EXPECT_EQ(Identity::expectedIdentifier("4242").size(), 99u);
    // Compared as a whole text, so a dropped or reordered clause fails here. The identifier
    // appears between the quotes exactly as given.
    EXPECT_EQ(Identity::requirement("x.y"),
              "anchor apple generic and certificate leaf[field.1.2.840.113635.100.6.1.13] exists and certificate "
              "leaf[subject.OU] = \"" + kTeam + "\" and identifier \"x.y\"");
    EXPECT_EQ(TrustedRootDaemonBuildIdentityError::unavailable(), TrustedRootDaemonBuildIdentityError::unavailable());
    // Two equal errors collapse into one element only if the hash agrees with equality, which an
    // unordered container relies on.
    const std::unordered_set<TrustedRootDaemonBuildIdentityError> errors{TrustedRootDaemonBuildIdentityError::unavailable(),
                                                                         TrustedRootDaemonBuildIdentityError::unavailable()};
    EXPECT_EQ(errors.size(), 1u);
}

// The daemon's executable as the platform's code identity sees it: a fake
// process table whose entry's executable and identity manifest the test
// writes; the code-directory hash a receipt must record is the first 20
// bytes of the executable's SHA-256.
struct FakeDaemonProcess {
    fs::path procRoot;
    fs::path executable;
    std::string executableHash;

    // Builds two sides below the folder: proc/4242 with a stat file and an exe link, and bin with
    // the executable and its manifest. The manifest identifier is the only part a row varies;
    // team, version and hash are always the matching ones.
    FakeDaemonProcess(const fs::path& folder, const std::string& manifestIdentifier) {
        procRoot = folder / "proc";
        executable = folder / "bin" / "orvel-trusted-core";
        fs::create_directories(procRoot / std::to_string(kSelf));
        fs::create_directories(executable.parent_path());
        // The literal is split because a hex escape takes every hex digit that follows: joined,
        // the E of ELF would be read as part of the escape. The helper serves here as a plain file
        // writer with a mode.
        writeReceipt(executable, "\x7f" "ELF daemon image", 0755);
        executableHash = platform::crypto::Sha256::hex(std::string_view("\x7f" "ELF daemon image"));
        std::string stat = std::to_string(kSelf) + " (orvel-trusted-co) S";
        // The process ID, name and state are fields 1 to 3, so the loop appends the 19 fields from
        // 4 to 22. Field 22 is the process start time on Linux and gets 777; the others are filled
        // with 1.
        for (int field = 4; field <= 22; ++field) stat += " " + std::to_string(field == 22 ? 777 : 1);
        writeReceipt(procRoot / std::to_string(kSelf) / "stat", stat + "\n", 0644);
        // Stands in for the link by which Linux names a process's executable, leading from the
        // process ID to the file and its manifest.
        fs::create_symlink(executable, procRoot / std::to_string(kSelf) / "exe");
        const Json manifest{{"identifier", manifestIdentifier},
                            {"teamIdentifier", kTeam},
                            {"bundleVersion", "4242"},
                            {"codeHash", executableHash}};
        // The manifest's name is the executable's full path with a suffix appended, which places
        // it in the same directory.
        writeReceipt(executable.string() + ".identity.json", manifest.dump(), 0644);
    }

    LinuxCodeIdentity identity() const {
        LinuxCodeIdentity::Options options;
        options.procRoot = procRoot;
        // The manifest must belong to the user who wrote it, so the effective user is asked for
        // when the identity is made, inside the same run that created the files.
        options.requiredManifestOwner = ::geteuid();
        options.selfProcessIdentifier = kSelf;
        return LinuxCodeIdentity(options);
    }
};

TEST(TrustedRootDaemonBuildIdentity, PlatformCodeIdentityTable) {
    struct Row {
        std::string name;
        std::string manifestIdentifier;
        bool recordFirst20Bytes;
        std::string expected;
    };
    const std::string identifier = Identity::expectedIdentifier("4242");
    const std::vector<Row> rows{
        {"manifest of the build, hash of the executable", identifier, true, "ok:4242"},
        {"manifest identifier with a trailing line feed", identifier + "\n", true, "unavailable"},
        {"manifest of another build", Identity::expectedIdentifier("4243"), true, "unavailable"},
        {"receipt records the executable's last 20 bytes", identifier, false, "unavailable"},
    };
    for (const Row& row : rows) {
        const AsRootRun run = runAsRoot([&] {
            test_support::TempTree folder;
            const FakeDaemonProcess process(folder.root(), row.manifestIdentifier);
            ReceiptDraft draft = ReceiptDraft::valid();
            // The SHA-256 has 64 hex digits. Starting at 0, 40 digits are the first 20 bytes;
            // starting at 24, they are the last 20, since 64 - 24 = 40. Both have a valid length,
            // so only the choice of bytes separates the rows.
            draft.artifact()["helperCodeDirectoryHash"] =
                row.recordFirst20Bytes ? process.executableHash.substr(0, 40) : process.executableHash.substr(24, 40);
            ProductionInstallRoot layout(draft.text());
            LinuxCodeIdentity identity = process.identity();
            // No user function is supplied here, unlike in the other table, and the first row must
            // still succeed under runAsRoot.
            return outcomeOf({layout.systemRoot(), {}}, identity);
        });
        if (!run.answer) GTEST_SKIP() << run.unavailableReason;
        EXPECT_EQ(*run.answer, row.expected) << row.name;
    }
}

}  // namespace orvel::orvel_trusted_core::build_identity_tests
