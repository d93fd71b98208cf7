/*
 * Drives the trusted boundary against fake authorities and checks which authority calls it makes,
 * in which order, and what it refuses. Activation negotiates, binds a mount, takes a view lease
 * and only then stores the result; lookups and reads are checked against that stored binding, and
 * deactivation releases the lease before it closes the mount. A scripted fake records its calls as
 * text and can fail or call back into the boundary at any step. A second, locked fake counts
 * bindings and leases while several threads activate and deactivate at once.
 */
#include <cctype>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelSyncModel/FSKit/TrustedFSKitBoundary.hpp"
#include "OrvelSyncModel/FSKit/TrustedMacCapabilityPolicy.hpp"
#include "OrvelSyncModel/FSKit/TrustedModeError.hpp"
#include "OrvelSyncModel/TrustedAuthority/UnavailableTrustedAuthorityClient.hpp"
#include "Platform/Crypto/Sha256.hpp"

namespace orvel::sync_model {
namespace trusted_fskit_boundary_tests {

// An authority whose answers are scripted per operation and which writes
// every call, with its arguments, to `calls`. Operations the boundary must
// never use are recorded as "unexpected ..." and refused.
class ScriptedFSKitAuthority final : public TrustedAuthorityClient {
public:
    // Each entry is the operation name followed by its arguments, separated by spaces, so one
    // comparison covers the calls, their order and their arguments. Tests clear it to look at a
    // single step. There is no lock around it, so this fake belongs to single-threaded tests.
    std::vector<std::string> calls;
    // Holds the set from the latest negotiation only.
    std::set<TrustedAuthorityCapability> askedCapabilities;

    std::function<TrustedAuthorityNegotiation()> negotiation;
    std::function<TrustedMountBinding(const TrustedMountRequest&)> binding;
    std::function<TrustedViewBinding(const std::string& mountID)> lease;
    // Releasing and closing succeed silently unless a test replaces them.
    std::function<void()> release = [] {};
    std::function<void()> close = [] {};
    std::function<TrustedNodeHandle()> child;
    // Has no default, not even from SetUp. Calling an empty std::function throws
    // std::bad_function_call, so a test that gets as far as reading has to set it first.
    std::function<TrustedReadResult()> readResult;

    // Counts the entries that begin with the given text, so "releaseView" matches any lease while
    // "closeMount " plus an id matches one mount. Refused operations are logged with a leading
    // "unexpected" and are not counted under their own name.
    std::size_t count(const std::string& operation) const {
        std::size_t n = 0;
        for (const auto& call : calls) {
            if (call.rfind(operation, 0) == 0) ++n;
        }
        return n;
    }

    TrustedAuthorityNegotiation negotiate(const std::set<TrustedAuthorityCapability>& requiredCapabilities) override {
        // The call is logged before the script runs, here and in the other scripted operations. A
        // script that throws therefore still leaves its entry.
        calls.push_back("negotiate");
        askedCapabilities = requiredCapabilities;
        return negotiation();
    }
    TrustedMountBinding bindMount(const TrustedMountRequest& request) override {
        calls.push_back("bindMount " + request.requestID);
        return binding(request);
    }
    TrustedMountRebindReceipt rebindMount(const TrustedMountRebindRequest&) override { refuse("rebindMount"); }
    void closeMount(const std::string& mountID) override {
        calls.push_back("closeMount " + mountID);
        close();
    }
    TrustedViewBinding acquireView(const std::string& mountID, const std::string& requestID,
                                   const std::string& expectedViewHash, std::int64_t ttlMilliseconds) override {
        // The lifetime and the expected hash are logged, but the script receives just the mount
        // id. A test that wants a lease for another view has to build that into its script.
        calls.push_back("acquireView " + mountID + " " + requestID + " " + expectedViewHash + " " +
                        std::to_string(ttlMilliseconds));
        return lease(mountID);
    }
    void renewView(const std::string&, const std::string&, const std::string&, std::int64_t) override {
        refuse("renewView");
    }
    void releaseView(const std::string& mountID, const std::string& leaseID) override {
        calls.push_back("releaseView " + mountID + " " + leaseID);
        release();
    }
    TrustedNodeHandle lookup(const std::string& mountID, const std::string& parentHandleID,
                             const std::string& name) override {
        calls.push_back("lookup " + mountID + " " + parentHandleID + " " + name);
        return child();
    }
    std::vector<TrustedNodeHandle> enumerate(const std::string&, const std::string&) override { refuse("enumerate"); }
    TrustedReadResult readRange(const std::string& mountID, const std::string& handleID, std::int64_t offset,
                                std::int64_t length) override {
        calls.push_back("readRange " + mountID + " " + handleID + " " + std::to_string(offset) + " " +
                        std::to_string(length));
        return readResult();
    }
    TrustedLogicalMutationReceipt mutate(const std::string&, const std::string&,
                                         const TrustedLogicalMutationRequest&) override {
        refuse("mutate");
    }
    TrustedPublicationStatus publicationStatus() override { refuse("publicationStatus"); }
    TrustedPublicationStatus recoverPublication() override { refuse("recoverPublication"); }
    TrustedIntegrityAttestation attestIntegrity(const std::string&) override { refuse("attestIntegrity"); }

private:
    // Because it never returns, overrides with a result type can consist of this call alone. The
    // attempt is logged as well as thrown, so it would still show up if the boundary swallowed the
    // exception, as it does for failures of release and close.
    [[noreturn]] void refuse(const std::string& operation) {
        calls.push_back("unexpected " + operation);
        throw std::logic_error("unexpected " + operation);
    }
};

// An error of the authority's own, to see it pass through unchanged.
struct FSKitAuthorityRefusal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Each test starts with an authority scripted for a successful activation and a boundary that
// holds nothing. A test then replaces the one script it is about.
class TrustedFSKitBoundaryTest : public ::testing::Test {
protected:
    using ErrorCase = TrustedModeError::Case;
    using Calls = std::vector<std::string>;

    // Turns a readable seed into a 64-digit lower-case hex string, the form the boundary demands
    // for mount ids, view hashes and node ids.
    static std::string hex(const std::string& seed) { return platform::crypto::Sha256::hex(seed); }

    const std::string mountA = hex("mount-a");
    const std::string mountB = hex("mount-b");
    const std::string viewHash = hex("view-1");
    // The file handle takes its size and digest from this text, so the two cannot drift apart when
    // it is changed.
    const std::string content = "hello, trusted volume\n";

    static TrustedMacCapabilityEnvironment goodMac() {
        return {{15, 4, 0}, true, TrustedServiceRegistrationState::enabled};
    }

    // The platform and adapter names have to be exactly these strings. The tests show that
    // "macOS", or "fskit " with a trailing space, is refused.
    TrustedMountRequest request(const std::string& requestID = "request-1") const {
        return {requestID, "account-1", "checkout-1", "instance-1", "namespace-1", "macos", "fskit", "15.4.0",
                hex("evidence")};
    }

    static TrustedAuthorityNegotiation trustedNegotiation() {
        return {2, 2, "trusted", "authority-7",
                {TrustedAuthorityCapability::allCases.begin(), TrustedAuthorityCapability::allCases.end()}};
    }

    // Echoes the request unchanged. The boundary compares it with what it sent, so altering a
    // single field of the echo is enough for a refusal.
    static TrustedMountBinding bindingFor(const std::string& mountID, const TrustedMountRequest& request) {
        return {1, "trusted", mountID, request, "principal-1", "instance-1", "code-1", "approval-1", "incarnation-1",
                "rebind-1"};
    }

    // Its view hash is the one activate() expects by default, so after a successful activation
    // currentView() equals this receipt.
    TrustedViewReceipt receipt() const {
        return {1, "checkout-1", "generation-1", {"overlay-1", "generation-0", 1, 2, "overlay-digest"}, std::nullopt,
                viewHash};
    }

    // Agrees with receipt() in view hash and generation, and takes the lease id from the caller.
    // Activation checks these links, so a lease with another id needs a root made for that id. A
    // root has no parent node.
    TrustedNodeHandle rootHandle(const std::string& leaseID) const {
        return {hex("root-handle"), leaseID,  viewHash,     "generation-1", hex("root-node"), std::nullopt,
                "",                 "folder", 0,            std::nullopt,   hex("root-version")};
    }

    TrustedViewBinding leaseFor(const std::string& mountID, const std::string& leaseID) const {
        return {leaseID, mountID, receipt(), rootHandle(leaseID)};
    }

    // A child of the root handle above: its parent is the root's node id and its lease is
    // "lease-1". Under a lease with another id it would not pass the lookup checks.
    TrustedNodeHandle fileHandle() const {
        return {hex("file-handle"), "lease-1", viewHash, "generation-1", hex("file-node"), hex("root-node"),
                "a.txt", "file", static_cast<std::int64_t>(content.size()), hex(content), hex("file-version")};
    }

    void SetUp() override {
        authority->negotiation = [] { return trustedNegotiation(); };
        authority->binding = [this](const TrustedMountRequest& r) { return bindingFor(mountA, r); };
        authority->lease = [this](const std::string& mountID) { return leaseFor(mountID, "lease-1"); };
        authority->child = [this] { return fileHandle(); };
    }

    // The lifetime of 30000 reappears at the end of the logged acquireView entry. An empty
    // argument stands for the default view hash.
    TrustedBoundNode activate(const std::string& expected = {}) {
        return boundary.activate(goodMac(), request(), expected.empty() ? viewHash : expected, 30000);
    }

    // Gives the case of a TrustedModeError, or nothing when the operation succeeds. Other
    // exceptions are not caught and fail the test, so an error of the authority cannot pass for a
    // refusal by the boundary.
    template <typename Operation>
    static std::optional<ErrorCase> modeRefusal(Operation operation) {
        try {
            operation();
        } catch (const TrustedModeError& error) {
            return error.errorCase();
        }
        return std::nullopt;
    }

    // Must be declared before the boundary. Members are initialised in the order of declaration,
    // and the boundary is constructed from this pointer.
    std::shared_ptr<ScriptedFSKitAuthority> authority = std::make_shared<ScriptedFSKitAuthority>();
    TrustedFSKitBoundary boundary{authority};
};

TEST_F(TrustedFSKitBoundaryTest, ActivationNegotiatesBindsLeasesAndReturnsTheRoot) {
    const TrustedBoundNode root = activate();
    EXPECT_EQ(root, (TrustedBoundNode{mountA, rootHandle("lease-1")}));
    // The request id given for the mount is used again for the view, and the expected hash and
    // lifetime reach the authority unchanged. Comparing the whole log also shows that nothing else
    // is called.
    EXPECT_EQ(authority->calls, (Calls{"negotiate", "bindMount request-1",
                                       "acquireView " + mountA + " request-1 " + viewHash + " 30000"}));
    EXPECT_EQ(authority->askedCapabilities, TrustedMacCapabilityPolicy::requiredCapabilities());
    EXPECT_EQ(boundary.currentView(), receipt());
}

TEST_F(TrustedFSKitBoundaryTest, RefusalsBeforeBindingCallNothingButNegotiate) {
    struct Case {
        const char* what;
        TrustedMacCapabilityEnvironment environment;
        TrustedMountRequest request;
        std::string expectedViewHash;
        ErrorCase expected;
    };
    TrustedMountRequest platform = request();
    // These requests differ from the good one by letter case or a single trailing space, so a
    // comparison that ignores case or trims would let them through.
    platform.platform = "macOS";
    TrustedMountRequest adapter = request();
    adapter.adapter = "fskit ";
    TrustedMountRequest evidence = request();
    evidence.capabilityEvidenceHash = std::string(64, 'F');
    std::string upper = viewHash;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The first row is wrong in several ways at once: an old system, a false flag and a service
    // that was not found. It has to report unsupportedOS, which puts the system version ahead of
    // the other checks.
    const std::vector<Case> table = {
        {"unsupported Mac", {{15, 3, 9}, false, TrustedServiceRegistrationState::notFound}, request(), viewHash,
         ErrorCase::unsupportedOS},
        {"services awaiting approval", {{15, 4, 0}, true, TrustedServiceRegistrationState::requiresApproval},
         request(), viewHash, ErrorCase::protectedServiceUnavailable},
        {"uppercase view hash", goodMac(), request(), upper, ErrorCase::invalidBinding},
        {"63-character view hash", goodMac(), request(), viewHash.substr(0, 63), ErrorCase::invalidBinding},
        {"platform not exactly macos", goodMac(), platform, viewHash, ErrorCase::invalidBinding},
        {"adapter not exactly fskit", goodMac(), adapter, viewHash, ErrorCase::invalidBinding},
        {"evidence hash uppercase", goodMac(), evidence, viewHash, ErrorCase::invalidBinding},
    };
    for (const auto& row : table) {
        authority->calls.clear();
        EXPECT_EQ(modeRefusal([&] { boundary.activate(row.environment, row.request, row.expectedViewHash, 1); }),
                  row.expected)
            << row.what;
        // Even an unsupported Mac is refused only after the negotiation. The remaining checks all
        // come before bindMount, so there is no mount to close afterwards.
        EXPECT_EQ(authority->calls, Calls{"negotiate"}) << row.what;
        EXPECT_EQ(boundary.currentView(), std::nullopt);
    }
}

TEST_F(TrustedFSKitBoundaryTest, NegotiationErrorsPassUnchanged) {
    // The return type is written out because a lambda that only throws would be deduced as
    // returning void and would not fit the std::function.
    authority->negotiation = []() -> TrustedAuthorityNegotiation { throw FSKitAuthorityRefusal("no peer"); };
    EXPECT_THROW(activate(), FSKitAuthorityRefusal);
    EXPECT_EQ(authority->calls, Calls{"negotiate"});

    // A client that can never serve reports protectedServiceUnavailable by itself, and that error
    // has to come out of activate() as it is.
    TrustedFSKitBoundary unavailable(std::make_shared<UnavailableTrustedAuthorityClient>());
    EXPECT_EQ(modeRefusal([&] { unavailable.activate(goodMac(), request(), viewHash, 1); }),
              ErrorCase::protectedServiceUnavailable);
}

TEST_F(TrustedFSKitBoundaryTest, RefusedMountBindingIsClosedBeforeThrowing) {
    struct Case {
        const char* what;
        std::function<TrustedMountBinding(const TrustedMountRequest&)> binding;
        // The mount that has to be closed again. It is the id the authority returned, even where
        // that id is itself the reason for the refusal.
        std::string closedMount;
        ErrorCase expected;
    };
    // The mode "compatibility" has an error of its own, while other unknown modes, including
    // "Trusted" with a capital letter, count as invalidBinding.
    const std::vector<Case> table = {
        {"compatibility mode",
         [this](const TrustedMountRequest& r) {
             auto b = bindingFor(mountA, r);
             b.mode = "compatibility";
             return b;
         },
         mountA, ErrorCase::compatibilityForbidden},
        {"another request ID", [this](const TrustedMountRequest&) { return bindingFor(mountA, request("request-2")); },
         mountA, ErrorCase::invalidBinding},
        {"another request field",
         [this](const TrustedMountRequest& r) {
             auto b = bindingFor(mountA, r);
             b.request.osVersion = "15.4.1";
             return b;
         },
         mountA, ErrorCase::invalidBinding},
        {"mount ID not hex-64", [](const TrustedMountRequest& r) { return bindingFor("mount-a", r); }, "mount-a",
         ErrorCase::invalidBinding},
        {"unknown mode",
         [this](const TrustedMountRequest& r) {
             auto b = bindingFor(mountA, r);
             b.mode = "Trusted";
             return b;
         },
         mountA, ErrorCase::invalidBinding},
    };
    for (const auto& row : table) {
        authority->calls.clear();
        authority->binding = row.binding;
        EXPECT_EQ(modeRefusal([&] { activate(); }), row.expected) << row.what;
        // The mount is closed although its binding was refused, since the authority has already
        // created it. There is no releaseView because no lease has been asked for yet.
        EXPECT_EQ(authority->calls, (Calls{"negotiate", "bindMount request-1", "closeMount " + row.closedMount}))
            << row.what;
        EXPECT_EQ(boundary.currentView(), std::nullopt);
    }
}

TEST_F(TrustedFSKitBoundaryTest, FailedLeaseClosesTheMountAndPassesItsError) {
    authority->lease = [](const std::string&) -> TrustedViewBinding { throw FSKitAuthorityRefusal("no lease"); };
    // In the second pass closing the mount fails as well. The caller must still see "no lease",
    // the reason the activation failed, and not the later error from cleaning up.
    for (const bool closeFails : {false, true}) {
        authority->calls.clear();
        // Captures the flag by value, because the script stays in the authority after this pass of
        // the loop has ended.
        authority->close = [closeFails] {
            if (closeFails) throw FSKitAuthorityRefusal("close failed");
        };
        try {
            activate();
            ADD_FAILURE() << "activated";
        } catch (const FSKitAuthorityRefusal& error) {
            EXPECT_STREQ(error.what(), "no lease");
        }
        EXPECT_EQ(authority->count("closeMount " + mountA), 1U);
        EXPECT_EQ(authority->count("releaseView"), 0U);
        // The four calls are negotiate, bindMount, acquireView and closeMount. Without a lease
        // there is nothing to release.
        EXPECT_EQ(authority->calls.size(), 4U);
    }
}

TEST_F(TrustedFSKitBoundaryTest, RefusedLeaseOrRootIsReleasedAndClosedBeforeThrowing) {
    struct Case {
        const char* what;
        std::function<TrustedViewBinding(const std::string&)> lease;
        std::string releasedLease;
    };
    // Each row returns a lease that was granted but must not be used, and names the lease to
    // release. The last row has an empty lease id on both the lease and its root, so the ids agree
    // and the emptiness itself has to be refused; releaseView is still called, with the empty id.
    const std::vector<Case> table = {
        {"root handle of another lease",
         [this](const std::string& m) {
             auto l = leaseFor(m, "lease-1");
             l.rootHandle.leaseID = "lease-2";
             return l;
         },
         "lease-1"},
        {"lease on another mount", [this](const std::string&) { return leaseFor(mountB, "lease-1"); }, "lease-1"},
        {"another view",
         [this](const std::string& m) {
             auto l = leaseFor(m, "lease-1");
             // The receipt and the root are changed together, so the lease is consistent in itself
             // and conflicts only with the view hash the caller asked for.
             l.view.viewHash = hex("view-2");
             l.rootHandle.viewHash = l.view.viewHash;
             return l;
         },
         "lease-1"},
        // The root passes the lease checks but not the node validation.
        {"root of another generation",
         [this](const std::string& m) {
             auto l = leaseFor(m, "lease-1");
             l.rootHandle.generationID = "generation-9";
             return l;
         },
         "lease-1"},
        {"root node ID with Arabic-Indic digits",
         [this](const std::string& m) {
             auto l = leaseFor(m, "lease-1");
             l.rootHandle.nodeID.clear();
             // Each of these digits takes two bytes in UTF-8, so 32 of them make 64 bytes. The id
             // passes a check of its byte length and has to be refused because the characters are
             // not ASCII hex digits.
             for (int i = 0; i < 32; ++i) l.rootHandle.nodeID += "\xD9\xA4";
             return l;
         },
         "lease-1"},
        {"root with an empty lease ID on an empty lease",
         [this](const std::string& m) { return leaseFor(m, ""); }, ""},
    };
    for (const bool cleanupFails : {false, true}) {
        authority->release = [cleanupFails] {
            if (cleanupFails) throw FSKitAuthorityRefusal("release failed");
        };
        // Copies the script, so in the second pass both releasing and closing throw. The calls and
        // the reported error must be the same as in the first pass.
        authority->close = authority->release;
        for (const auto& row : table) {
            authority->calls.clear();
            authority->lease = row.lease;
            EXPECT_EQ(modeRefusal([&] { activate(); }), ErrorCase::invalidBinding) << row.what;
            // The lease is released before its mount is closed, and a failing release does not
            // keep the close from being made. Both go to the mount that was bound, even in the row
            // where the lease claims another one.
            EXPECT_EQ(authority->calls,
                      (Calls{"negotiate", "bindMount request-1",
                             "acquireView " + mountA + " request-1 " + viewHash + " 30000",
                             "releaseView " + mountA + " " + row.releasedLease, "closeMount " + mountA}))
                << row.what;
            EXPECT_EQ(boundary.currentView(), std::nullopt) << row.what;
            // The node is well formed and belongs to the mount just refused. That it counts as
            // stale shows that nothing of the failed activation was kept.
            EXPECT_EQ(modeRefusal([&] { boundary.lookup(TrustedBoundNode{mountA, rootHandle("lease-1")}, "a"); }),
                      ErrorCase::staleLease);
        }
    }
}

TEST_F(TrustedFSKitBoundaryTest, SecondActivationDeactivatesTheHeldBindingFirst) {
    activate();
    authority->calls.clear();
    authority->binding = [this](const TrustedMountRequest& r) { return bindingFor(mountB, r); };
    authority->lease = [this](const std::string& m) { return leaseFor(m, "lease-2"); };
    // While the earlier lease is released the boundary holds nothing: the
    // new binding is stored only afterwards (and no lock is held meanwhile).
    std::vector<std::optional<TrustedViewReceipt>> seenDuringRelease;
    authority->release = [&] { seenDuringRelease.push_back(boundary.currentView()); };
    const TrustedBoundNode root = activate();
    EXPECT_EQ(root.mountID, mountB);
    // Exactly one release, and the boundary held neither the old nor the new binding at that
    // moment.
    EXPECT_EQ(seenDuringRelease, (std::vector<std::optional<TrustedViewReceipt>>{std::nullopt}));
    EXPECT_EQ(boundary.currentView(), receipt());
    // Removes the script that refers to the local vector before the next release takes place.
    authority->release = [] {};
    // The new mount and lease are complete before the old ones are given up. If the new activation
    // failed, the old binding would still be in place.
    EXPECT_EQ(authority->calls, (Calls{"negotiate", "bindMount request-1",
                                       "acquireView " + mountB + " request-1 " + viewHash + " 30000",
                                       "releaseView " + mountA + " lease-1", "closeMount " + mountA}));
    // Only the new binding is held now.
    authority->calls.clear();
    boundary.deactivate();
    EXPECT_EQ(authority->calls, (Calls{"releaseView " + mountB + " lease-2", "closeMount " + mountB}));
}

TEST_F(TrustedFSKitBoundaryTest, FailedSecondActivationKeepsTheHeldBinding) {
    activate();
    authority->binding = [this](const TrustedMountRequest& r) {
        auto b = bindingFor(mountB, r);
        b.mode = "compatibility";
        return b;
    };
    EXPECT_EQ(modeRefusal([&] { activate(); }), ErrorCase::compatibilityForbidden);
    // Counts only the held mount. The refused mount is closed, but that must not touch the earlier
    // one.
    EXPECT_EQ(authority->count("closeMount " + mountA), 0U);
    EXPECT_EQ(authority->count("releaseView"), 0U);
    EXPECT_EQ(boundary.currentView(), receipt());
    authority->calls.clear();
    boundary.deactivate();
    // The old binding is not just reported but still owned: deactivating releases its lease and
    // closes its mount.
    EXPECT_EQ(authority->calls, (Calls{"releaseView " + mountA + " lease-1", "closeMount " + mountA}));
}

TEST_F(TrustedFSKitBoundaryTest, LookupAndReadNeedTheHeldMountAndView) {
    // Built by hand before any activation. It equals the root that activate() returns later, so it
    // is refused for the state of the boundary and not for its content.
    const TrustedBoundNode detached{mountA, rootHandle("lease-1")};
    EXPECT_EQ(modeRefusal([&] { boundary.lookup(detached, "a.txt"); }), ErrorCase::staleLease);
    EXPECT_EQ(modeRefusal([&] { boundary.read(detached, 0, 1); }), ErrorCase::staleLease);

    const TrustedBoundNode root = activate();
    authority->calls.clear();
    // The two checks give different errors. A node of another mount is staleLease, as after a
    // change of binding, while the right mount with another view hash is invalidBinding.
    const TrustedBoundNode otherMount{mountB, root.handle};
    EXPECT_EQ(modeRefusal([&] { boundary.lookup(otherMount, "a.txt"); }), ErrorCase::staleLease);
    EXPECT_EQ(modeRefusal([&] { boundary.read(otherMount, 0, 1); }), ErrorCase::staleLease);
    TrustedBoundNode otherView = root;
    otherView.handle.viewHash = hex("view-2");
    EXPECT_EQ(modeRefusal([&] { boundary.lookup(otherView, "a.txt"); }), ErrorCase::invalidBinding);
    EXPECT_EQ(modeRefusal([&] { boundary.read(otherView, 0, 1); }), ErrorCase::invalidBinding);
    // All of these refusals are made locally, before a call leaves the boundary.
    EXPECT_TRUE(authority->calls.empty());
}

TEST_F(TrustedFSKitBoundaryTest, LookupChecksTheChildAgainstItsParent) {
    const TrustedBoundNode root = activate();
    authority->calls.clear();
    EXPECT_EQ(boundary.lookup(root, "a.txt"), (TrustedBoundNode{mountA, fileHandle()}));
    // The parent is passed on by its handle id, not by its node id. The node id is used
    // afterwards, to check that the child names this parent.
    EXPECT_EQ(authority->calls, Calls{"lookup " + mountA + " " + hex("root-handle") + " a.txt"});

    struct Case {
        const char* what;
        void (*spoil)(TrustedNodeHandle&);
    };
    // Each row spoils one field of an otherwise good child. The 64 zeros are a well-formed id, so
    // that row fails on the comparison with the parent's node id and not on the form.
    const std::vector<Case> table = {
        {"no parent node ID", [](TrustedNodeHandle& h) { h.parentNodeID.reset(); }},
        {"another parent node ID", [](TrustedNodeHandle& h) { h.parentNodeID = std::string(64, '0'); }},
        {"another lease ID", [](TrustedNodeHandle& h) { h.leaseID = "lease-2"; }},
        {"another view", [](TrustedNodeHandle& h) { h.viewHash = "view-2"; }},
        {"item version uppercase", [](TrustedNodeHandle& h) { h.itemVersion = std::string(64, 'B'); }},
    };
    for (const auto& row : table) {
        TrustedNodeHandle spoiled = fileHandle();
        row.spoil(spoiled);
        authority->child = [spoiled] { return spoiled; };
        EXPECT_EQ(modeRefusal([&] { boundary.lookup(root, "a.txt"); }), ErrorCase::invalidBinding) << row.what;
    }
    // An error from the authority reaches the caller with its own type and is not turned into a
    // TrustedModeError.
    authority->child = []() -> TrustedNodeHandle { throw FSKitAuthorityRefusal("no such name"); };
    EXPECT_THROW(boundary.lookup(root, "missing"), FSKitAuthorityRefusal);
}

TEST_F(TrustedFSKitBoundaryTest, ReadsAreBoundToTheirNodeRangeAndDigest) {
    activate();
    const platform::crypto::Bytes bytes(content.begin(), content.end());
    platform::crypto::Bytes tampered = bytes;
    // Flips one bit, which turns the leading "h" into "H". The length stays the same, so nothing
    // but the digest can reveal the change.
    tampered[0] ^= 0x20;
    TrustedNodeHandle undigested = fileHandle();
    undigested.contentDigest.reset();
    TrustedNodeHandle otherHandle = fileHandle();
    // Only the name differs, so the handle in the result must be compared as a whole and not just
    // by its id.
    otherHandle.name = "b.txt";
    const auto size = static_cast<std::int64_t>(content.size());

    struct Case {
        const char* what;
        TrustedNodeHandle asked;
        std::int64_t offset;
        std::int64_t length;
        TrustedReadResult result;
        std::optional<ErrorCase> expected;
    };
    // The digest covers the whole file, so in these rows it is compared only when the read starts
    // at offset 0, reports the end of file, returns the full size and the handle has a digest.
    // Each tampered row that succeeds lacks one of these conditions. The content has 22 bytes:
    // asking for 122 and receiving 22 is fine, while receiving 22 after asking for 21 is refused.
    const std::vector<Case> table = {
        {"whole file", fileHandle(), 0, size, {fileHandle(), 0, bytes, true}, std::nullopt},
        {"whole file, larger length", fileHandle(), 0, size + 100, {fileHandle(), 0, bytes, true}, std::nullopt},
        {"whole file tampered", fileHandle(), 0, size, {fileHandle(), 0, tampered, true},
         ErrorCase::integrityFailure},
        {"tampered from offset 1", fileHandle(), 1, size,
         {fileHandle(), 1, platform::crypto::Bytes(tampered.begin() + 1, tampered.end()), true}, std::nullopt},
        {"tampered without eof", fileHandle(), 0, size, {fileHandle(), 0, tampered, false}, std::nullopt},
        {"tampered short read", fileHandle(), 0, 4,
         {fileHandle(), 0, platform::crypto::Bytes(tampered.begin(), tampered.begin() + 4), true}, std::nullopt},
        {"tampered without digest", undigested, 0, size, {undigested, 0, tampered, true}, std::nullopt},
        {"result for another handle", fileHandle(), 0, size, {otherHandle, 0, bytes, true},
         ErrorCase::invalidBinding},
        {"result at another offset", fileHandle(), 2, size, {fileHandle(), 0, bytes, true},
         ErrorCase::invalidBinding},
        {"result longer than length", fileHandle(), 0, size - 1, {fileHandle(), 0, bytes, true},
         ErrorCase::invalidBinding},
        {"bytes for a zero length", fileHandle(), 5, 0, {fileHandle(), 5, {0x41}, false}, ErrorCase::invalidBinding},
    };
    for (const auto& row : table) {
        authority->calls.clear();
        authority->readResult = [&row] { return row.result; };
        // Stays empty when the read is refused, so bytes are compared only for the rows that
        // should succeed.
        std::optional<platform::crypto::Bytes> read;
        EXPECT_EQ(modeRefusal([&] { read = boundary.read(TrustedBoundNode{mountA, row.asked}, row.offset, row.length); }),
                  row.expected)
            << row.what;
        if (!row.expected) {
            EXPECT_EQ(read, row.result.bytes) << row.what;
        }
        // One call per row, with offset and length passed on as given. A length beyond the file
        // size is not shortened on the way.
        EXPECT_EQ(authority->calls, Calls{"readRange " + mountA + " " + hex("file-handle") + " " +
                                          std::to_string(row.offset) + " " + std::to_string(row.length)})
            << row.what;
    }
}

TEST_F(TrustedFSKitBoundaryTest, NegativeRangesAreRefusedBeforeTheAuthority) {
    activate();
    authority->calls.clear();
    const TrustedBoundNode file{mountA, fileHandle()};
    EXPECT_EQ(modeRefusal([&] { boundary.read(file, -1, 4); }), ErrorCase::invalidBinding);
    EXPECT_EQ(modeRefusal([&] { boundary.read(file, 0, -1); }), ErrorCase::invalidBinding);
    // The extreme values have to be refused before any arithmetic on them, since adding the two
    // would overflow a signed 64-bit integer, which is undefined.
    EXPECT_EQ(modeRefusal([&] { boundary.read(file, INT64_MIN, INT64_MIN); }), ErrorCase::invalidBinding);
    EXPECT_TRUE(authority->calls.empty());
    authority->readResult = []() -> TrustedReadResult { throw FSKitAuthorityRefusal("read failed"); };
    // An offset and length of zero are not negative, so this read does reach the authority, whose
    // error comes back unchanged.
    EXPECT_THROW(boundary.read(file, 0, 0), FSKitAuthorityRefusal);
}

TEST_F(TrustedFSKitBoundaryTest, DeactivationReleasesClosesAndAlwaysEndsInactive) {
    // Deactivating a boundary that holds nothing does nothing and is not an error.
    boundary.deactivate();
    EXPECT_TRUE(authority->calls.empty());

    activate();
    authority->calls.clear();
    authority->release = [] { throw FSKitAuthorityRefusal("release failed"); };
    authority->close = [] { throw FSKitAuthorityRefusal("close failed"); };
    // Neither exception comes out of deactivate(), and the failed release does not prevent the
    // close. The boundary ends up empty, so nothing is tried a second time.
    boundary.deactivate();
    EXPECT_EQ(authority->calls, (Calls{"releaseView " + mountA + " lease-1", "closeMount " + mountA}));
    EXPECT_EQ(boundary.currentView(), std::nullopt);
    authority->calls.clear();
    boundary.deactivate();
    EXPECT_TRUE(authority->calls.empty());
}

TEST_F(TrustedFSKitBoundaryTest, DestroyingTheBoundaryCallsNothing) {
    {
        TrustedFSKitBoundary scoped(authority);
        // The binding is still held when the scope ends, and the authority sees neither a release
        // nor a close. An owner who wants the lease and mount ended has to call deactivate()
        // first.
        scoped.activate(goodMac(), request(), viewHash, 1);
    }
    EXPECT_EQ(authority->count("releaseView"), 0U);
    EXPECT_EQ(authority->count("closeMount"), 0U);
    // A missing authority is refused at construction, so later calls need not check for one.
    EXPECT_THROW(TrustedFSKitBoundary(nullptr), std::invalid_argument);
}

TEST_F(TrustedFSKitBoundaryTest, NoAuthorityCallIsMadeWithTheBoundaryLocked) {
    // Every answer of the authority reads the boundary's state from inside
    // the call; a lock held across a call would never let it through.
    const platform::crypto::Bytes bytes(content.begin(), content.end());
    const auto size = static_cast<std::int64_t>(content.size());
    Calls seen;
    // Notes which call is running and whether the boundary has a view at that moment, as seen from
    // inside the authority.
    const auto look = [&](const std::string& where) {
        seen.push_back(where + (boundary.currentView() ? " active" : " inactive"));
    };
    authority->negotiation = [&] {
        look("negotiate");
        return trustedNegotiation();
    };
    authority->binding = [&](const TrustedMountRequest& r) {
        look("bindMount");
        return bindingFor(mountA, r);
    };
    authority->lease = [&](const std::string& m) {
        look("acquireView");
        return leaseFor(m, "lease-1");
    };
    authority->child = [&] {
        look("lookup");
        return fileHandle();
    };
    authority->readResult = [&] {
        look("readRange");
        return TrustedReadResult{fileHandle(), 0, bytes, true};
    };
    authority->release = [&] { look("releaseView"); };
    authority->close = [&] { look("closeMount"); };

    // One full cycle from activation to deactivation. The three calls made during activation see
    // the boundary inactive, because the binding is stored only after the lease has been accepted.
    const TrustedBoundNode root = activate();
    const TrustedBoundNode file = boundary.lookup(root, "a.txt");
    EXPECT_EQ(boundary.read(file, 0, size), bytes);
    boundary.deactivate();
    // Deactivation has taken the binding out before it calls the authority.
    EXPECT_EQ(seen, (Calls{"negotiate inactive", "bindMount inactive", "acquireView inactive", "lookup active",
                           "readRange active", "releaseView inactive", "closeMount inactive"}));
}

TEST_F(TrustedFSKitBoundaryTest, LookupChecksAgainstTheBindingTakenAtItsStart) {
    const TrustedBoundNode root = activate();
    const std::string otherView = hex("view-2");
    // While the authority looks the name up, the boundary is deactivated and
    // activated again on another mount with another view.
    authority->child = [&] {
        // Prepares the second activation from inside the running lookup. Mount, lease id and view
        // all differ from the first, so a check against the current state instead of the earlier
        // one would refuse the child.
        authority->binding = [this](const TrustedMountRequest& r) { return bindingFor(mountB, r); };
        authority->lease = [&](const std::string& m) {
            TrustedViewBinding l = leaseFor(m, "lease-2");
            l.view.viewHash = otherView;
            l.rootHandle.viewHash = otherView;
            return l;
        };
        boundary.deactivate();
        boundary.activate(goodMac(), request(), otherView, 1);
        // The child belongs to the first lease and view, which have just been given up.
        return fileHandle();
    };
    // The lookup still succeeds and names the first mount, because it works on the binding it took
    // at its start.
    EXPECT_EQ(boundary.lookup(root, "a.txt"), (TrustedBoundNode{mountA, fileHandle()}));
    ASSERT_TRUE(boundary.currentView().has_value());
    EXPECT_EQ(boundary.currentView()->viewHash, otherView);
    // The next lookup starts against the new binding, of which root is not.
    authority->calls.clear();
    EXPECT_EQ(modeRefusal([&] { boundary.lookup(root, "a.txt"); }), ErrorCase::staleLease);
    EXPECT_TRUE(authority->calls.empty());
}

TEST_F(TrustedFSKitBoundaryTest, DeactivationTakesTheBindingOutBeforeCallingTheAuthority) {
    // An activation that completes while the earlier binding is released is
    // kept, and every lease and mount is released and closed exactly once.
    activate();
    authority->calls.clear();
    authority->binding = [this](const TrustedMountRequest& r) { return bindingFor(mountB, r); };
    authority->lease = [this](const std::string& m) { return leaseFor(m, "lease-2"); };
    bool activatedMeanwhile = false;
    // Activates again while the first lease is being released. The flag limits this to one time,
    // since the second deactivation below runs the same script for the new lease.
    authority->release = [&] {
        if (activatedMeanwhile) return;
        activatedMeanwhile = true;
        boundary.activate(goodMac(), request(), viewHash, 1);
    };
    boundary.deactivate();
    EXPECT_EQ(boundary.currentView(), receipt());
    boundary.deactivate();
    // The close of the first mount comes after the nested activation, because the outer
    // deactivation carries on where it was interrupted. It closes the mount it took out at its
    // start and leaves the new one alone.
    EXPECT_EQ(authority->calls,
              (Calls{"releaseView " + mountA + " lease-1", "negotiate", "bindMount request-1",
                     "acquireView " + mountB + " request-1 " + viewHash + " 1", "closeMount " + mountA,
                     "releaseView " + mountB + " lease-2", "closeMount " + mountB}));
    EXPECT_EQ(boundary.currentView(), std::nullopt);

    // A deactivation that starts while another is releasing finds nothing.
    authority->binding = [this](const TrustedMountRequest& r) { return bindingFor(mountA, r); };
    authority->lease = [this](const std::string& m) { return leaseFor(m, "lease-1"); };
    authority->release = [] {};
    activate();
    authority->calls.clear();
    bool deactivatedMeanwhile = false;
    // The nested deactivation comes back without a call of its own. If the binding were still
    // stored at this point, the log would show a second release and close; the flag would then
    // keep the recursion finite.
    authority->release = [&] {
        if (deactivatedMeanwhile) return;
        deactivatedMeanwhile = true;
        boundary.deactivate();
    };
    boundary.deactivate();
    EXPECT_EQ(authority->calls, (Calls{"releaseView " + mountA + " lease-1", "closeMount " + mountA}));
}

// An authority that serves several threads: each bound mount gets a fresh
// ID and each lease the ID "lease-" + its mount ID; it counts how often each
// mount is bound and closed and each lease granted and released.
class ConcurrentFSKitAuthority final : public TrustedAuthorityClient {
public:
    // Written under the mutex while the threads run. The test reads them without it, which is
    // allowed only because it has joined the threads first.
    std::map<std::string, int> bound, closed, leased, released;

    static std::string hex(const std::string& seed) { return platform::crypto::Sha256::hex(seed); }

    // Touches no shared state and so takes no lock.
    TrustedAuthorityNegotiation negotiate(const std::set<TrustedAuthorityCapability>&) override {
        return {2, 2, "trusted", "authority-7",
                {TrustedAuthorityCapability::allCases.begin(), TrustedAuthorityCapability::allCases.end()}};
    }
    TrustedMountBinding bindMount(const TrustedMountRequest& request) override {
        const std::lock_guard lock(mutex_);
        // The counter is read and advanced under the lock, so no two bindings share an id. The
        // checks at the end of the test rely on this to tell the mounts apart.
        const std::string mountID = hex("concurrent-mount-" + std::to_string(nextMount_++));
        ++bound[mountID];
        return {1, "trusted", mountID, request, "principal", "instance", "code", "approval", "incarnation", "rebind"};
    }
    TrustedMountRebindReceipt rebindMount(const TrustedMountRebindRequest&) override { refuse(); }
    void closeMount(const std::string& mountID) override {
        const std::lock_guard lock(mutex_);
        ++closed[mountID];
    }
    TrustedViewBinding acquireView(const std::string& mountID, const std::string&, const std::string& viewHash,
                                   std::int64_t) override {
        // Derives the lease id from the mount id, so the test can find the lease belonging to a
        // mount without keeping a separate table.
        const std::string leaseID = "lease-" + mountID;
        {
            const std::lock_guard lock(mutex_);
            ++leased[leaseID];
        }
        const TrustedViewReceipt view{1, "checkout", "generation", {"overlay", "generation-0", 1, 2, "d"},
                                      std::nullopt, viewHash};
        return {leaseID, mountID, view, node(leaseID, viewHash, "root-node", std::nullopt)};
    }
    void renewView(const std::string&, const std::string&, const std::string&, std::int64_t) override { refuse(); }
    void releaseView(const std::string&, const std::string& leaseID) override {
        const std::lock_guard lock(mutex_);
        ++released[leaseID];
    }
    TrustedNodeHandle lookup(const std::string& mountID, const std::string&, const std::string&) override {
        // Answers from its arguments alone, so it fits whichever mount the lookup started on. The
        // view hash must use the same seed as the test's, and the parent seed the one used for the
        // root in acquireView, or each child would be refused.
        return node("lease-" + mountID, hex("concurrent-view"), "child-node", hex("root-node"));
    }
    std::vector<TrustedNodeHandle> enumerate(const std::string&, const std::string&) override { refuse(); }
    TrustedReadResult readRange(const std::string&, const std::string&, std::int64_t, std::int64_t) override {
        refuse();
    }
    TrustedLogicalMutationReceipt mutate(const std::string&, const std::string&,
                                         const TrustedLogicalMutationRequest&) override {
        refuse();
    }
    TrustedPublicationStatus publicationStatus() override { refuse(); }
    TrustedPublicationStatus recoverPublication() override { refuse(); }
    TrustedIntegrityAttestation attestIntegrity(const std::string&) override { refuse(); }

private:
    // Hashes the seed with different endings, so the handle, node and version ids are well formed
    // and distinct from one another.
    static TrustedNodeHandle node(const std::string& leaseID, const std::string& viewHash, const std::string& nodeSeed,
                                  std::optional<std::string> parentNodeID) {
        return {hex(nodeSeed + "-handle"), leaseID, viewHash, "generation", hex(nodeSeed), std::move(parentNodeID),
                "", "folder", 0, std::nullopt, hex(nodeSeed + "-version")};
    }
    // The worker threads catch only TrustedModeError. An unexpected operation would therefore
    // leave the thread function as an uncaught exception and end the whole test program.
    [[noreturn]] static void refuse() { throw std::logic_error("not used by the boundary"); }

    std::mutex mutex_;
    int nextMount_ = 0;
};

TEST(TrustedFSKitBoundaryConcurrencyTest, EveryMountAndLeaseIsEndedExactlyOnceAcrossThreads) {
    const auto authority = std::make_shared<ConcurrentFSKitAuthority>();
    TrustedFSKitBoundary boundary(authority);
    const std::string viewHash = ConcurrentFSKitAuthority::hex("concurrent-view");
    const TrustedMountRequest request{"request-1", "account", "checkout", "instance", "namespace",
                                      "macos",     "fskit",   "15.4.0",   ConcurrentFSKitAuthority::hex("evidence")};
    const TrustedMacCapabilityEnvironment mac{{15, 4, 0}, true, TrustedServiceRegistrationState::enabled};

    std::mutex outcomesMutex;
    int activations = 0;
    std::vector<std::string> unexpected;
    std::vector<std::thread> threads;
    // Four threads run 60 rounds each. The remainder test gives every thread 20 deactivations and
    // 40 activations, shifted by the thread number so that the two kinds overlap.
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop variable changes while the
        // threads run. Everything else is shared by reference and outlives the threads, which are
        // joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 60; ++i) {
                if ((i + t) % 3 == 0) {
                    boundary.deactivate();
                    continue;
                }
                try {
                    const TrustedBoundNode root = boundary.activate(mac, request, viewHash, 1000);
                    {
                        // Guards the test's own counters. It is held just for the increment, so it
                        // does not line the threads up around the boundary calls being tested.
                        const std::lock_guard lock(outcomesMutex);
                        ++activations;
                    }
                    const TrustedBoundNode child = boundary.lookup(root, "a");
                    // If the binding is replaced between the two calls, the lookup has to fail as
                    // stale. It must not answer with a node of the newer mount.
                    if (child.mountID != root.mountID) {
                        const std::lock_guard lock(outcomesMutex);
                        unexpected.push_back("child of another mount");
                    }
                } catch (const TrustedModeError& error) {
                    // The root's mount may have been replaced or deactivated
                    // by another thread meanwhile.
                    if (error.errorCase() != TrustedModeError::Case::staleLease) {
                        const std::lock_guard lock(outcomesMutex);
                        unexpected.emplace_back(TrustedModeError::text(error.errorCase()));
                    }
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Ends whatever binding the last activation left behind. Without it one mount could remain
    // open and the counts below would not match.
    boundary.deactivate();

    EXPECT_EQ(unexpected, std::vector<std::string>{});
    // Each bindMount creates a new id, so equal numbers mean that every mount bound led to an
    // activation that succeeded.
    EXPECT_EQ(static_cast<int>(authority->bound.size()), activations);
    for (const auto& [mountID, count] : authority->bound) {
        EXPECT_EQ(count, 1);
        // A mount that was never closed has no entry; operator[] adds one with the value 0, and
        // the comparison fails.
        EXPECT_EQ(authority->closed[mountID], 1) << mountID;
        EXPECT_EQ(authority->released["lease-" + mountID], 1) << mountID;
    }
    // The loop has already looked up every bound mount, so a larger map here would mean that some
    // mount was closed that had never been bound.
    EXPECT_EQ(authority->closed.size(), authority->bound.size());
    EXPECT_EQ(authority->released.size(), authority->leased.size());
    EXPECT_EQ(boundary.currentView(), std::nullopt);
}

}  // namespace trusted_fskit_boundary_tests
}  // namespace orvel::sync_model
