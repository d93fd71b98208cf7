/*
 * Builds service compositions from small environment maps and checks which mode they take, which
 * store they open and what their preflight reports. The first fixture hands the composition a
 * factory that opens stores in a temporary tree and records the checkouts it was asked for, so a
 * test can tell a refusal before opening from one after it. Several tests leave a transaction
 * pending through publish() and then watch preflight() recover it, wait for the store lock or
 * fail. Others pin the receipt's JSON in both directions. The last fixture lays out a system root
 * for the production store and needs to run as root.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CoreTestHelpers.hpp"
#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelTrustedCore/TrustedCoreServiceComposition.hpp"
#include "Platform/Json/JsonError.hpp"
#include "ProtectedViewStoreTestSupport.hpp"
#include "StoreLockTestSupport.hpp"

namespace orvel::trusted_core::core_service_composition_tests {

namespace fs = std::filesystem;
using Composition = TrustedCoreServiceComposition;
using Mode = TrustedCoreDataPlaneMode;
using Receipt = TrustedCorePreflightReceipt;
using Store = TrustedProtectedViewStore;
using platform::json::JsonError;
using platform::system::Environment;
using test_support::ForkedChild;
using test_support::TempTree;
using trusted_core::testing::outcomeOf;

// This id serves as the environment value, as the store's directory name and as the checkout in
// the generations that publish() prepares. publish() uses it whatever store it is given, so it is
// meant for stores opened for this checkout.
const std::string kCheckout = "checkout-1";
// The keys are taken from the composition's own constants, so a renamed variable does not leave
// these tests setting the old one.
const std::string kModeKey(Composition::modeEnvironmentKey);
const std::string kCheckoutKey(Composition::checkoutEnvironmentKey);

// Compositions over stores in a temporary tree, one directory per checkout;
// every checkout the factory was asked for is recorded.
class CoreServiceCompositionTest : public ::testing::Test {
protected:
    // Computes the path without creating anything. The factory makes the directory, so a checkout
    // that never reached the factory leaves no trace here.
    fs::path storeRoot(const std::string& checkoutID) const { return tree / "stores" / checkoutID; }

    // The lambda keeps a pointer to the fixture and must not be called after the fixture is gone.
    // It notes the checkout before it touches the disk, so an opening that fails halfway would
    // still show up in opened.
    Composition::StoreFactory factory() {
        return [this](const std::string& checkoutID) {
            opened.push_back(checkoutID);
            protected_view_store_test_support::makeDirectory(storeRoot(checkoutID));
            Store::Configuration configuration;
            configuration.root = storeRoot(checkoutID);
            configuration.checkoutID = checkoutID;
            configuration.limits = TrustedViewStoreLimits::canonicalVector();
            // A constant clock keeps the stores independent of when the tests run.
            configuration.now = [] { return Store::canonicalVectorMilliseconds; };
            return Store(configuration);
        };
    }
    Composition required(const std::string& checkoutID = kCheckout) {
        return Composition(Environment{{kModeKey, "required"}, {kCheckoutKey, checkoutID}}, factory());
    }

    // A one-file generation of `label`, prepared for publication over the
    // published view; published unless `leaveOpen`.
    static void publish(const Store& store, const std::string& label, bool leaveOpen = false) {
        // The generation has to exist before a publication can name its id. The view is read after
        // that, and its two hashes tell the store what the publication is based on. On an empty
        // store there is no view, so both go in as nullopt, as for the label "first".
        const auto generation =
            store.prepareGeneration(protected_view_store_test_support::oneFileGenerationInput(kCheckout, label));
        const auto current = store.currentView();
        // The request id comes from the label: "first" gives "request-first" and "second" gives
        // "request-second". Two publications in one store therefore need different labels to be
        // different requests.
        const auto prepared = store.freezeRebaseAndPrepare(
            "request-" + label, current ? std::optional(current->viewHash) : std::nullopt,
            current ? std::optional(current->overlayRouteHash) : std::nullopt, generation.generationID);
        // With leaveOpen the call stops after the preparation, which leaves one entry in the
        // store's transactions/pending directory and the published view as it was. Otherwise the
        // swap names the old view hash that the preparation returned.
        if (!leaveOpen) store.publishCAS(prepared.transactionID, prepared.oldViewHash);
    }

    // GoogleTest constructs a new fixture for each test, so neither the tree nor the list below
    // carries anything over from one test to the next.
    TempTree tree;
    std::vector<std::string> opened;
};

TEST_F(CoreServiceCompositionTest, TheEnvironmentDecidesTheModeAndRefusesABadBindingBeforeAnyStoreIsOpened) {
    struct Case {
        std::string name;
        Environment environment;
        std::string expected;
        std::vector<std::string> opened;
    };
    // The longest checkout id that is accepted. The table pairs it with one of 129 characters, so
    // both sides of the boundary are covered.
    const std::string longest(128, 'c');
    // An empty last column means the factory must not have been called, either because the mode is
    // disabled or because the binding was refused first. Mode texts are compared exactly, without
    // trimming or folding case. A checkout alongside a disabled or absent mode is refused even
    // when it is empty, so a variable that is set to nothing still counts as present.
    const std::vector<Case> cases = {
        {"empty environment", {}, "ok", {}},
        {"disabled", {{kModeKey, "disabled"}}, "ok", {}},
        {"required with a checkout", {{kModeKey, "required"}, {kCheckoutKey, kCheckout}}, "ok", {kCheckout}},
        {"checkout of 128 characters", {{kModeKey, "required"}, {kCheckoutKey, longest}}, "ok", {longest}},
        {"capital R", {{kModeKey, "Required"}, {kCheckoutKey, kCheckout}},
         "invalidInput(\"trusted data plane mode\")", {}},
        {"upper case disabled", {{kModeKey, "DISABLED"}}, "invalidInput(\"trusted data plane mode\")", {}},
        {"leading space", {{kModeKey, " required"}, {kCheckoutKey, kCheckout}},
         "invalidInput(\"trusted data plane mode\")", {}},
        {"empty mode", {{kModeKey, ""}}, "invalidInput(\"trusted data plane mode\")", {}},
        {"disabled with an empty checkout", {{kModeKey, "disabled"}, {kCheckoutKey, ""}},
         "invalidInput(\"disabled trusted checkout binding\")", {}},
        {"absent mode with a checkout", {{kCheckoutKey, kCheckout}},
         "invalidInput(\"disabled trusted checkout binding\")", {}},
        {"required without a checkout", {{kModeKey, "required"}}, "invalidInput(\"trusted checkout binding\")", {}},
        {"checkout of 129 characters", {{kModeKey, "required"}, {kCheckoutKey, std::string(129, 'c')}},
         "invalidInput(\"checkout id\")", {}},
        {"empty checkout", {{kModeKey, "required"}, {kCheckoutKey, ""}}, "invalidInput(\"checkout id\")", {}},
        {"dot", {{kModeKey, "required"}, {kCheckoutKey, "."}}, "invalidInput(\"checkout id\")", {}},
        {"dot dot", {{kModeKey, "required"}, {kCheckoutKey, ".."}}, "invalidInput(\"checkout id\")", {}},
        {"slash", {{kModeKey, "required"}, {kCheckoutKey, "a/b"}}, "invalidInput(\"checkout id\")", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so the record of the previous case has to go before the
        // next composition is built.
        opened.clear();
        // The optional lets the composition outlive the lambda that builds it. It stays empty when
        // the constructor throws, and the checks on a finished composition are then skipped.
        std::optional<Composition> composition;
        EXPECT_EQ(outcomeOf([&] { composition.emplace(c.environment, factory()); }), c.expected);
        EXPECT_EQ(opened, c.opened);
        if (!composition) continue;
        // Derived from the expected openings: {"checkout-1"} means a required composition with
        // that checkout and a store, while an empty list that still reaches this line means a
        // disabled one with neither.
        const bool isRequired = !c.opened.empty();
        EXPECT_EQ(composition->mode(), isRequired ? Mode::required : Mode::disabled);
        EXPECT_EQ(composition->checkoutID(), isRequired ? std::optional(c.opened.front()) : std::nullopt);
        EXPECT_EQ(composition->store() != nullptr, isRequired);
    }
    // Looks at the disk as well as the recorded calls: the refused id of 129 characters must not
    // have left a directory behind.
    EXPECT_FALSE(fs::exists(tree / "stores" / std::string(129, 'c')));
}

TEST_F(CoreServiceCompositionTest, AStoreThatCannotBeOpenedFailsTheConstructionWithItsOwnError) {
    // The return type has to be spelled out, because a lambda that only throws would be deduced to
    // return void and would not fit the factory type.
    const Composition::StoreFactory refusing = [](const std::string&) -> Store {
        throw TrustedViewStoreError::corruptStore("identity");
    };
    // The text must be the one thrown by the factory, so the constructor may neither wrap the
    // error nor replace it with one about the binding.
    EXPECT_EQ(outcomeOf([&] { Composition(Environment{{kModeKey, "required"}, {kCheckoutKey, kCheckout}}, refusing); }),
              "corruptStore(\"identity\")");
}

TEST_F(CoreServiceCompositionTest, ADisabledPreflightEncodesOnlyModeAndCountAndTouchesNothing) {
    // An empty environment counts as disabled, just as the explicit text does.
    const Composition composition(Environment{}, factory());
    const Receipt receipt = composition.preflight();
    EXPECT_EQ(receipt, (Receipt{Mode::disabled, std::nullopt, 0, std::nullopt}));
    EXPECT_EQ(receipt.encoded(), R"({"mode":"disabled","recoveredTransactionCount":0})");
    // Checks both ways of touching something: the factory was not called, and the temporary tree
    // holds no entry at all.
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(fs::is_empty(tree.root()));
}

TEST_F(CoreServiceCompositionTest, ARequiredPreflightRecoversTheStoreAgainOnEveryCall) {
    const Composition composition = required();
    // The test publishes through the composition's own store, so the preflight looks at the same
    // files.
    const Store& store = *composition.store();

    // Nothing published: no view hash in the receipt.
    Receipt receipt = composition.preflight();
    EXPECT_EQ(receipt, (Receipt{Mode::required, kCheckout, 0, std::nullopt}));
    EXPECT_EQ(receipt.encoded(), R"({"mode":"required","recoveredTransactionCount":0,"checkoutId":"checkout-1"})");

    publish(store, "first");
    // Taken before the second publication is prepared. That one is not swapped in, so this hash
    // must still be the current one in the receipts that follow.
    const std::string published = store.currentView()->viewHash;
    // A publication prepared and never swapped in: the next preflight
    // inspects and aborts it, the one after finds nothing left.
    publish(store, "second", true);
    receipt = composition.preflight();
    // The count is that of this call alone. The one pending transaction makes it 1 here and 0 on
    // the next call, while the view hash stays that of "first" in both.
    EXPECT_EQ(receipt, (Receipt{Mode::required, kCheckout, 1, published}));
    EXPECT_EQ(receipt.encoded(), R"({"mode":"required","recoveredTransactionCount":1,"currentViewHash":")" +
                                     published + R"(","checkoutId":"checkout-1"})");
    // The recovered transaction must be gone from the disk, not merely counted.
    EXPECT_TRUE(test_support::namesIn(storeRoot(kCheckout) / "transactions" / "pending").empty());
    EXPECT_EQ(composition.preflight(), (Receipt{Mode::required, kCheckout, 0, published}));
}

TEST_F(CoreServiceCompositionTest, ARequiredCompositionWithoutItsStoreRefusesItsPreflight) {
    Composition original = required();
    // Moving hands the store over together with the ability to run a preflight. The source still
    // says it is required but has a null store, and its preflight must then throw instead of
    // reporting an empty recovery as a success.
    const Composition moved = std::move(original);
    EXPECT_EQ(moved.preflight(), (Receipt{Mode::required, kCheckout, 0, std::nullopt}));
    EXPECT_EQ(original.mode(), Mode::required);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(original.store(), nullptr);        // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(outcomeOf([&] { original.preflight(); }), "unsupportedStore");  // NOLINT(bugprone-use-after-move)
}

TEST_F(CoreServiceCompositionTest, APreflightWaitsForTheStoreLockAndRecoversOnlyOnceItHoldsIt) {
    const Composition composition = required();
    publish(*composition.store(), "first");
    publish(*composition.store(), "second", true);
    const fs::path lock = storeRoot(kCheckout) / "store.lock";
    const fs::path pending = storeRoot(kCheckout) / "transactions" / "pending";

    // The lock is held by another process, in shared mode. That the preflight still has to wait
    // shows that it asks for a lock which a shared holder excludes.
    ForkedChild holder("trustedStoreLockHolder", {lock.string(), "shared"});
    ASSERT_TRUE(holder.awaitReady());
    std::optional<Receipt> receipt;
    // The call blocks for as long as the child holds the lock, so it needs a thread of its own to
    // leave this one free to release the child.
    std::thread preflight([&] { receipt = composition.preflight(); });
    const bool waiting = testing::awaitLockWaiter(lock, [] { return false; });
    // Counted before the release. A value of 1 shows that the waiting preflight has not yet
    // touched the pending transaction.
    const auto pendingWhileWaiting = test_support::namesIn(pending).size();
    holder.release();
    // Nothing between the start of the thread and this join may return early, since destroying a
    // joinable std::thread ends the process. The join also makes it valid to read the receipt from
    // this thread.
    preflight.join();
    EXPECT_EQ(holder.wait(), 0);
    EXPECT_TRUE(waiting);
    EXPECT_EQ(pendingWhileWaiting, 1u);
    // Stops here if the preflight delivered nothing, because the next line dereferences the
    // optional.
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->recoveredTransactionCount, 1);
    EXPECT_TRUE(test_support::namesIn(pending).empty());
}

TEST_F(CoreServiceCompositionTest, ALockThatCannotBeTakenFailsThePreflightAndRecoversNothing) {
    const Composition composition = required();
    publish(*composition.store(), "first");
    publish(*composition.store(), "second", true);
    const fs::path lock = storeRoot(kCheckout) / "store.lock";
    // Changing the permissions of the existing lock file is enough to make the store refuse it,
    // even though the file could still be opened. The refusal surfaces as "EIO".
    ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
    EXPECT_EQ(outcomeOf([&] { composition.preflight(); }), "EIO");
    // The pending transaction is still there, so recovery did not go ahead without the lock.
    EXPECT_EQ(test_support::namesIn(storeRoot(kCheckout) / "transactions" / "pending").size(), 1u);
}

// A recovery that fails fails the preflight with the store's own error, the
// one the store's recover() gives for the same files.
TEST_F(CoreServiceCompositionTest, ARecoveryThatFailsFailsThePreflightWithTheStoresOwnError) {
    const Composition composition = required();
    publish(*composition.store(), "first");
    publish(*composition.store(), "second", true);
    const fs::path pending = storeRoot(kCheckout) / "transactions" / "pending";
    const auto names = test_support::namesIn(pending);
    ASSERT_EQ(names.size(), 1u);
    for (const auto& name : names) {
        // The replacement is well-formed JSON under the same file name, but it has none of a
        // transaction's content.
        test_support::writeFile(pending / name, "{\"not\":\"a transaction\"}", 0400);
    }
    // The error is not spelled out. The test asks only that there is one and that a direct
    // recover() gives the same. The second call meets the same files because a failed recovery
    // leaves the pending names in place, which the last line checks.
    const std::string refused = outcomeOf([&] { composition.preflight(); });
    EXPECT_NE(refused, "ok");
    EXPECT_EQ(outcomeOf([&] { composition.store()->recover(); }), refused);
    EXPECT_EQ(test_support::namesIn(pending), names);
}

TEST_F(CoreServiceCompositionTest, ReceiptsEncodeTheirKeysInTheirFixedOrderAndDecodeBack) {
    const std::string hash(64, 'a');
    struct Case {
        Receipt receipt;
        std::string json;
    };
    // Absent values are left out of the JSON instead of being written as null. The rows also show
    // that a receipt is plain data: a required one without a checkout and a count of -1 are
    // encoded and decoded as they stand.
    const std::vector<Case> cases = {
        {{Mode::disabled, std::nullopt, 0, std::nullopt}, R"({"mode":"disabled","recoveredTransactionCount":0})"},
        {{Mode::required, "c", 7, hash},
         R"({"mode":"required","recoveredTransactionCount":7,"currentViewHash":")" + hash + R"(","checkoutId":"c"})"},
        {{Mode::required, std::nullopt, 3, hash},
         R"({"mode":"required","recoveredTransactionCount":3,"currentViewHash":")" + hash + R"("})"},
        {{Mode::required, "c", -1, std::nullopt}, R"({"mode":"required","recoveredTransactionCount":-1,"checkoutId":"c"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(c.receipt.encoded(), c.json);
        EXPECT_EQ(Receipt::decode(c.json), c.receipt);
    }
    // Keys in any order, optional ones null: the same receipt.
    EXPECT_EQ(Receipt::decode(R"({"checkoutId":"c","recoveredTransactionCount":2,"mode":"required"})"),
              (Receipt{Mode::required, "c", 2, std::nullopt}));
    EXPECT_EQ(Receipt::decode(R"({"mode":"disabled","recoveredTransactionCount":0,"currentViewHash":null})"),
              (Receipt{Mode::disabled, std::nullopt, 0, std::nullopt}));
}

TEST_F(CoreServiceCompositionTest, DecodingRefusesAReceiptWithoutModeOrCountOrWithValuesOfTheWrongKind) {
    struct Case {
        std::string json;
        JsonError::Case expected;
    };
    // Each row has one defect. An unknown mode text is reported as a wrong type, a count of 1.5
    // has a case of its own, and a repeated key is refused even when both values are equal.
    const std::vector<Case> cases = {
        {R"({"recoveredTransactionCount":0})", JsonError::Case::missingKey},
        {R"({"mode":"disabled"})", JsonError::Case::missingKey},
        {R"({"mode":"Required","recoveredTransactionCount":0})", JsonError::Case::wrongType},
        {R"({"mode":"","recoveredTransactionCount":0})", JsonError::Case::wrongType},
        {R"({"mode":1,"recoveredTransactionCount":0})", JsonError::Case::wrongType},
        {R"({"mode":"disabled","recoveredTransactionCount":"0"})", JsonError::Case::wrongType},
        {R"({"mode":"disabled","recoveredTransactionCount":1.5})", JsonError::Case::fractional},
        {R"({"mode":"required","recoveredTransactionCount":0,"checkoutId":7})", JsonError::Case::wrongType},
        {R"({"mode":"required","recoveredTransactionCount":0,"currentViewHash":[]})", JsonError::Case::wrongType},
        {R"(["disabled",0])", JsonError::Case::wrongType},
        {R"({"mode":"disabled","recoveredTransactionCount":0)", JsonError::Case::invalidJson},
        {R"({"mode":"disabled","mode":"disabled","recoveredTransactionCount":0})", JsonError::Case::duplicateKey},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // Stays empty if decoding succeeds, so a wrongly accepted receipt fails the comparison
        // below. An exception of another type is not caught here and fails the test by itself.
        std::optional<JsonError::Case> refused;
        try {
            Receipt::decode(c.json);
        } catch (const JsonError& error) {
            refused = error.errorCase();
        }
        EXPECT_EQ(refused, std::optional(c.expected));
    }
}

TEST(CoreServiceCompositionModeTest, OnlyTheTwoExactTextsAreModes) {
    EXPECT_EQ(dataPlaneModeFromRawValue("disabled"), std::optional(Mode::disabled));
    EXPECT_EQ(dataPlaneModeFromRawValue("required"), std::optional(Mode::required));
    // Near misses by case, by a trailing space and by emptiness, plus a plausible word that is no
    // mode.
    for (const std::string text : {"", "Disabled", "required ", "enabled"}) {
        EXPECT_EQ(dataPlaneModeFromRawValue(text), std::nullopt) << text;
    }
    EXPECT_EQ(rawValue(Mode::disabled), "disabled");
    EXPECT_EQ(rawValue(Mode::required), "required");
}

// A system root laid out like the production one, owned by root.
class ProductionCoreServiceCompositionTest : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test body from running, so the bodies can rely on the directories
    // made here.
    void SetUp() override {
        if (!test_support::runningAsRoot()) {
            GTEST_SKIP() << "the production store requires effective user 0 and a root-owned system root";
        }
        // The parents come first, because create_directory makes a single level. Permissions are
        // set explicitly afterwards so that the umask of the test run has no say in them.
        for (const fs::path& part : {system(), system() / "Library", system() / "Library" / "Application Support"}) {
            fs::create_directory(part);
            ::chmod(part.c_str(), 0755);
            ::chown(part.c_str(), 0, 0);
        }
    }
    fs::path system() const { return tree.root() / "system"; }
    // Replaces the two facts about the machine that these tests vary: where the system root lies
    // and which user the process appears to run as.
    Store::ProductionMachine machine(std::uint32_t user = 0) const {
        Store::ProductionMachine value;
        value.systemRoot = system();
        value.effectiveUserID = [user] { return user; };
        return value;
    }

    TempTree tree;
};

TEST_F(ProductionCoreServiceCompositionTest, TheProductionStoreOpensBelowTheTrustedCoreBaseWithTheProductionLimits) {
    const Environment environment{{kModeKey, "required"}, {kCheckoutKey, kCheckout}};
    const Composition composition = Composition::production(environment, machine());
    ASSERT_NE(composition.store(), nullptr);
    EXPECT_EQ(composition.store()->root(),
              system() / "Library" / "Application Support" / "Quillbank" / "TrustedCore" / kCheckout);
    // The limits are written as plain numbers, so a changed production default shows up here. In
    // larger units they are 512 MiB for an object, 4 MiB for a read, 2 GiB for a write assembly
    // and 24 hours for its lifetime. The 2 GiB is one more than a signed 32-bit integer can hold.
    const TrustedViewStoreLimits limits = composition.store()->limits();
    EXPECT_EQ(limits.maximumGenerationEntries, 100000);
    EXPECT_EQ(limits.maximumObjectBytes, 536870912);
    EXPECT_EQ(limits.maximumReadBytes, 4194304);
    EXPECT_EQ(limits.maximumOverlayOperations, 100000);
    EXPECT_EQ(limits.maximumRecoveryTransactions, 10000);
    EXPECT_EQ(limits.maximumLeases, 10000);
    EXPECT_EQ(limits.maximumLeaseTombstones, 10000);
    EXPECT_EQ(limits.maximumWriteAssemblies, 1024);
    EXPECT_EQ(limits.maximumWriteAssemblyBytes, 2147483648);
    EXPECT_EQ(limits.maximumWriteAssemblyLifetimeMilliseconds, 86400000);
    EXPECT_EQ(composition.preflight(), (Receipt{Mode::required, kCheckout, 0, std::nullopt}));
}

TEST_F(ProductionCoreServiceCompositionTest, OutsideRootTheProductionStoreRefusesAndNothingIsCreated) {
    const Environment environment{{kModeKey, "required"}, {kCheckoutKey, kCheckout}};
    // The process really runs as root here and only the machine reports user 501, so the refusal
    // must come from the reported id and not from a failing system call.
    EXPECT_EQ(outcomeOf([&] { Composition::production(environment, machine(501)); }), "unsupportedStore");
    EXPECT_FALSE(fs::exists(system() / "Library" / "Application Support" / "Quillbank"));
}

}  // namespace orvel::trusted_core::core_service_composition_tests
