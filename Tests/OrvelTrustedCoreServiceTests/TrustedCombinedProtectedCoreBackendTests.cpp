/*
 * Tests a backend that combines a lifecycle backend with a view composition and stays blocked,
 * refusing requests while still answering health. Construction takes a preflight receipt, the
 * receipt selects a blocker, and the blocker selects the health text, so a view has to be
 * published before a backend is built for that backend to report it. One fixture pairs a recording
 * lifecycle fake with a temporary view store, calling the backend directly or through a peer
 * handler; the other builds the production stores below a temporary system root. Thrown errors are
 * reduced to strings by outcomeOf, which lets a table row compare error type and detail at once.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "BoundedXPCTestSupport.hpp"
#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedAuthorityIdentity.hpp"
#include "OrvelTrustedCore/TrustedCoreServiceComposition.hpp"
#include "OrvelTrustedCore/TrustedProtectedLifecycle/TrustedProtectedStoreError.hpp"
#include "OrvelTrustedCoreService/TrustedCombinedProtectedCoreBackend.hpp"
#include "OrvelTrustedIPC/TrustedCanonicalXPCPayload/TrustedCanonicalXPCPayloadCodec.hpp"
#include "OrvelTrustedIPC/TrustedXPCDataPlane/TrustedXPCDataPlaneFailure.hpp"
#include "OrvelTrustedIPC/TrustedXPCProtocol/TrustedXPCError.hpp"
#include "OrvelTrustedIPCTests/TrustedIPCTestSupport.hpp"

namespace orvel::trusted_core_service::combined_protected_core_backend_tests {

namespace fs = std::filesystem;
namespace ipc = trusted_ipc;
using Backend = TrustedCombinedProtectedCoreBackend;
using Blocker = TrustedCombinedBackendActivationBlocker;
using Composition = trusted_core::TrustedCoreServiceComposition;
using Mode = trusted_core::TrustedCoreDataPlaneMode;
using Receipt = trusted_core::TrustedCorePreflightReceipt;
using Store = trusted_core::TrustedProtectedViewStore;
using platform::system::Environment;
using test_support::TempTree;

// The environment binds this checkout and publishEmptyRoot derives the root entry's logical ID
// from it, so both have to keep using the same value.
const std::string kCheckout = "checkout-1";
const std::string kModeKey(Composition::modeEnvironmentKey);
const std::string kCheckoutKey(Composition::checkoutEnvironmentKey);
const std::string kBinding(64, 'b');

// "ok", "xpc <wire code>" (and the field of an invalid request), "store
// <lifecycle store error case>", "data-plane <wire text> <message>", the
// rendered view store error, or "other".
std::string outcomeOf(const std::function<void()>& call) {
    // The handlers turn each known error type into its own prefix or rendering, so two types that
    // share a code still give different strings. A call that returns normally gives "ok", which
    // makes a missing exception show up as a plain mismatch.
    try {
        call();
        return "ok";
    } catch (const ipc::TrustedXPCError& error) {
        // An invalid request has its field appended, because the code alone would not tell which
        // argument was refused: a bad build gives "xpc invalid-request expectedBuild", while other
        // cases end after the code.
        if (error.errorCase() == ipc::TrustedXPCError::Case::invalidRequest) {
            return "xpc " + std::string(error.wireCode()) + " " + error.field();
        }
        return "xpc " + std::string(error.wireCode());
    } catch (const trusted_core::TrustedProtectedStoreError& error) {
        return std::string("store ") + trusted_core::TrustedProtectedStoreError::caseName(error.errorCase());
    } catch (const ipc::TrustedXPCDataPlaneFailure& failure) {
        // The space before the message is written even when the message is empty, so an
        // unavailable failure without a message reads "data-plane unavailable " with a trailing
        // space.
        return "data-plane " + std::string(ipc::wireText(failure.code())) + " " + failure.message();
    } catch (const trusted_core::TrustedViewStoreError& error) {
        return error.rendered();
    } catch (...) {
        // Expecting "other" proves that something was thrown, but not what: an exception of a type
        // without a handler above ends up here.
        return "other";
    }
}

// Stands in for the first-generation lifecycle backend: every call is
// recorded, none of them does anything.
class FakeLifecycleBackend final : public ipc::TrustedProtectedCoreBackend {
public:
    using ipc::TrustedProtectedCoreBackend::mount;
    // The using declaration above is needed because an override named mount would otherwise hide
    // the base class's other overloads of that name.
    ipc::TrustedXPCMountAccess mount(const ipc::TrustedXPCMountRequest&) override {
        record("mount");
        return {};
    }
    ipc::TrustedXPCMountRebindReceipt rebind(const ipc::TrustedXPCMountRebindRequest&) override {
        record("rebind");
        return {};
    }
    std::pair<std::string, std::string> acquire(const ipc::TrustedXPCAcquireRequest&) override {
        record("acquire");
        return {};
    }
    void renew(const ipc::TrustedXPCRenewRequest&) override { record("renew"); }
    void release(const ipc::TrustedXPCReleaseRequest&) override { record("release"); }
    // Role and binding become part of the recorded text, so a test can check the forwarded
    // arguments and their order as well as the fact of the call.
    void connectionInvalidated(ipc::TrustedXPCRole role, const std::string& binding) noexcept override {
        record("connectionInvalidated " + std::string(ipc::wireText(role)) + " " + binding);
    }
    // The returned text differs from the blocked texts the tests expect, so a health call passed
    // on to this fake would show in the answer as well as in the record.
    std::string health(ipc::TrustedXPCRole) noexcept override {
        record("health");
        return "lifecycle-healthy";
    }

    // Returns a copy made under the lock, so the caller can compare it while further calls are
    // being recorded.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    // Mutable because calls() is const and still has to lock.
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

class CombinedProtectedCoreBackendTest : public ::testing::Test {
protected:
    fs::path storeRoot() const { return tree / "store"; }

    Composition::StoreFactory factory() {
        // The lambda captures the fixture, so a composition may run it only while the fixture is
        // alive. Each run counts one opening, which is how a test can tell that a disabled
        // composition left the store alone.
        return [this](const std::string& checkoutID) {
            ++storesOpened;
            // Creating the directory is harmless if it already exists. The explicit chmod that
            // follows sets the mode to exactly 0700, whatever the process umask and the default
            // creation mode would have given.
            fs::create_directories(storeRoot());
            ::chmod(storeRoot().c_str(), 0700);
            Store::Configuration configuration;
            configuration.root = storeRoot();
            configuration.checkoutID = checkoutID;
            configuration.limits = trusted_core::TrustedViewStoreLimits::canonicalVector();
            // A constant clock keeps the store's notion of time independent of when the test runs.
            configuration.now = [] { return Store::canonicalVectorMilliseconds; };
            return Store(configuration);
        };
    }
    std::shared_ptr<const Composition> composition(const Environment& environment) {
        return std::make_shared<const Composition>(environment, factory());
    }
    std::shared_ptr<const Composition> required() {
        return composition(Environment{{kModeKey, "required"}, {kCheckoutKey, kCheckout}});
    }
    // Every backend built here shares the fixture's single lifecycle fake, so one look at its
    // calls covers all the backends of a test.
    std::shared_ptr<Backend> blocked(const std::shared_ptr<const Composition>& viewComposition) {
        return Backend::blockedSplitAuthority(lifecycle, viewComposition);
    }

    // Publishes a view of an empty checkout root; returns its hash.
    static std::string publishEmptyRoot(const Store& store) {
        // The input holds a single directory entry, the root itself. Each step feeds the next:
        // preparing the generation gives its ID, freezing turns that ID into a transaction, and
        // publishing takes the transaction together with the old view hash that the preparation
        // reported. The order therefore cannot be changed.
        trusted_core::TrustedGenerationInput input;
        input.sourceRef = "refs/heads/main";
        input.sourceEpoch = 1;
        input.semanticCommitID = std::string(64, 'c');
        input.entries = {trusted_core::TrustedGenerationEntryInput::directory(
            trusted_core::TrustedAuthorityIdentity::rootLogicalID(kCheckout), std::nullopt, "",
            trusted_core::TrustedNodeMetadata{2, 0755, 1000, 2000})};
        const auto generation = store.prepareGeneration(input);
        const auto prepared = store.freezeRebaseAndPrepare("publish-1", std::nullopt, std::nullopt,
                                                           generation.generationID);
        return store.publishCAS(prepared.transactionID, prepared.oldViewHash).viewHash;
    }

    // Declared first and so destroyed last among the members, which keeps the directory in place
    // until the others are gone.
    TempTree tree;
    std::shared_ptr<FakeLifecycleBackend> lifecycle = std::make_shared<FakeLifecycleBackend>();
    int storesOpened = 0;
};

TEST_F(CombinedProtectedCoreBackendTest, ThePreflightReceiptDecidesTheBlockerAndHealthNamesItForEveryRole) {
    // An empty environment selects the disabled mode. The receipt then names no checkout and no
    // view, and the store factory is not run, so the count stays at 0.
    const auto disabled = blocked(composition(Environment{}));
    EXPECT_EQ(disabled->preflightReceipt(), (Receipt{Mode::disabled, std::nullopt, 0, std::nullopt}));
    EXPECT_EQ(disabled->activationBlocker(), Blocker::dataPlaneDisabled);
    EXPECT_EQ(storesOpened, 0);

    // The next two backends share this composition, so the difference between their receipts comes
    // from the publication made between them and not from different stores.
    const auto viewComposition = required();
    const auto unprovisioned = blocked(viewComposition);
    EXPECT_EQ(unprovisioned->preflightReceipt(), (Receipt{Mode::required, kCheckout, 0, std::nullopt}));
    EXPECT_EQ(unprovisioned->activationBlocker(), Blocker::unprovisionedView);

    // Has to run after the unprovisioned backend is built and before the provisioned one. The hash
    // it returns is the one expected in the second receipt, whose other three values stay the
    // same.
    const std::string view = publishEmptyRoot(*viewComposition->store());
    const auto provisioned = blocked(viewComposition);
    EXPECT_EQ(provisioned->preflightReceipt(), (Receipt{Mode::required, kCheckout, 0, view}));
    EXPECT_EQ(provisioned->activationBlocker(), Blocker::unifiedCommitAuthorityUnavailable);
    // Taken once, at construction: the earlier backend keeps what it found.
    EXPECT_EQ(unprovisioned->activationBlocker(), Blocker::unprovisionedView);

    struct Case {
        std::shared_ptr<Backend> backend;
        std::string health;
    };
    const std::vector<Case> cases = {
        {disabled, "trusted-data-plane-disabled-activation-blocked"},
        {unprovisioned, "trusted-view-unprovisioned-activation-blocked"},
        {provisioned, "trusted-unified-commit-authority-missing-activation-blocked"},
    };
    for (const auto& c : cases) {
        for (const auto role : ipc::allTrustedXPCRoles) {
            SCOPED_TRACE(c.health + " " + std::string(ipc::wireText(role)));
            EXPECT_EQ(c.backend->health(role), c.health);
        }
    }
    // The fake records health calls too, so an empty list shows that the blocked backends answered
    // for themselves.
    EXPECT_TRUE(lifecycle->calls().empty());
}

TEST_F(CombinedProtectedCoreBackendTest, EveryCallFailsAsItsRowSaysAndOnlyInvalidationReachesTheLifecycleBackend) {
    const auto backend = blocked(required());
    // This context is checked to be valid before it is copied. Each copy below then changes one
    // field, so a refusal can be put down to that field.
    ipc::TrustedXPCPeerAuthorityContext validAuthority{std::string(64, 'a'), ipc::TrustedXPCRole::mountAdapter,
                                                       "com.vorne.orvel.file-provider@2026.1.0"};
    ASSERT_NO_THROW(validAuthority.validate());
    ipc::TrustedXPCPeerAuthorityContext badHash = validAuthority;
    badHash.recoveryIdentityHash = "not-a-hash";
    ipc::TrustedXPCPeerAuthorityContext wrongRole = validAuthority;
    wrongRole.role = ipc::TrustedXPCRole::hostControl;
    // A request without fields is enough here: with a valid authority it ends as unavailable, and
    // with a bad one the authority error comes out instead.
    const auto dataRequest = ipc::TrustedXPCDataPlaneRequest::fromStoredFields({});
    // Runs the value's own validation to obtain the expected outcome, so the rows state that the
    // backend passes that error on, without repeating its text.
    const auto checkOf = [](const auto& value) { return outcomeOf([&] { value.validate(); }); };

    struct Case {
        // A comma in the name marks a row that tests an argument check, as in "reap, limit 0". The
        // loop relies on this to apply its extra expectations, so a new row of that kind needs a
        // comma and other rows must not have one.
        std::string name;
        std::function<void()> call;
        std::string expected;
    };
    const std::string unavailable = "xpc trusted-activation-unavailable";
    const std::string dataUnavailable = "data-plane unavailable ";
    const std::vector<Case> cases = {
        {"mount", [&] { backend->mount(ipc::TrustedXPCMountRequest{}); }, unavailable},
        {"mount with authority", [&] { backend->mount(ipc::TrustedXPCMountRequest{}, validAuthority); }, unavailable},
        {"rebind", [&] { backend->rebind(ipc::TrustedXPCMountRebindRequest{}); }, unavailable},
        {"acquire", [&] { backend->acquire(ipc::TrustedXPCAcquireRequest{}); }, unavailable},
        {"renew", [&] { backend->renew(ipc::TrustedXPCRenewRequest{}); }, unavailable},
        {"release", [&] { backend->release(ipc::TrustedXPCReleaseRequest{}); }, unavailable},
        {"data plane", [&] { backend->dataPlane(dataRequest, validAuthority); }, dataUnavailable},
        {"data plane, bad recovery hash", [&] { backend->dataPlane(dataRequest, badHash); }, checkOf(badHash)},
        {"data plane, wrong role", [&] { backend->dataPlane(dataRequest, wrongRole); }, checkOf(wrongRole)},
        {"reap", [&] { backend->reapExpiredProvisionalMounts({0, 32}); }, dataUnavailable},
        {"reap, limit 0", [&] { backend->reapExpiredProvisionalMounts({0, 0}); },
         checkOf(ipc::TrustedXPCProvisionalReapRequest{0, 0})},
        {"reap, negative clock", [&] { backend->reapExpiredProvisionalMounts({-1, 1}); },
         checkOf(ipc::TrustedXPCProvisionalReapRequest{-1, 1})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcomeOf(c.call), c.expected);
        // The argument checks fail with their own errors, never as unavailable.
        if (c.name.find(',') != std::string::npos) {
            // The expected value was computed by validate(), so these two lines guard the table
            // itself. If validation stopped refusing the argument, the value would be "ok" and the
            // row would no longer test a refusal.
            EXPECT_NE(c.expected, dataUnavailable);
            EXPECT_NE(c.expected, "ok");
        }
    }
    // Checked before the invalidations below, since those are meant to be recorded and would hide
    // a call forwarded by one of the rows.
    EXPECT_TRUE(lifecycle->calls().empty());

    // The two calls differ in both role and binding, so swapped, repeated or constant arguments
    // would not match the expected list.
    backend->connectionInvalidated(ipc::TrustedXPCRole::mountAdapter, kBinding);
    backend->connectionInvalidated(ipc::TrustedXPCRole::hostControl, std::string(64, 'e'));
    EXPECT_EQ(lifecycle->calls(), (std::vector<std::string>{"connectionInvalidated mount-adapter " + kBinding,
                                                            "connectionInvalidated host-control " +
                                                                std::string(64, 'e')}));
}

TEST_F(CombinedProtectedCoreBackendTest, AFailedPreflightFailsTheConstructionAndKeepsNothing) {
    // The composition opens its store while the lock file still has its original mode. Loosening
    // the mode afterwards places the failure in the preflight made by the backend's construction.
    // The chmod result is asserted because a missing lock file would leave nothing to provoke that
    // failure.
    const auto viewComposition = required();
    ASSERT_EQ(::chmod((storeRoot() / "store.lock").c_str(), 0644), 0);
    // Declared outside the lambda so that it can be inspected after the throw; the assignment does
    // not happen and the pointer stays null.
    std::shared_ptr<Backend> backend;
    EXPECT_EQ(outcomeOf([&] { backend = blocked(viewComposition); }), "other");
    EXPECT_EQ(backend, nullptr);
    // A count of 1 is the reference held by the fixture, and on the next line the one held by the
    // local variable. A half-built backend left alive would raise them to 2.
    EXPECT_EQ(lifecycle.use_count(), 1);
    EXPECT_EQ(viewComposition.use_count(), 1);
    // Either collaborator being null makes the construction throw instead of returning a backend
    // that lacks it.
    EXPECT_EQ(outcomeOf([&] { Backend::blockedSplitAuthority(nullptr, viewComposition); }), "other");
    EXPECT_EQ(outcomeOf([&] { Backend::blockedSplitAuthority(lifecycle, nullptr); }), "other");
}

// Served through a peer handler, every control call of the blocked backend
// answers with the failure reply of TrustedXPCError unavailable, the data
// plane with its failure reply unavailable, and health with the blocker.
TEST_F(CombinedProtectedCoreBackendTest, ThroughThePeerHandlerControlCallsAndTheDataPlaneAnswerUnavailable) {
    namespace support = bounded_xpc_test_support;
    using Op = ipc::TrustedBoundedXPCOperation;
    using Codec = ipc::TrustedCanonicalXPCPayloadCodec;
    using support::hexOf;
    support::PeerHandlerRig::Options options;
    options.coreBackend = blocked(required());
    support::PeerHandlerRig rig(options);
    // Negotiation uses sequence 1, so the calls below start at 2. The session pair it returns, an
    // ID and a binding, is also copied into the data plane request later.
    rig.session = rig.negotiate(1);
    ASSERT_FALSE(rig.session.first.empty());

    // Unlike the direct calls of the previous tests, which pass default requests, these travel
    // encoded through the peer handler. They are filled in so that the reply comes from the
    // blocked backend and not from an earlier check.
    ipc::TrustedXPCMountRequest mount;
    mount.accountID = "account-1";
    mount.checkoutID = kCheckout;
    mount.mountInstanceID = "instance-1";
    mount.namespaceID = "namespace-1";
    mount.operatingSystemVersion = "15.4";
    mount.capabilityEvidenceHash = hexOf('9');
    ipc::TrustedXPCMountRebindRequest rebind;
    rebind.mountID = "mount-1";
    rebind.mountIncarnationID = hexOf('a');
    rebind.rebindCapability = hexOf('c');
    rebind.previousPeerSessionBindingHash = hexOf('f');
    ipc::TrustedXPCAcquireRequest acquire;
    acquire.mountID = "mount-1";
    acquire.expectedViewHash = hexOf('d');
    acquire.leaseMilliseconds = 30000;
    ipc::TrustedXPCRenewRequest renew;
    renew.mountID = "mount-1";
    renew.leaseID = "lease-1";
    renew.leaseMilliseconds = 30000;
    ipc::TrustedXPCReleaseRequest release;
    release.mountID = "mount-1";
    release.leaseID = "lease-1";
    struct Case {
        Op operation;
        platform::crypto::Bytes payload;
    };
    const std::vector<Case> cases = {
        {Op::mount, Codec::encode(rig.authenticated(mount, 1))},
        {Op::rebind, Codec::encode(rig.authenticated(rebind, 2))},
        {Op::acquire, Codec::encode(rig.authenticated(acquire, 3))},
        {Op::renew, Codec::encode(rig.authenticated(renew, 4))},
        {Op::release, Codec::encode(rig.authenticated(release, 5))},
    };
    // Two counters run side by side. The call sequence starts at 2 after negotiation, while the
    // number inside each request starts at 1: release has 5 inside and goes out as 6, the lookup
    // has 6 and goes out as 7, health has 7 and goes out as 8.
    std::uint64_t sequence = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(ipc::rawValue(c.operation)));
        const auto reply = rig.call(c.operation, sequence++, c.payload);
        ASSERT_TRUE(reply);
        // A refusal is still a well-formed reply: the outer status is 0 and the failure is carried
        // in the decoded control body.
        EXPECT_EQ(reply->status, 0u);
        const auto control = reply->control();
        EXPECT_FALSE(control.ok);
        EXPECT_EQ(control.code, "trusted-activation-unavailable");
        EXPECT_EQ(control.message, "trusted-activation-unavailable");
    }

    auto spec = ipc::testing::RequestSpec::forOperation(ipc::TrustedXPCDataPlaneOperation::lookup);
    spec.sessionID = rig.session.first;
    spec.binding = rig.session.second;
    spec.requestID = "request-6";
    spec.sequence = 6;
    const auto data = spec.build();
    const auto dataReply = rig.call(Op::viewLookup, sequence++, Codec::encode(data));
    ASSERT_TRUE(dataReply);
    EXPECT_EQ(dataReply->status, 0u);
    // Decoding takes the request as well as the payload, so the same object that was encoded has
    // to be kept for this step.
    const auto decoded = Codec::decodeDataPlaneReply(dataReply->payload, data);
    EXPECT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.code(), "unavailable");
    // A failure without a message of its own is answered with its wire text.
    EXPECT_EQ(decoded.message(), "unavailable");

    const auto health =
        rig.call(Op::health, sequence++, Codec::encode(rig.authenticated(ipc::TrustedXPCSessionRequest{}, 7)));
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 0u);
    // The composition requires a data plane but no view was published, which makes the
    // unprovisioned text the one to expect.
    EXPECT_EQ(health->control().status, std::optional<std::string>("trusted-view-unprovisioned-activation-blocked"));
    EXPECT_TRUE(rig.log.frames().empty());
    EXPECT_TRUE(lifecycle->calls().empty());
}

TEST(CombinedBackendActivationBlockerTest, EachBlockerHasItsTextAndNoOtherTextIsABlocker) {
    struct Case {
        Blocker blocker;
        std::string text;
    };
    const std::vector<Case> cases = {
        {Blocker::dataPlaneDisabled, "data-plane-disabled"},
        {Blocker::unprovisionedView, "unprovisioned-view"},
        {Blocker::unifiedCommitAuthorityUnavailable, "unified-commit-authority-unavailable"},
    };
    // Checks both directions, so each text has to lead back to the blocker that produced it.
    for (const auto& c : cases) {
        EXPECT_EQ(rawValue(c.blocker), c.text);
        EXPECT_EQ(combinedBackendActivationBlockerFromRawValue(c.text), std::optional(c.blocker));
    }
    // Near misses in letter case, in spelling style and by one trailing space, next to the empty
    // text, show that the match is exact.
    for (const std::string text : {"", "Data-plane-disabled", "dataPlaneDisabled", "unprovisioned-view "}) {
        EXPECT_EQ(combinedBackendActivationBlockerFromRawValue(text), std::nullopt) << text;
    }
}


// --- The production composition --------------------------------------------

const std::string kBuild = "2026.1.0";

// A system root laid out like the production one up to "Application
// Support", owned by root: the first-generation store makes its own parents
// below it, the view store its TrustedCore base.
class ProductionCombinedBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running. Without root the ownership
        // change below would fail and the production stores would refuse the tree.
        if (!test_support::runningAsRoot()) {
            GTEST_SKIP() << "the production stores require effective user 0 and a root-owned system root";
        }
        // Parents come before children because create_directory makes a single level. Mode and
        // owner are then set explicitly, so the result does not depend on the umask.
        for (const fs::path& part : {system(), system() / "Library", system() / "Library" / "Application Support"}) {
            fs::create_directory(part);
            ::chmod(part.c_str(), 0755);
            ::chown(part.c_str(), 0, 0);
        }
    }
    fs::path system() const { return tree.root() / "system"; }
    fs::path quillbank() const { return system() / "Library" / "Application Support" / "Quillbank"; }
    fs::path lifecycleRoot() const { return quillbank() / "Trusted" / "v1"; }
    fs::path viewBase() const { return quillbank() / "TrustedCore"; }

    // Supplies the environment, system root, platform version and user ID that the production path
    // would otherwise take from the real machine. The user is a function returning a chosen
    // number, so a test can present user 501 while the process itself runs as root.
    Backend::ProductionMachine machine(Environment environment, std::uint32_t user = 0) const {
        Backend::ProductionMachine value;
        value.environment = std::move(environment);
        value.systemRoot = system();
        value.hostPlatformVersion = std::make_shared<platform::system::FixedHostPlatformVersion>(
            platform::system::OperatingSystemVersion{15, 4, 0});
        value.effectiveUserID = [user] { return user; };
        return value;
    }
    std::shared_ptr<Backend> production(Environment environment, std::uint32_t user = 0,
                                        const std::string& build = kBuild) const {
        // Opens real stores below the temporary root, and the lifecycle store stays locked while
        // the returned backend lives. A test that needs a second backend has to let go of the
        // first.
        return Backend::blockedProduction(build, machine(std::move(environment), user));
    }

    TempTree tree;
};

TEST_F(ProductionCombinedBackendTest, WithoutADataPlaneModeTheBackendIsBlockedAsDisabledForEveryRole) {
    const auto backend = production(Environment{});
    EXPECT_EQ(backend->activationBlocker(), Blocker::dataPlaneDisabled);
    EXPECT_EQ(backend->preflightReceipt(), (Receipt{Mode::disabled, std::nullopt, 0, std::nullopt}));
    for (const auto role : ipc::allTrustedXPCRoles) {
        SCOPED_TRACE(std::string(ipc::wireText(role)));
        EXPECT_EQ(backend->health(role), "trusted-data-plane-disabled-activation-blocked");
    }
    // The first-generation store was opened below the system root; a
    // disabled data plane never touches the view store's base.
    EXPECT_TRUE(fs::exists(lifecycleRoot() / "HEAD"));
    EXPECT_TRUE(fs::exists(lifecycleRoot() / "store.lock"));
    EXPECT_FALSE(fs::exists(viewBase()));
    // The blocked behaviour seen with the fake holds with the real lifecycle store as well: it was
    // opened, yet mounting is refused.
    EXPECT_EQ(outcomeOf([&] { backend->mount(ipc::TrustedXPCMountRequest{}); }), "xpc trusted-activation-unavailable");
}

TEST_F(ProductionCombinedBackendTest, ARequiredDataPlaneWithoutAPublishedViewIsBlockedAsUnprovisioned) {
    const auto backend = production(Environment{{kModeKey, "required"}, {kCheckoutKey, kCheckout}});
    EXPECT_EQ(backend->activationBlocker(), Blocker::unprovisionedView);
    EXPECT_EQ(backend->preflightReceipt(), (Receipt{Mode::required, kCheckout, 0, std::nullopt}));
    for (const auto role : ipc::allTrustedXPCRoles) {
        EXPECT_EQ(backend->health(role), "trusted-view-unprovisioned-activation-blocked") << ipc::wireText(role);
    }
    EXPECT_TRUE(fs::exists(lifecycleRoot() / "HEAD"));
    // In contrast to the disabled mode, requiring the data plane opens the view store and leaves a
    // directory named after the checkout, even though nothing has been published in it.
    EXPECT_TRUE(fs::is_directory(viewBase() / kCheckout));
}

TEST_F(ProductionCombinedBackendTest, AFailingLifecycleBackendOrCompositionIsPassedOnAndNothingIsKept) {
    const Environment required{{kModeKey, "required"}, {kCheckoutKey, kCheckout}};
    {
        // The lifecycle backend comes first: a build it refuses, or a store
        // another backend holds, fails before the view store is opened.
        EXPECT_EQ(outcomeOf([&] { production(required, 0, "not a build"); }), "xpc invalid-request expectedBuild");
        // Even the common parent of both stores is absent, so the build is refused before a
        // directory is created.
        EXPECT_FALSE(fs::exists(quillbank()));
        // Kept alive so that its lock makes the next attempt fail, and released at the end of this
        // block so that the cases below can open the store. It runs disabled and creates no view
        // base itself, which is why the absence of that base also says something about the failed
        // attempt.
        const auto holder = production(Environment{});
        EXPECT_EQ(outcomeOf([&] { production(required); }), "store locked");
        EXPECT_FALSE(fs::exists(viewBase()));
    }

    struct Case {
        std::string name;
        Environment environment;
        std::uint32_t user;
        std::string outcome;
    };
    // The first three rows are configuration errors: the mode is case-sensitive, so "Required" is
    // unknown; a required mode needs a checkout; and a disabled one must not have any. The last
    // row has a valid configuration and fails on the user ID alone.
    const std::vector<Case> cases = {
        {"unknown mode", Environment{{kModeKey, "Required"}, {kCheckoutKey, kCheckout}}, 0,
         trusted_core::TrustedViewStoreError::invalidInput("trusted data plane mode").rendered()},
        {"required without a checkout", Environment{{kModeKey, "required"}}, 0,
         trusted_core::TrustedViewStoreError::invalidInput("trusted checkout binding").rendered()},
        {"checkout while disabled", Environment{{kCheckoutKey, kCheckout}}, 0,
         trusted_core::TrustedViewStoreError::invalidInput("disabled trusted checkout binding").rendered()},
        {"required outside root", required, 501,
         trusted_core::TrustedViewStoreError::of(trusted_core::TrustedViewStoreError::Case::unsupportedStore)
             .rendered()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A lifecycle store still held by the failed attempt would make the follow-up construction
        // end as "store locked" instead of "ok", and would spoil the remaining rows too.
        EXPECT_EQ(outcomeOf([&] { production(c.environment, c.user); }), c.outcome);
        // The lifecycle store opened for the failed attempt was closed with it.
        EXPECT_EQ(outcomeOf([&] { production(Environment{}); }), "ok");
    }
}

}  // namespace orvel::trusted_core_service::combined_protected_core_backend_tests
