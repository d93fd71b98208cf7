/*
 * Feeds receipt texts to the installed receipt validator and checks which ones it accepts and what
 * it projects from them. Each table row starts from a valid draft and departs from it, mostly in a
 * single point, so that a refusal can be put down to that point. Changes to the draft come first;
 * writing it out derives the build identity and the evidence digest anew unless the row overrides
 * them, and the row may then alter the finished text. Separate tests cover the projected values,
 * the hook and input that is no receipt at all.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "OrvelTrustedCoreDaemonTests/InstalledReceiptTestSupport.hpp"
#include "orvel-trusted-core/TrustedRootDaemonInstalledReceiptValidator.hpp"

namespace orvel::orvel_trusted_core::installed_receipt_validator_tests {

using namespace installed_receipt_test_support;
using Validator = TrustedRootDaemonInstalledReceiptValidator;

// Only the receipt error counts as a refusal. Another exception passes through and fails the test,
// so a crash in parsing cannot be mistaken for a proper "no".
std::optional<TrustedRootDaemonInstalledReceiptProjection> validated(const std::string& text) {
    try {
        return Validator::validate(platform::crypto::bytesOf(text), kTeam, kBundle, kDestination, kPrefix);
    } catch (const TrustedRootDaemonBuildReceiptError&) {
        return std::nullopt;
    }
}

// Replaces the first occurrence only. A pattern that is not there throws, so a row whose text has
// drifted from the draft stops with the reason instead of testing an unaltered receipt.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    if (at == std::string::npos) throw std::logic_error("not in the receipt: " + from);
    return text.replace(at, from.size(), to);
}

// `change` works on values, `rewrite` on the written characters. The second is needed for what a
// draft cannot express: spaces, escapes, duplicate members, 2.0 in place of 2, or a build of
// 18446744073709551616, one more than a 64-bit unsigned integer holds.
struct Case {
    std::string name;
    std::function<void(ReceiptDraft&)> change;
    bool accepted;
    // Applied to the written text, after `change`.
    std::function<std::string(const std::string&)> rewrite = {};
};

std::vector<Case> cases() {
    std::vector<Case> all{
        {"valid, no release transition", [](ReceiptDraft&) {}, true},
        {"largest build", [](ReceiptDraft& d) { d.setBuild(UINT64_MAX); }, true},
        {"build 1", [](ReceiptDraft& d) { d.setBuild(1); }, true},
        {"every release field, consistent", [](ReceiptDraft& d) { d.addTransition(); }, true},
        {"added member at the top", [](ReceiptDraft& d) { d.receipt["extra"] = 1; }, false},
        {"added member in the evidence", [](ReceiptDraft& d) { d.evidence()["extra"] = 1; }, false},
        {"added member in the artifact", [](ReceiptDraft& d) { d.artifact()["extra"] = "x"; }, false},
        {"added member in the build identity",
         [](ReceiptDraft& d) {
             // The build identity comes into being only when the draft is written. It is therefore
             // taken from a written text, altered and put back as an override, which also keeps
             // the evidence and its digest as they were.
             Json identity = Json::parse(d.text()).at("artifactBuildIdentity");
             identity["extra"] = "x";
             d.buildIdentityOverride = identity;
         },
         false},
        {"pretty-printed", [](ReceiptDraft&) {}, false,
         [](const std::string& t) { return Json::parse(t).dump(2); }},
        {"trailing line feed", [](ReceiptDraft&) {}, false, [](const std::string& t) { return t + "\n"; }},
        {"leading space", [](ReceiptDraft&) {}, false, [](const std::string& t) { return " " + t; }},
        {"escaped slash", [](ReceiptDraft&) {}, false,
         [](const std::string& t) { return replaced(t, "/Applications/", "\\/Applications/"); }},
        {"releaseTransitionID null", [](ReceiptDraft& d) { d.evidence()["releaseTransitionID"] = nullptr; }, false},
        {"evidence digest over another member order",
         [](ReceiptDraft& d) {
             // The digest is correctly computed and covers the same members with the same values,
             // but in reverse order. It depends on the bytes, so only the one fixed order gives
             // the digest the validator accepts.
             std::vector<std::string> reversed(kEvidenceOrder.rbegin(), kEvidenceOrder.rend());
             d.digestOverride =
                 platform::crypto::Sha256::hex(ReceiptDraft::write(ReceiptDraft::ordered(d.evidence(), reversed)));
         },
         false},
        {"evidence digest upper case",
         [](ReceiptDraft& d) {
             // The right digest in another spelling: the value is the same, yet upper-case digits
             // are refused.
             std::string digest = platform::crypto::Sha256::hex(d.evidenceText());
             for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             d.digestOverride = digest;
         },
         false},
        {"integer written as 2.0", [](ReceiptDraft&) {}, false,
         [](const std::string& t) { return replaced(t, "\"version\":2}", "\"version\":2.0}"); }},
        {"integer written with an exponent", [](ReceiptDraft&) {}, false,
         [](const std::string& t) { return replaced(t, "\"version\":2}", "\"version\":2e0}"); }},
        {"members in another order", [](ReceiptDraft&) {}, false,
         [](const std::string& t) {
             // Members and values stay as they are and only their order in the text is reversed.
             // The validator accepts one written form of a receipt, not just any JSON with the
             // same meaning.
             std::vector<std::string> reversed(kReceiptOrder.rbegin(), kReceiptOrder.rend());
             return ReceiptDraft::write(ReceiptDraft::ordered(Json::parse(t), reversed));
         }},
        {"duplicate member", [](ReceiptDraft&) {}, false,
         [](const std::string& t) {
             // Puts a second "kind" in front of the first one found. Many JSON parsers silently
             // keep one of two equal names, so a duplicate is easily lost before anything looks at
             // it.
             return replaced(t, "\"kind\":", "\"kind\":\"trusted-installed-artifact-v2\",\"kind\":");
         }},
        {"letter written as an escape", [](ReceiptDraft&) {}, false,
         [](const std::string& t) { return replaced(t, "Quillbank.app", "Quillb\\u0061nk.app"); }},
        {"helper identity in upper case",
         [](ReceiptDraft& d) {
             std::string upper = helperIdentityFor("4242");
             for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             d.artifact()["helperCodeIdentity"] = upper;
         },
         false},
        {"build 0", [](ReceiptDraft& d) { d.setBuild(0); }, false},
        {"build above the unsigned range", [](ReceiptDraft& d) { d.setBuild(UINT64_MAX); }, false,
         [](const std::string& t) { return replaced(t, "\"build\":18446744073709551615", "\"build\":18446744073709551616"); }},
        {"negative build", [](ReceiptDraft& d) { d.artifact()["build"] = -4242; }, false},
        {"marketing version empty", [](ReceiptDraft& d) { d.artifact()["marketingVersion"] = ""; }, false},
        {"no Developer ID marker", [](ReceiptDraft& d) { d.artifact()["developerIDApplicationMarker"] = false; }, false},
        {"marker written as a number", [](ReceiptDraft& d) { d.artifact()["developerIDApplicationMarker"] = 1; }, false},
        {"operation identifier upper case",
         [](ReceiptDraft& d) { d.evidence()["operationID"] = "1B4E28BA-2FA1-4D2E-883F-0016D3CCA427"; }, false},
        {"operation identifier with a trailing line feed",
         [](ReceiptDraft& d) { d.evidence()["operationID"] = "1b4e28ba-2fa1-4d2e-883f-0016d3cca427\n"; }, false},
        {"fsKit identity other suffix",
         [](ReceiptDraft& d) { d.artifact()["fsKitCodeIdentity"] = kBundle + ".TrustedFSKit2"; }, false},
        {"fsKit identity other case",
         [](ReceiptDraft& d) { d.artifact()["fsKitCodeIdentity"] = kBundle + ".trustedfskit"; }, false},
        {"signing identifier not the bundle",
         [](ReceiptDraft& d) { d.artifact()["signingIdentifier"] = kBundle + ".app"; }, false},
        {"bundle identifier other", [](ReceiptDraft& d) {
             // Both identifiers change together, so they still agree with each other. What is left
             // to refuse is that they differ from the bundle the caller expects.
             d.artifact()["bundleIdentifier"] = "com.vorne.orvel2";
             d.artifact()["signingIdentifier"] = "com.vorne.orvel2";
         }, false},
        {"bundle and signing identifiers with a trailing line feed",
         [](ReceiptDraft& d) {
             // In several regular expression dialects "$" also matches before a final line feed,
             // and a check built on that would let such a value through. The other rows with a
             // trailing line feed guard their members in the same way.
             d.artifact()["bundleIdentifier"] = kBundle + "\n";
             d.artifact()["signingIdentifier"] = kBundle + "\n";
         },
         false},
        {"fsKit identity with a trailing line feed",
         [](ReceiptDraft& d) { d.artifact()["fsKitCodeIdentity"] = kBundle + ".TrustedFSKit\n"; }, false},
        {"release transition identifier with a trailing line feed",
         [](ReceiptDraft& d) {
             // The transition identifier is the operation identifier plus a line feed, on top of
             // an otherwise consistent transition, so no other release field can be the cause of
             // the refusal.
             d.addTransition();
             d.evidence()["releaseTransitionID"] = d.evidence()["operationID"].get<std::string>() + "\n";
         },
         false},
        {"team other", [](ReceiptDraft& d) { d.artifact()["teamIdentifier"] = "AAAAAAAAAA"; }, false},
        {"team with a trailing line feed", [](ReceiptDraft& d) { d.artifact()["teamIdentifier"] = kTeam + "\n"; },
         false},
        {"destination other", [](ReceiptDraft& d) { d.evidence()["destinationPath"] = "/Applications/Other.app"; },
         false},
        {"destination with a trailing line feed",
         [](ReceiptDraft& d) { d.evidence()["destinationPath"] = kDestination + "\n"; }, false},
        {"helper identity of another build",
         [](ReceiptDraft& d) { d.artifact()["helperCodeIdentity"] = helperIdentityFor("4243"); }, false},
        {"helper identity with a trailing line feed",
         [](ReceiptDraft& d) { d.artifact()["helperCodeIdentity"] = helperIdentityFor("4242") + "\n"; }, false},
        {"helper identity of the build with a leading zero",
         [](ReceiptDraft& d) { d.artifact()["helperCodeIdentity"] = helperIdentityFor("04242"); }, false},
        {"receipt version 3", [](ReceiptDraft& d) { d.receipt["version"] = 3; }, false},
        {"evidence version 1", [](ReceiptDraft& d) { d.evidence()["version"] = 1; }, false},
        {"identity format version 1", [](ReceiptDraft& d) { d.artifact()["identityFormatVersion"] = 1; }, false},
        {"other kind", [](ReceiptDraft& d) { d.receipt["kind"] = "trusted-installed-artifact-v1"; }, false},
        {"installed before 1970", [](ReceiptDraft& d) { d.evidence()["installedAtMilliseconds"] = -1; }, false},
        {"installed at 0", [](ReceiptDraft& d) { d.evidence()["installedAtMilliseconds"] = 0; }, true},
        {"receipt runtime activated", [](ReceiptDraft& d) { d.receipt["runtimeActivated"] = true; }, false},
        {"evidence runtime activated", [](ReceiptDraft& d) { d.evidence()["runtimeActivated"] = true; }, false},
        {"build identity of another build",
         [](ReceiptDraft& d) {
             // "04242" is the same number as 4242 but another text, and the build identity has to
             // match the artifact's build as text.
             Json identity = Json::parse(d.text()).at("artifactBuildIdentity");
             identity["appBuild"] = "04242";
             d.buildIdentityOverride = identity;
         },
         false},
        {"build identity of another helper digest",
         [](ReceiptDraft& d) {
             Json identity = Json::parse(d.text()).at("artifactBuildIdentity");
             // A digest of the right form that is not the artifact's: the build identity has to
             // agree with the artifact, not merely be well formed.
             identity["helperCodeDigest"] = repeated('0', 64);
             d.buildIdentityOverride = identity;
         },
         false},
        {"missing evidence digest", [](ReceiptDraft&) {}, false,
         [](const std::string& t) {
             // Written again in kReceiptOrder after the member is removed, so the text differs
             // from a valid one by the missing digest and not by its order.
             Json j = Json::parse(t);
             j.erase("evidenceDigest");
             return ReceiptDraft::write(ReceiptDraft::ordered(j, kReceiptOrder));
         }},
        {"only releaseTransitionID",
         [](ReceiptDraft& d) { d.evidence()["releaseTransitionID"] = d.evidence()["operationID"]; }, false},
        {"every release field but the admission time",
         [](ReceiptDraft& d) {
             // The release fields belong together: the rows accept none of them or all of them,
             // and refuse one alone as well as all but one.
             d.addTransition();
             d.evidence().erase("releaseAdmittedAtMilliseconds");
         },
         false},
        {"envelope digest not the authorization digest",
         [](ReceiptDraft& d) {
             // A well-formed digest, refused because it must equal releaseAuthorizationDigest.
             d.addTransition();
             d.evidence()["releaseSignedEnvelopeDigest"] = repeated('6', 64);
         },
         false},
        {"admitted when installed",
         [](ReceiptDraft& d) {
             // Admission may fall in the same millisecond as the installation. The next row moves
             // it one millisecond later and is refused, so the rule is admitted <= installed.
             d.addTransition();
             d.evidence()["releaseAdmittedAtMilliseconds"] = d.evidence()["installedAtMilliseconds"];
         },
         true},
        {"admitted after installation",
         [](ReceiptDraft& d) {
             d.addTransition();
             d.evidence()["releaseAdmittedAtMilliseconds"] =
                 d.evidence()["installedAtMilliseconds"].get<std::int64_t>() + 1;
         },
         false},
        {"admitted before 1970",
         [](ReceiptDraft& d) {
             // -1 lies before the installation and so keeps the order of the two times; it is
             // refused for being negative.
             d.addTransition();
             d.evidence()["releaseAdmittedAtMilliseconds"] = -1;
         },
         false},
        {"target not the artifact",
         [](ReceiptDraft& d) {
             // One differing field is enough: the release target has to be the installed artifact
             // in full, not just the same build.
             d.addTransition();
             d.evidence()["releaseTargetArtifactIdentity"]["treeDigest"] = repeated('8', 64);
         },
         false},
        {"current the same as the target",
         [](ReceiptDraft& d) {
             // A transition must lead from one artifact to another, so a current artifact equal to
             // the target is refused.
             d.addTransition();
             d.evidence()["releaseCurrentArtifactIdentity"] = d.artifact();
         },
         false},
        {"current differs in one field only",
         [](ReceiptDraft& d) {
             // The other side of the rule above: current and target count as different as soon as
             // one field differs, even with the same build and the same digests.
             d.addTransition();
             Json current = d.artifact();
             current["marketingVersion"] = "1.3.9";
             d.evidence()["releaseCurrentArtifactIdentity"] = current;
         },
         true},
        {"current artifact invalid",
         [](ReceiptDraft& d) {
             // The current artifact is held to the rules of an artifact itself; format version 1
             // is refused here as it is in the installed one.
             d.addTransition();
             d.evidence()["releaseCurrentArtifactIdentity"]["identityFormatVersion"] = 1;
         },
         false},
        {"transition not the operation",
         [](ReceiptDraft& d) {
             // The form of the identifier is right. It is refused because a transition has to
             // carry the identifier of the operation that performed it.
             d.addTransition();
             d.evidence()["releaseTransitionID"] = "2b4e28ba-2fa1-4d2e-883f-0016d3cca427";
         },
         false},
        {"transition digest short",
         [](ReceiptDraft& d) {
             // 63 digits, one short of the required 64.
             d.addTransition();
             d.evidence()["releaseTransitionReceiptDigest"] = repeated('5', 63);
         },
         false},
        // Equality of Unicode text: the Kelvin sign is canonically the letter K.
        {"team spelled with a canonically equivalent character",
         [](ReceiptDraft& d) {
             // The Kelvin sign, U+212A, takes three bytes in UTF-8 and normalizes to the plain
             // letter K. A comparison byte by byte would refuse this team, but the row expects it
             // to be accepted, so the comparison must go by canonical equivalence. A team without
             // a K throws, since there would be nothing to replace.
             std::string team = kTeam;
             const auto k = team.find('K');
             if (k == std::string::npos) throw std::logic_error("team without K");
             d.artifact()["teamIdentifier"] = team.replace(k, 1, "\xE2\x84\xAA");
         },
         kTeam.find('K') != std::string::npos},
    };
    // Every hexadecimal member of the artifact: upper case, one short, one
    // long, a foreign character, a trailing line feed.
    const std::vector<std::pair<std::string, std::size_t>> hexMembers{
        {"codeDirectoryHash", 40},       {"appCodeDigest", 64},      {"helperCodeDirectoryHash", 40},
        {"helperCodeDigest", 64},        {"fsKitCodeDigest", 64},    {"verifierCodeDigest", 64},
        {"treeDigest", 64},              {"installerCodeDirectoryHash", 40}, {"publicationContextDigest", 64}};
    // Each of the nine members gets five refused forms and one accepted one, 54 rows in all.
    for (const auto& [member, length] : hexMembers) {
        // "non-hex" keeps the full length, for example 39 times "a" and a "g" for a member of 40,
        // so the character is the only thing wrong. "trailing line feed" has all the right digits
        // and one character too many.
        const std::vector<std::pair<std::string, std::string>> forms{{"upper case", repeated('A', length)},
                                                                     {"one short", repeated('a', length - 1)},
                                                                     {"one long", repeated('a', length + 1)},
                                                                     {"non-hex", repeated('a', length - 1) + "g"},
                                                                     {"trailing line feed", repeated('a', length) + "\n"}};
        for (const auto& [form, value] : forms) {
            // `member` and `value` are captured by copy, because the rows run after these loops
            // have ended.
            all.push_back({member + " " + form, [member, value](ReceiptDraft& d) { d.artifact()[member] = value; },
                           false});
        }
        // Accepted, because for these members the validator knows a form but no expected value.
        // The draft derives the build identity and the evidence digest from the new value, so the
        // receipt stays consistent within itself.
        all.push_back({member + " of another valid value",
                       [member, length](ReceiptDraft& d) { d.artifact()[member] = repeated('0', length); }, true});
    }
    for (const std::string& member : std::vector<std::string>{"releaseAuthorizationDigest", "releaseTransitionReceiptDigest"}) {
        all.push_back({member + " upper case",
                       [member](ReceiptDraft& d) {
                           d.addTransition();
                           d.evidence()[member] = repeated('A', 64);
                           // The envelope digest follows the authorization digest, since the two
                           // must be equal. Otherwise the row would be refused for the mismatch
                           // and would say nothing about upper case.
                           if (member == "releaseAuthorizationDigest") d.evidence()["releaseSignedEnvelopeDigest"] = repeated('A', 64);
                       },
                       false});
    }
    return all;
}

TEST(TrustedRootDaemonInstalledReceiptValidator, RefusesEveryMalformedOrMismatchingReceipt) {
    for (const Case& c : cases()) {
        // A fresh draft for each row, so that no change or override carries over to the next.
        ReceiptDraft draft = ReceiptDraft::valid();
        c.change(draft);
        // The text is written after `change` and before `rewrite`: digests follow a changed value,
        // but not a rewritten text.
        std::string text = draft.text();
        if (c.rewrite) text = c.rewrite(text);
        const auto projection = validated(text);
        EXPECT_EQ(projection.has_value(), c.accepted) << c.name << "\n" << text;
    }
}

// The projection gives the build as decimal text. The range goes up to UINT64_MAX, where a signed
// 64-bit integer would overflow and a double would round.
TEST(TrustedRootDaemonInstalledReceiptValidator, ProjectsTheArtifactsBuildAndHelperRecord) {
    for (const std::uint64_t build : {std::uint64_t{1}, std::uint64_t{4242}, UINT64_MAX}) {
        ReceiptDraft draft = ReceiptDraft::valid(build);
        const auto projection = validated(draft.text());
        ASSERT_TRUE(projection) << build;
        EXPECT_EQ(projection->build, std::to_string(build));
        EXPECT_EQ(projection->helperIdentifier, helperIdentityFor(std::to_string(build)));
        EXPECT_EQ(projection->helperCodeDirectoryHash, "0123456789abcdef0123456789abcdef01234567");
    }
    // The loop computes its expectation with std::to_string; the literal pins all twenty digits
    // independently of it.
    EXPECT_EQ(validated(ReceiptDraft::valid(UINT64_MAX).text())->build, "18446744073709551615");
}

// The hook throws a type that has nothing to do with the receipt error. If the validator wrapped
// or translated it, the handler below would not match and the test would fail.
TEST(TrustedRootDaemonInstalledReceiptValidator, HookRunsOnlyAfterEveryCheckAndItsErrorLeavesUnchanged) {
    struct HookFailure {
        int code;
    };
    int calls = 0;
    const auto hook = [&] {
        ++calls;
        throw HookFailure{7};
    };
    const std::string valid = ReceiptDraft::valid().text();
    try {
        Validator::validate(platform::crypto::bytesOf(valid), kTeam, kBundle, kDestination, kPrefix, hook);
        // Reached only if `validate` returned although the hook had thrown.
        ADD_FAILURE() << "the hook's error was swallowed";
    } catch (const HookFailure& failure) {
        // The code shows that the very object thrown by the hook arrives, with its value intact.
        EXPECT_EQ(failure.code, 7);
    }
    EXPECT_EQ(calls, 1);

    ReceiptDraft late = ReceiptDraft::valid();
    late.addTransition();
    late.evidence()["releaseSignedEnvelopeDigest"] = repeated('6', 64);  // the last check to run
    // Had the hook run before this check, its own error would come out here instead of the receipt
    // error, and the count below would be 2.
    EXPECT_THROW(Validator::validate(platform::crypto::bytesOf(late.text()), kTeam, kBundle, kDestination, kPrefix, hook),
                 TrustedRootDaemonBuildReceiptError);
    EXPECT_EQ(calls, 1);
}

TEST(TrustedRootDaemonInstalledReceiptValidator, RefusesWhatIsNoJsonObject) {
    // These range from no bytes at all to an object cut off before its closing brace. The last is
    // a valid receipt behind a UTF-8 byte order mark: its three bytes alone are enough to have it
    // refused.
    for (const std::string& text : {std::string(), std::string("null"), std::string("[]"), std::string("{}"),
                                   std::string("\"x\""), std::string("{\"version\":2"),
                                   std::string("\xEF\xBB\xBF") + ReceiptDraft::valid().text()}) {
        EXPECT_FALSE(validated(text)) << text;
    }
    EXPECT_EQ(TrustedRootDaemonBuildReceiptError::invalid(), TrustedRootDaemonBuildReceiptError::invalid());
    // One value: equal and of one hash.
    const std::unordered_set<TrustedRootDaemonBuildReceiptError> errors{TrustedRootDaemonBuildReceiptError::invalid(),
                                                                        TrustedRootDaemonBuildReceiptError::invalid()};
    // The set keeps one element only if the two errors compare equal and also hash alike; with
    // differing hashes both could stay.
    EXPECT_EQ(errors.size(), 1u);
}

}  // namespace orvel::orvel_trusted_core::installed_receipt_validator_tests
