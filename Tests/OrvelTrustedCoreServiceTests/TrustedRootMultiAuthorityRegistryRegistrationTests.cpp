// Registration: the signed registration's window and signature with a real
// Ed25519 verifier, argument checks, replay and conflicts, and the
// authority's store directories.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "AuthorityRegistryTestSupport.hpp"
#include "TestSupport/ForkedChild.hpp"

namespace orvel::authority_registry_test {
namespace registry_registration_tests {

// Uses lstat, so a symbolic link reports itself and not the directory it points to. A failed call
// is recorded without stopping the test. The result then stays zeroed, which no directory check
// passes.
struct stat statOfRegistryPath(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
}

// The rows share one registry whose clock stands still, so limits can be tested to the
// millisecond. Accepted rows must take the next revision, and refused ones must leave both the
// state and the directories as they were.
TEST(TrustedRootMultiAuthorityRegistryRegistration, ASignedRegistrationHoldsExactlyToItsWindow) {
    const RegistryTestSigner signer;
    // A second key whose signatures are well formed but do not belong to the signer the registry's
    // verifier accepts. It shows that a good signature under the wrong key is not enough.
    const RegistryTestSigner stranger(99);
    RegistryRootFixture fixture;
    RegistryTestCollaborators with;
    // Taken from the clock the registry was given, not from the system, so the offsets in the rows
    // mean the same to the test and to the registry.
    const std::int64_t now = with.clock.now();
    auto registry = fixture.open(with);
    using A = TrustedUnifiedAuthorityRegistrationAuthorization;
    struct Case {
        const char* name;
        std::function<A(const A&)> build;  // from an unsigned authorization issued at `now`
        bool accepted;
    };
    // Builds a row's authorization with a chosen window and signs it after the window is set, so a
    // refusal is about the times and not about a stale signature. For example, signedWith(now -
    // 1001, 1000) expires at now - 1, one millisecond too late to be used.
    const auto signedWith = [&](std::int64_t issuedAt, std::int64_t lifetime) {
        // The times are captured by value because this function runs after signedWith has
        // returned. The signer is captured by reference because it lives as long as the test.
        return [=, &signer](const A& a) {
            A changed = a;
            changed.issuedAtMilliseconds = issuedAt;
            changed.expiresAtMilliseconds = issuedAt + lifetime;
            return signer.sign(changed);
        };
    };
    // The limits are inclusive and come in pairs one millisecond apart. A lifetime of 86,400,000
    // passes and 86,400,001 does not; an issue time 300,000 ahead passes and 300,001 does not; an
    // expiry equal to now passes and now - 1 does not. A window of zero length is refused although
    // its expiry is not yet past.
    const std::vector<Case> cases{
        {"a lifetime of exactly 24 hours", signedWith(now - 1000, 86'400'000), true},
        {"a lifetime one millisecond longer", signedWith(now - 1000, 86'400'001), false},
        {"issued exactly 5 minutes ahead", signedWith(now + 300'000, 1000), true},
        {"issued one millisecond later", signedWith(now + 300'001, 1000), false},
        {"expiring now", signedWith(now - 1000, 1000), true},
        {"expired a millisecond ago", signedWith(now - 1001, 1000), false},
        {"issued before 1970", signedWith(-1, 1000), false},
        {"issued as it expires", signedWith(now, 0), false},
        {"unsigned", [](const A& a) { return a; }, false},
        {"signed by another key", [&](const A& a) { return stranger.sign(a); }, false},
        {"changed after signing",
         [&](const A& a) {
             // The nonce is replaced by another that is well formed, so the refusal has to come
             // from the signature, which must cover the nonce too.
             A changed = signer.sign(a);
             changed.authorizationNonce = "another nonce";
             return changed;
         },
         false},
        {"a flipped signature bit",
         [&](const A& a) {
             A changed = signer.sign(a);
             // Flips the lowest bit of the first byte and leaves the signed content alone, the
             // smallest damage a signature can take.
             changed.signature[0] ^= 1;
             return changed;
         },
         false},
    };
    // Counts accepted rows only. Three of the rows are accepted, so the receipts must carry 1, 2
    // and 3 however many refusals lie between them.
    std::int64_t revision = 0;
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh authority and operation ID for each row keeps an earlier row from answering as a
        // replay or causing a conflict.
        const std::string id = "auth-" + std::to_string(index++);
        const A authorization = c.build(registryAuthorization(registryDescriptor(id), "reg-" + id, now));
        if (c.accepted) {
            const auto receipt = registry->registerAuthority(authorization);
            EXPECT_EQ(receipt.revision, ++revision);
            EXPECT_EQ(receipt.action, RegistryAction::registered);
        } else {
            expectActivationError([&] { registry->registerAuthority(authorization); },
                                  registryError(TrustedUnifiedActivationError::Case::signatureRejected));
            EXPECT_EQ(fixture.stored().revision, revision);
            // Refused before any directory is prepared.
            EXPECT_FALSE(fs::exists(fixture / ("authorities/" + id + "-root")));
        }
    }

    // Without a verifier nothing signed is accepted.
    RegistryRootFixture unverified;
    RegistryTestCollaborators without;
    // With no verifier the registry must refuse rather than skip the check. The authorization
    // below is signed with the right key, so the absent verifier is what decides.
    without.registrationSignatureVerifier = nullptr;
    auto refusing = unverified.open(without);
    expectActivationError(
        [&] { refusing->registerAuthority(signer.sign(registryAuthorization(registryDescriptor("A"), "reg-A", now))); },
        registryError(TrustedUnifiedActivationError::Case::signatureRejected));
}

// An identifier is bounded in bytes as well as in characters: one
// user-perceived character may carry any number of combining marks. Each
// field refuses one such character of 257 bytes with its own error, and a
// hundred and twenty operation IDs of one character in 40,001 bytes each are
// refused before anything is stored: the state stays as it was (they would
// have filled it past its cap, and every later change would have failed),
// and the registry goes on registering.
TEST(TrustedRootMultiAuthorityRegistryRegistration, AnIdentifierOfFewCharactersButManyBytesIsRefusedBeforeItIsStored) {
    const std::string accent = "\xCC\x81";  // U+0301, two bytes
    // Gives a text of 1 + 2 * accents bytes that a reader sees as a single letter. 127 accents
    // make 255 bytes and 128 make 257, one size on each side of the bound.
    const auto oneCharacter = [&](std::size_t accents) {
        std::string text = "e";
        for (std::size_t i = 0; i < accents; ++i) text += accent;
        return text;
    };
    const std::string tooLong = oneCharacter(128);
    ASSERT_EQ(tooLong.size(), 257u);
    RegistryRootFixture fixture;
    auto registry = fixture.open();
    // Both the stored bytes and the names in the root are kept, because a refused registration
    // could leave the state alone and still have created directories.
    const std::string before = fixture.storedBytes();
    const auto entries = test_support::namesIn(fixture.root());

    struct Case {
        const char* field;
        TrustedUnifiedAuthorityDescriptor descriptor;
        std::string operationID;
    };
    // The expected error carries the name of the field, so a row also fails when the right refusal
    // comes from the check of another field. The identity row spells out its descriptor in field
    // order: authority, account, checkout, component, identity.
    const std::vector<Case> cases{
        {"authorityID", registryDescriptor(tooLong), "reg-1"},
        {"accountID", registryDescriptor("auth-1", tooLong), "reg-1"},
        {"checkoutID", registryDescriptor("auth-1", "acct", tooLong), "reg-1"},
        {"enrollmentAdapterCodeIdentity",
         TrustedUnifiedAuthorityDescriptor{"auth-1", "acct", "main", "auth-1-root", tooLong}, "reg-1"},
        {"operationID", registryDescriptor("auth-1"), tooLong},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        expectActivationError([&] { registry->registerAuthority(c.descriptor, c.operationID); },
                              invalidRequest(c.field));
    }
    // One letter and 20,000 accents are 40,001 bytes. A hundred and twenty such IDs come to about
    // 4.8 million bytes, which a limit on characters alone would let through.
    const std::string huge = oneCharacter(20000);
    for (int i = 0; i < 120; ++i) {
        const std::string id = "auth-" + std::to_string(i);
        // The number at the end makes each operation ID a different one, so no attempt could be
        // taken for a repeat of the one before.
        expectActivationError([&] { registry->registerAuthority(registryDescriptor(id), huge + std::to_string(i)); },
                              invalidRequest("operationID"));
    }
    EXPECT_EQ(fixture.storedBytes(), before);
    EXPECT_EQ(test_support::namesIn(fixture.root()), entries);

    // 255 bytes still fit. Revision 1 shows that none of the 125 refusals above used up a
    // revision, and auth-1 is free although it was named in several of them.
    const auto receipt = registry->registerAuthority(registryDescriptor("auth-1"), oneCharacter(127));
    EXPECT_EQ(receipt.revision, 1);
    EXPECT_EQ(fixture.stored().revision, 1);
}

// The registry is opened before the clock is moved, so the time that counts is the one at the
// registration and not the one at the opening. The same signed authorization is refused and then
// accepted as only the clock changes.
TEST(TrustedRootMultiAuthorityRegistryRegistration, TheClockIsReadOnceAtTheWindowCheck) {
    RegistryRootFixture fixture;
    RegistryTestCollaborators with;
    const RegistryTestSigner signer;
    auto registry = fixture.open(with);
    // The window runs from 5,000,000 to 5,001,000, the second being the last millisecond at which
    // it may be used.
    const auto authorization = signer.sign(registryAuthorization(registryDescriptor("A"), "reg-A", 5'000'000, 1000));
    with.clock.set(5'001'001);
    expectActivationError([&] { registry->registerAuthority(authorization); },
                          registryError(TrustedUnifiedActivationError::Case::signatureRejected));
    // Back to the exact expiry, which is still inside the window. That this takes revision 1 also
    // shows that the refusal above did not record the operation ID.
    with.clock.set(5'001'000);
    EXPECT_EQ(registry->registerAuthority(authorization).revision, 1);
}

// Tells three outcomes apart: the same request under a known operation ID returns the old receipt,
// a different request under it is a replay conflict, and a new operation ID that reuses an
// authority ID or a component is a plain conflict.
TEST(TrustedRootMultiAuthorityRegistryRegistration, ARepeatedRegistrationReplaysAndAReusedNameConflicts) {
    RegistryRootFixture fixture;
    RegistryTestCollaborators with;
    const RegistryTestSigner signer;
    auto registry = fixture.open(with);
    const std::int64_t now = with.clock.now();
    const auto first = registry->registerAuthority(signer.sign(registryAuthorization(registryDescriptor("A"), "reg-A", now)));

    // A new nonce and signature over the same descriptor and operation ID.
    const auto again =
        signer.sign(registryAuthorization(registryDescriptor("A"), "reg-A", now + 10, 3'600'000, "nonce-2"));
    // The whole receipts are compared, revision and hash included, so the repeat added nothing to
    // the chain. What identifies the request is its descriptor and operation ID; the nonce and the
    // times may differ. The issue time 10 ms ahead lies within the five minutes allowed.
    EXPECT_EQ(registry->registerAuthority(again), first);
    expectActivationError(
        [&] { registry->registerAuthority(signer.sign(registryAuthorization(registryDescriptor("B"), "reg-A", now))); },
        registryError(TrustedUnifiedActivationError::Case::replayConflict));

    const auto conflict = registryError(TrustedUnifiedActivationError::Case::conflict);
    // The operation ID is new, so the log cannot answer. The authority ID A is taken, and a
    // different checkout and component do not make it available again.
    expectActivationError(
        [&] { registerUnsigned(*registry, registryDescriptor("A", "acct", "other", "fresh-root"), "reg-A2"); },
        conflict);
    // The authority ID is new but the component belongs to A. Accepting it would give two
    // authorities one store directory.
    expectActivationError(
        [&] { registerUnsigned(*registry, registryDescriptor("B", "acct", "main", "A-root"), "reg-B"); }, conflict);
    EXPECT_EQ(fixture.stored().revision, 1);

    // Registration never activates: any number of authorities per coordinate.
    EXPECT_EQ(registerUnsigned(*registry, registryDescriptor("B"), "reg-B").revision, 2);
    // A and B now share the coordinate (acct, main), yet neither is active, since activation is
    // left to the staged switch.
    expectActivationError([&] { registry->activeAuthority("acct", "main"); },
                          registryError(TrustedUnifiedActivationError::Case::inactiveAuthority));
    const auto state = fixture.stored();
    EXPECT_TRUE(state.active.empty());
    EXPECT_TRUE(state.pendingSwitches.empty());
    // No epoch has been used up either, so the first switch of the coordinate can still start at
    // 1.
    EXPECT_TRUE(state.lastEpoch.empty());
}

// Each malformed descriptor goes through the unsigned and the signed entry, and both must report
// the same error. The signed ones carry a good signature and a current window, so nothing but the
// descriptor is at fault.
TEST(TrustedRootMultiAuthorityRegistryRegistration, MalformedArgumentsAreRefusedBeforeAnythingIsPrepared) {
    RegistryRootFixture fixture;
    RegistryTestCollaborators with;
    const RegistryTestSigner signer;
    auto registry = fixture.open(with);
    using D = TrustedUnifiedAuthorityDescriptor;
    struct Case {
        const char* name;
        std::function<void(D&)> change;
        TrustedUnifiedActivationError expected;
    };
    // The NUL row gives the length 3 explicitly, since a plain C string would end at the NUL and
    // leave the valid name "a". The rows on the component expect the general name "path component"
    // and not the name of the field.
    const std::vector<Case> cases{
        {"an empty authority", [](D& d) { d.authorityID.clear(); }, invalidRequest("authorityID")},
        {"an account with a slash", [](D& d) { d.accountID = "a/b"; }, invalidRequest("accountID")},
        {"a checkout with a NUL", [](D& d) { d.checkoutID = std::string("a\0b", 3); }, invalidRequest("checkoutID")},
        {"an identity of 257 characters", [](D& d) { d.enrollmentAdapterCodeIdentity = std::string(257, 'x'); },
         invalidRequest("enrollmentAdapterCodeIdentity")},
        {"the component \"..\"", [](D& d) { d.rootComponent = ".."; }, invalidRequest("path component")},
        {"the component \".\"", [](D& d) { d.rootComponent = "."; }, invalidRequest("path component")},
        {"a component with a space", [](D& d) { d.rootComponent = "a b"; }, invalidRequest("path component")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        D descriptor = registryDescriptor("A");
        c.change(descriptor);
        expectActivationError([&] { registerUnsigned(*registry, descriptor, "reg-A"); }, c.expected);
        expectActivationError(
            [&] { registry->registerAuthority(signer.sign(registryAuthorization(descriptor, "reg-A", with.clock.now()))); },
            c.expected);
    }
    // The two entries name this fault differently: "operationID" for the unsigned one, and
    // "registration.operationID" for the signed one below.
    expectActivationError([&] { registerUnsigned(*registry, registryDescriptor("A"), ""); },
                          invalidRequest("operationID"));
    expectActivationError(
        [&] { registry->registerAuthority(signer.sign(registryAuthorization(registryDescriptor("A"), "", with.clock.now()))); },
        invalidRequest("registration.operationID"));
    // The nonce belongs to signed registrations alone, so this fault has no unsigned counterpart.
    // The empty string is the last argument; the 1000 before it is the lifetime.
    expectActivationError(
        [&] {
            registry->registerAuthority(
                signer.sign(registryAuthorization(registryDescriptor("A"), "reg-A", with.clock.now(), 1000, "")));
        },
        invalidRequest("registration.authorizationNonce"));
    // Not even the common parent directory exists, which places the argument checks before the
    // preparation of directories.
    EXPECT_FALSE(fs::exists(fixture / "authorities"));
    EXPECT_EQ(fixture.stored().revision, 0);
}

// Signed registrations with two faults: the operation ID, the nonce, the
// descriptor, and only then the window, the signature and the verifier.
TEST(TrustedRootMultiAuthorityRegistryRegistration, SignedRegistrationChecksRunInTheirOrder) {
    using A = TrustedUnifiedAuthorityRegistrationAuthorization;
    RegistryRootFixture fixture;
    RegistryTestCollaborators without;
    // Without a verifier a signed request that reaches the signature step ends in
    // signatureRejected. Any other error in the rows therefore comes from a check that ran
    // earlier.
    without.registrationSignatureVerifier = nullptr;
    auto registry = fixture.open(without);
    const std::int64_t now = without.clock.now();
    struct Row {
        const char* name;
        std::function<void(A&)> change;  // of an unsigned, well-formed authorization issued now
        TrustedUnifiedActivationError error;
    };
    // A row with two faults expects the error of the one checked first, so swapping two checks
    // makes it fail. The last row has no fault in its fields and shows where a request ends when
    // the earlier checks pass.
    const std::vector<Row> rows{
        {"an empty operation ID and an empty nonce",
         [](A& a) {
             a.operationID.clear();
             a.authorizationNonce.clear();
         },
         invalidRequest("registration.operationID")},
        {"an empty nonce and an empty authority",
         [](A& a) {
             a.authorizationNonce.clear();
             a.descriptor.authorityID.clear();
         },
         invalidRequest("registration.authorizationNonce")},
        {"an account with a slash and the component \"..\"",
         [](A& a) {
             a.descriptor.accountID = "a/b";
             a.descriptor.rootComponent = "..";
         },
         invalidRequest("accountID")},
        {"the component \"..\", expired, without a verifier",
         [&](A& a) {
             a.descriptor.rootComponent = "..";
             // Issued two hours ago and expired one hour ago, so the window would be refused as
             // well. The component has to be reported first.
             a.issuedAtMilliseconds = now - 7'200'000;
             a.expiresAtMilliseconds = now - 3'600'000;
         },
         invalidRequest("path component")},
        {"well formed, without a verifier", [](A&) {}, registryError(TrustedUnifiedActivationError::Case::signatureRejected)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A new authorization for each row, so that the faults of one row do not carry over into
        // the next.
        A authorization = registryAuthorization(registryDescriptor("A"), "reg-A", now);
        row.change(authorization);
        expectActivationError([&] { registry->registerAuthority(authorization); }, row.error);
    }
    EXPECT_FALSE(fs::exists(fixture / "authorities"));
    EXPECT_EQ(fixture.stored().revision, 0);
}

// The three levels from the common parent down to core must be real directories owned by the
// current user, with no access for anyone else.
TEST(TrustedRootMultiAuthorityRegistryRegistration, RegistrationPreparesPrivateAuthorityDirectories) {
    RegistryRootFixture fixture;
    auto registry = fixture.open();
    registerUnsigned(*registry, registryDescriptor("A"), "reg-A");
    for (const char* relative : {"authorities", "authorities/A-root", "authorities/A-root/core"}) {
        const auto status = statOfRegistryPath(fixture / relative);
        EXPECT_TRUE(S_ISDIR(status.st_mode)) << relative;
        // The mask keeps the setuid, setgid and sticky bits along with the permissions, so the
        // mode must be 0700 exactly and not merely private.
        EXPECT_EQ(status.st_mode & 07777, 0700u) << relative;
        EXPECT_EQ(status.st_uid, activation_test::currentUser()) << relative;
    }
    EXPECT_TRUE(fs::is_empty(fixture / "authorities/A-root/core"));
}

// Plants a link at each level of the path in turn, and once a directory with too wide a mode.
// Registration must refuse all four without recording the authority and without creating anything
// behind the link.
TEST(TrustedRootMultiAuthorityRegistryRegistration, APlantedLinkInTheAuthorityPathIsRefusedAndNothingRecorded) {
    struct Case {
        const char* name;
        std::function<void(const RegistryRootFixture&)> plant;
    };
    const std::vector<Case> cases{
        {"authorities",
         [](const RegistryRootFixture& f) {
             fs::create_directory(f.tree() / "elsewhere");
             fs::create_directory_symlink(f.tree() / "elsewhere", f / "authorities");
         }},
        {"the component",
         [](const RegistryRootFixture& f) {
             fs::create_directory(f.tree() / "elsewhere");
             // The real directories above the link are set to 0700, as the umask could leave them
             // open to others. The refusal would then be about their mode and say nothing about
             // the link.
             fs::create_directory(f / "authorities");
             ::chmod((f / "authorities").c_str(), 0700);
             fs::create_directory_symlink(f.tree() / "elsewhere", f / "authorities/A-root");
         }},
        {"core",
         [](const RegistryRootFixture& f) {
             fs::create_directory(f.tree() / "elsewhere");
             fs::create_directories(f / "authorities/A-root");
             ::chmod((f / "authorities").c_str(), 0700);
             ::chmod((f / "authorities/A-root").c_str(), 0700);
             fs::create_directory_symlink(f.tree() / "elsewhere", f / "authorities/A-root/core");
         }},
        {"a component open to others",
         [](const RegistryRootFixture& f) {
             // No link here: the parent is private and the component alone is readable by others,
             // which is enough for a refusal.
             fs::create_directories(f / "authorities/A-root");
             ::chmod((f / "authorities").c_str(), 0700);
             ::chmod((f / "authorities/A-root").c_str(), 0755);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RegistryRootFixture fixture;
        auto registry = fixture.open();
        // Planted after the registry is open, so it is the registration that has to notice it and
        // not the opening.
        c.plant(fixture);
        expectActivationError([&] { registerUnsigned(*registry, registryDescriptor("A"), "reg-A"); },
                              insecureLayout("directory"));
        EXPECT_EQ(fixture.stored().revision, 0);
        // The last row creates no such directory, hence the first half of the condition. In the
        // others an entry in it would mean that a link had been followed.
        EXPECT_TRUE(!fs::exists(fixture.tree() / "elsewhere") || fs::is_empty(fixture.tree() / "elsewhere"));
    }
}

// Directories are prepared before the log is consulted, so a refusal can leave them behind. A
// later registration must be able to use them as they are.
TEST(TrustedRootMultiAuthorityRegistryRegistration, DirectoriesLeftByARefusedRegistrationAreReused) {
    RegistryRootFixture fixture;
    auto registry = fixture.open();
    registerUnsigned(*registry, registryDescriptor("A"), "reg-1");
    // Refused by the log after the directories of B were prepared.
    expectActivationError([&] { registerUnsigned(*registry, registryDescriptor("B"), "reg-1"); },
                          registryError(TrustedUnifiedActivationError::Case::replayConflict));
    // The inode numbers are kept to show later that the same directories are in use and were not
    // removed and made anew.
    const auto core = statOfRegistryPath(fixture / "authorities/B-root/core");
    const auto component = statOfRegistryPath(fixture / "authorities/B-root");
    // The directories of B are on disk but the state does not know B. The state decides what is
    // registered, and the directories alone mean nothing.
    EXPECT_EQ(fixture.stored().authorities.count("B"), 0u);

    // Revision 2 follows directly on the registration of A, so the refused attempt took none.
    EXPECT_EQ(registerUnsigned(*registry, registryDescriptor("B"), "reg-2").revision, 2);
    EXPECT_EQ(statOfRegistryPath(fixture / "authorities/B-root/core").st_ino, core.st_ino);
    EXPECT_EQ(statOfRegistryPath(fixture / "authorities/B-root").st_ino, component.st_ino);
    // A replay prepares them again, harmlessly.
    EXPECT_EQ(registerUnsigned(*registry, registryDescriptor("B"), "reg-2").revision, 2);
    EXPECT_EQ(statOfRegistryPath(fixture / "authorities/B-root/core").st_ino, core.st_ino);
}

// A child process that opens the registry root given as its first
// argument, tells the parent it is ready, and once released registers the
// authority named by its second argument under the operation ID of its
// third. Its exit code is the revision of its receipt.
const test_support::ForkedChild::RegisterRole concurrentRegistrationRole(
    "authority-registry-concurrent-registration",
    [](const test_support::ForkedChild::Channel& channel, const std::vector<std::string>& arguments) {
        // Opened before the child reports ready, so that the race after the release is between the
        // two registrations and not between the openings.
        TrustedRootMultiAuthorityRegistry registry(
            TrustedUnifiedActivationStoreConfiguration(arguments.at(0), activation_test::currentUser(), false, false));
        channel.ready();
        channel.awaitRelease();
        // An exit status holds only eight bits, which is ample for the revisions 1 and 2 expected
        // here.
        return static_cast<int>(registry.registerAuthority(registryDescriptor(arguments.at(1)), arguments.at(2)).revision);
    });

TEST(TrustedRootMultiAuthorityRegistryRegistration, TwoProcessesRegisteringOnOneRootLoseNoUpdate) {
    RegistryRootFixture fixture;
    // Creates the root and its first state before the children start, so neither of them has to
    // initialise it.
    fixture.open();
    // Opened one after the other (opening a store touches its LOCK file),
    // then released together to race for the root's lock.
    test_support::ForkedChild first("authority-registry-concurrent-registration", {fixture.root().string(), "A", "reg-A"});
    ASSERT_TRUE(first.awaitReady());
    test_support::ForkedChild second("authority-registry-concurrent-registration", {fixture.root().string(), "B", "reg-B"});
    ASSERT_TRUE(second.awaitReady());
    first.release();
    second.release();
    // Either child may win, so the revisions are compared as a set. A lost update, with both
    // building on the same state, would give 1 twice and a set of one element.
    const std::set<int> revisions{first.wait(), second.wait()};
    EXPECT_EQ(revisions, (std::set<int>{1, 2}));

    const auto state = fixture.stored();
    EXPECT_EQ(state.revision, 2);
    ASSERT_EQ(state.authorities.size(), 2u);
    // Picks the registration that came second, whichever process made it. The head of the chain
    // must be the hash of its receipt; a head that names the first would mean the second was not
    // chained on.
    const auto& later = state.operations.at("reg-A").revision == 2 ? state.operations.at("reg-A")
                                                                    : state.operations.at("reg-B");
    EXPECT_EQ(state.headHash, later.authorityReceiptHash);
    EXPECT_TRUE(fs::is_directory(fixture / "authorities/A-root/core"));
    EXPECT_TRUE(fs::is_directory(fixture / "authorities/B-root/core"));
    // A fresh opening must accept the state that the two processes wrote between them.
    EXPECT_NO_THROW(fixture.open());
}

}  // namespace registry_registration_tests
}  // namespace orvel::authority_registry_test
