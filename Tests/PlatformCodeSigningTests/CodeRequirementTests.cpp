/*
 * Checks parsing a code requirement, judging a subject against it, and the identity service that
 * answers from fixed entries. One requirement text serves both the parser tests and the service's
 * validity check.
 */
#include <gtest/gtest.h>

#include "Platform/CodeSigning/CodeRequirement.hpp"
#include "Platform/CodeSigning/FixedCodeIdentity.hpp"

namespace orvel::platform::code_signing {
namespace {

const std::string kCodeRequirementText =
    "anchor apple generic and certificate leaf[field.1.2.840.113635.100.6.1.13] exists and "
    "certificate leaf[subject.OU] = \"TEAM000001\" and identifier \"com.example.app\" and "
    "info[CFBundleVersion] = \"42\"";

TEST(CodeRequirement, EvaluatesEveryClause) {
    const auto parsed = CodeRequirement::parse(kCodeRequirementText);
    ASSERT_TRUE(parsed);
    // Satisfies the whole requirement. Each step below starts from this value again and spoils one
    // field, so a failure points at a single clause. An absent team counts as a mismatch, and
    // identifiers are compared with regard to case.
    const RequirementSubject good{true, true, "TEAM000001", "com.example.app", "42"};
    EXPECT_TRUE(parsed->isSatisfiedBy(good));
    auto subject = good;
    subject.anchored = false;
    EXPECT_FALSE(parsed->isSatisfiedBy(subject));
    subject = good;
    subject.developerIDApplication = false;
    EXPECT_FALSE(parsed->isSatisfiedBy(subject));
    subject = good;
    subject.teamIdentifier.reset();
    EXPECT_FALSE(parsed->isSatisfiedBy(subject));
    subject = good;
    subject.identifier = "com.example.App";
    EXPECT_FALSE(parsed->isSatisfiedBy(subject));
    subject = good;
    subject.bundleVersion = "43";
    EXPECT_FALSE(parsed->isSatisfiedBy(subject));
}

TEST(CodeRequirement, RefusesUnknownGrammar) {
    // Even small departures give no result: a dangling "and", an unquoted identifier, a quote
    // inside a quoted value, or two spaces between words.
    for (const std::string& bad : {std::string(), kCodeRequirementText + " or anchor apple", kCodeRequirementText + " and ",
                                   std::string("identifier com.example.app"), std::string("identifier \"a\"b\""),
                                   std::string("anchor apple generic  and identifier \"a\"")}) {
        EXPECT_FALSE(CodeRequirement::parse(bad)) << bad;
    }
}

TEST(FixedCodeIdentity, ReportsFixedIdentities) {
    FixedCodeIdentity codes;
    codes.add(FixedCodeIdentity::signedProcess(10, "TEAM000001", "com.example.app", "42"));
    codes.setSelf(10);
    const auto self = codes.codeForSelf();
    ASSERT_TRUE(self);
    EXPECT_TRUE(codes.checkValidity(*self, kCodeRequirementText));
    EXPECT_FALSE(codes.checkValidity(*self, "not a requirement"));
    EXPECT_EQ(codes.signingInformation(*self)->identifier, "com.example.app");
    EXPECT_FALSE(codes.codeForProcess(11));
    // The text that could not be parsed counts as a check too: it answered false instead of
    // throwing.
    EXPECT_EQ(codes.validityChecks(), 2);
}

}  // namespace
}  // namespace orvel::platform::code_signing
