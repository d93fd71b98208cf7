/*
 * Runs each operation of the unavailable client and expects one outcome, a TrustedModeError whose
 * case is protectedServiceUnavailable. The fixture holds a table of named calls and a helper that
 * turns the outcome of a call into a bool, which lets the first two tests share both, on one
 * thread and on four. A recording client then wraps the unavailable one to show how far activation
 * of a boundary gets before it is refused. The last test stands apart from the fixture and checks
 * how the error type compares, hashes and names its cases.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "OrvelSyncModel/FSKit/TrustedFSKitBoundary.hpp"
#include "OrvelSyncModel/FSKit/TrustedModeError.hpp"
#include "OrvelSyncModel/TrustedAuthority/UnavailableTrustedAuthorityClient.hpp"

namespace orvel::sync_model::unavailable_authority_client_tests {

// Has static helpers only and no data members, so nothing carries over between tests and worker
// threads may call the helpers freely.
class UnavailableTrustedAuthorityClientTest : public ::testing::Test {
protected:
    // One row of the table. The text of the name up to the first space is the method called, and
    // anything after it tells variants apart. The call takes the base interface, so a row works
    // with whichever client is passed.
    struct Operation {
        const char* name;
        std::function<void(TrustedAuthorityClient&)> call;
    };

    // The fourteen operations, each with ordinary and odd arguments.
    static std::vector<Operation> operations() {
        // The lambdas below capture this set, the request and the mutation by value, because the
        // rows outlive these locals once the vector is returned.
        const std::set<TrustedAuthorityCapability> all(TrustedAuthorityCapability::allCases.begin(),
                                                       TrustedAuthorityCapability::allCases.end());
        const TrustedMountRequest request{"r", "a", "c", "m", "n", "macos", "fskit", "15.4", std::string(64, 'a')};
        const TrustedLogicalMutationRequest mutation{"r", "v", TrustedLogicalMutation{"delete", {}, {}, {}, {}, {}, {}}};
        constexpr std::int64_t big = std::numeric_limits<std::int64_t>::max();
        return {
            {"negotiate", [all](TrustedAuthorityClient& c) { (void)c.negotiate(all); }},
            {"negotiate nothing", [](TrustedAuthorityClient& c) { (void)c.negotiate({}); }},
            {"bindMount", [request](TrustedAuthorityClient& c) { (void)c.bindMount(request); }},
            {"rebindMount", [](TrustedAuthorityClient& c) { (void)c.rebindMount({"r", "m", "i", "cap", "prev"}); }},
            {"closeMount", [](TrustedAuthorityClient& c) { c.closeMount(""); }},
            {"acquireView", [](TrustedAuthorityClient& c) { (void)c.acquireView("m", "r", "v", 30000); }},
            {"acquireView negative", [](TrustedAuthorityClient& c) { (void)c.acquireView("", "", "", -1); }},
            {"renewView", [big](TrustedAuthorityClient& c) { c.renewView("m", "l", "r", big); }},
            {"releaseView", [](TrustedAuthorityClient& c) { c.releaseView("m", "l"); }},
            {"lookup", [](TrustedAuthorityClient& c) { (void)c.lookup("m", "h", "a.txt"); }},
            {"enumerate", [](TrustedAuthorityClient& c) { (void)c.enumerate("m", "h"); }},
            {"readRange", [](TrustedAuthorityClient& c) { (void)c.readRange("m", "h", 0, 4096); }},
            {"readRange negative", [](TrustedAuthorityClient& c) { (void)c.readRange("m", "h", -5, -1); }},
            {"mutate", [mutation](TrustedAuthorityClient& c) { (void)c.mutate("m", "l", mutation); }},
            {"publicationStatus", [](TrustedAuthorityClient& c) { (void)c.publicationStatus(); }},
            {"recoverPublication", [](TrustedAuthorityClient& c) { (void)c.recoverPublication(); }},
            {"attestIntegrity", [](TrustedAuthorityClient& c) { (void)c.attestIntegrity("v"); }},
        };
    }

    // True for exactly one outcome, the expected error type with the expected case. A normal
    // return, another case and any other exception all give false, so the caller needs a single
    // check.
    static bool refusedAsUnavailable(const Operation& operation, TrustedAuthorityClient& client) {
        try {
            operation.call(client);
        } catch (const TrustedModeError& error) {
            return error.errorCase() == TrustedModeError::Case::protectedServiceUnavailable;
        } catch (...) {
            // Swallowing other exceptions also matters in the threaded test, where one that
            // escaped a thread function would call std::terminate and end the whole test run.
            return false;
        }
        // Reached only when the call returned normally, which counts as a failure to refuse, for
        // the void operations too.
        return false;
    }
};

TEST_F(UnavailableTrustedAuthorityClientTest, EveryOperationFailsAsProtectedServiceUnavailableEveryTime) {
    UnavailableTrustedAuthorityClient client;
    // Calls go through the base reference, as a caller holding the interface would make them.
    TrustedAuthorityClient& authority = client;
    const auto table = operations();
    std::unordered_set<std::string> names;
    // Cuts each name at its first space, so "readRange negative" counts as "readRange". Without a
    // space, find gives npos and substr keeps the whole name. The 17 rows thus reduce to 14
    // distinct methods, and a row dropped for a method with no variant breaks the count.
    for (const auto& operation : table) names.insert(std::string(operation.name).substr(0, std::string(operation.name).find(' ')));
    EXPECT_EQ(names.size(), 14u);
    for (const auto& operation : table) {
        SCOPED_TRACE(operation.name);
        EXPECT_TRUE(refusedAsUnavailable(operation, authority));
        // The second call shows that a refusal leaves nothing behind that would change the next
        // answer.
        EXPECT_TRUE(refusedAsUnavailable(operation, authority));
    }
}

TEST_F(UnavailableTrustedAuthorityClientTest, OneClientIsSharedByManyThreads) {
    const UnavailableTrustedAuthorityClient shared;
    const auto table = operations();
    // Atomic because four threads increment it without a lock.
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // Each thread copies the const client at the same time as the others, then calls its
            // own copy, since the table entries need a non-const client.
            UnavailableTrustedAuthorityClient copy = shared;
            for (const auto& operation : table) {
                if (refusedAsUnavailable(operation, copy)) ++refused;
            }
        });
    }
    // The threads hold references to shared, table and refused, so they must end before those
    // locals do. Joining also makes the total final before it is read, and destroying a thread
    // that is still joinable would terminate the program.
    for (auto& thread : threads) thread.join();
    // With 17 rows and four threads the expected total is 68.
    EXPECT_EQ(refused.load(), 4 * static_cast<int>(table.size()));
}

// Forwards every operation to an unavailable client and notes its name, so
// that a test sees which operations a caller reached.
class UnavailableAuthorityCallRecorder final : public TrustedAuthorityClient {
public:
    // Returns a copy made under the lock, so the caller can inspect it while further calls are
    // being recorded.
    std::vector<std::string> calls() const {
        const std::lock_guard lock(mutex_);
        return calls_;
    }

    TrustedAuthorityNegotiation negotiate(const std::set<TrustedAuthorityCapability>& required) override {
        // Noted before forwarding, here and in the methods below, because the inner call throws
        // and a note placed after it would not be reached.
        note("negotiate");
        return inner_.negotiate(required);
    }
    TrustedMountBinding bindMount(const TrustedMountRequest& request) override {
        note("bindMount");
        return inner_.bindMount(request);
    }
    TrustedMountRebindReceipt rebindMount(const TrustedMountRebindRequest& request) override {
        note("rebindMount");
        return inner_.rebindMount(request);
    }
    void closeMount(const std::string& mountID) override {
        note("closeMount");
        inner_.closeMount(mountID);
    }
    TrustedViewBinding acquireView(const std::string& mountID, const std::string& requestID,
                                   const std::string& expectedViewHash, std::int64_t ttlMilliseconds) override {
        note("acquireView");
        return inner_.acquireView(mountID, requestID, expectedViewHash, ttlMilliseconds);
    }
    void renewView(const std::string& mountID, const std::string& leaseID, const std::string& requestID,
                   std::int64_t ttlMilliseconds) override {
        note("renewView");
        inner_.renewView(mountID, leaseID, requestID, ttlMilliseconds);
    }
    void releaseView(const std::string& mountID, const std::string& leaseID) override {
        note("releaseView");
        inner_.releaseView(mountID, leaseID);
    }
    TrustedNodeHandle lookup(const std::string& mountID, const std::string& parentHandleID,
                             const std::string& name) override {
        note("lookup");
        return inner_.lookup(mountID, parentHandleID, name);
    }
    std::vector<TrustedNodeHandle> enumerate(const std::string& mountID, const std::string& parentHandleID) override {
        note("enumerate");
        return inner_.enumerate(mountID, parentHandleID);
    }
    TrustedReadResult readRange(const std::string& mountID, const std::string& handleID, std::int64_t offset,
                                std::int64_t length) override {
        note("readRange");
        return inner_.readRange(mountID, handleID, offset, length);
    }
    TrustedLogicalMutationReceipt mutate(const std::string& mountID, const std::string& leaseID,
                                         const TrustedLogicalMutationRequest& request) override {
        note("mutate");
        return inner_.mutate(mountID, leaseID, request);
    }
    TrustedPublicationStatus publicationStatus() override {
        note("publicationStatus");
        return inner_.publicationStatus();
    }
    TrustedPublicationStatus recoverPublication() override {
        note("recoverPublication");
        return inner_.recoverPublication();
    }
    TrustedIntegrityAttestation attestIntegrity(const std::string& viewHash) override {
        note("attestIntegrity");
        return inner_.attestIntegrity(viewHash);
    }

private:
    void note(const char* name) {
        // The lock covers the append alone and is released before the operation is forwarded.
        const std::lock_guard lock(mutex_);
        calls_.emplace_back(name);
    }

    UnavailableTrustedAuthorityClient inner_;
    // Mutable so that the const calls() can lock it. It guards calls_.
    mutable std::mutex mutex_;
    // Names in the order of arrival, with repeats kept, so a test can check both sequence and
    // count.
    std::vector<std::string> calls_;
};

TEST_F(UnavailableTrustedAuthorityClientTest, BoundaryActivationStopsAtNegotiateAndBindsNothing) {
    // The test keeps its own shared pointer so it can read the record after handing the client to
    // the boundary.
    const auto recorder = std::make_shared<UnavailableAuthorityCallRecorder>();
    TrustedFSKitBoundary boundary(recorder);
    // These values must get past whatever activation checks before it contacts the client, or the
    // record expected below would be empty.
    const TrustedMacCapabilityEnvironment mac{{15, 4, 0}, true, TrustedServiceRegistrationState::enabled};
    const TrustedMountRequest request{"r", "a", "c", "m", "n", "macos", "fskit", "15.4", std::string(64, 'a')};
    // A second attempt shows that a refused activation does not stop the boundary from asking the
    // client again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            (void)boundary.activate(mac, request, std::string(64, 'b'), 30000);
            // ADD_FAILURE records the failure without throwing, so the handler below does not
            // mistake it for a refusal.
            ADD_FAILURE() << "activated over the unavailable client";
        } catch (const TrustedModeError& error) {
            EXPECT_EQ(error.errorCase(), TrustedModeError::Case::protectedServiceUnavailable);
        }
    }
    // One negotiate per attempt and nothing else: the error leaves activation before bindMount or
    // acquireView is reached.
    EXPECT_EQ(recorder->calls(), (std::vector<std::string>{"negotiate", "negotiate"}));
    EXPECT_EQ(boundary.currentView(), std::nullopt);
    // Nothing was bound, so deactivation has nothing to release or close.
    boundary.deactivate();
    // The count is still two, so deactivation added neither a releaseView nor a closeMount.
    EXPECT_EQ(recorder->calls().size(), 2u);
}

TEST(TrustedModeErrorCasesTest, CasesCompareByCaseAndNameThemselves) {
    // The order matters, as each entry is compared with the case at the same index in allCases.
    const std::vector<std::string> names = {"unsupportedOS",          "fsKitUnavailable", "protectedServiceUnavailable",
                                            "protocolMismatch",       "capabilityUnavailable",
                                            "compatibilityForbidden", "invalidBinding",  "staleLease",
                                            "integrityFailure",       "nativeVolumeNotActivated"};
    // ASSERT rather than EXPECT, because the loop indexes allCases up to names.size() and must not
    // run on a shorter list.
    ASSERT_EQ(TrustedModeError::allCases.size(), names.size());
    std::unordered_set<TrustedModeError> distinct;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const TrustedModeError error(TrustedModeError::allCases[i]);
        EXPECT_EQ(std::string(error.what()), names[i]);
        EXPECT_EQ(error, TrustedModeError(TrustedModeError::allCases[i]));
        // Inserting into an unordered set uses both the hash and the equality, so two cases that
        // compared equal would leave the set smaller than ten.
        distinct.insert(error);
    }
    EXPECT_EQ(distinct.size(), names.size());
    // The named factory and the constructor must give equal errors for the same case.
    EXPECT_EQ(TrustedModeError::staleLease(), TrustedModeError(TrustedModeError::Case::staleLease));
    EXPECT_FALSE(TrustedModeError::staleLease() == TrustedModeError::invalidBinding());
}

}  // namespace orvel::sync_model::unavailable_authority_client_tests
