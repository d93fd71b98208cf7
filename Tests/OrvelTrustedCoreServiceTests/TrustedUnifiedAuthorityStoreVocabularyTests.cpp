/*
 * Pins down the text, JSON, hash and equality rules of the authority store's enumerations, errors
 * and identities, and how its lifecycle barrier calls a handler. Two template helpers turn an
 * index into an enumeration value by a cast, so the lists and counts passed to them rest on values
 * numbered from zero without gaps. The callback failure tests start from a std::exception_ptr and
 * check the description drawn from it; the failure primary test goes the other way and gets an
 * exception_ptr back. The tests share no state.
 */
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include <gtest/gtest.h>

#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/TrustedUnifiedAuthorityLifecycle.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedAuthorityStore/TrustedUnifiedAuthorityStore.hpp"
#include "OrvelTrustedCoreService/TrustedUnifiedCanonical.hpp"
#include "OrvelTrustedCoreServiceTests/UnifiedRecordTestSupport.hpp"
#include "Platform/Files/PosixError.hpp"

namespace orvel::trusted_core_service {
namespace trusted_unified_authority_store_vocabulary_tests {

using Attempt = TrustedUnifiedAuthorityCleanupRecord::Attempt;
using Stage = TrustedUnifiedAuthorityFailureProduct::Stage;
using Completion = TrustedUnifiedAuthorityLifecycleTerminal::Completion;
using Point = TrustedUnifiedAuthorityLifecyclePoint;
using Resource = TrustedUnifiedAuthorityResource;

// Sits in a named namespace because the callback test expects its fully qualified type name as
// text. Renaming it or moving it to another namespace means changing both strings there.
struct NamespacedFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Every value of an enumeration, in case order, against its exact raw text;
// the text with a capital first letter names nothing.
template <typename E>
void expectRawTexts(const std::vector<std::string_view>& names) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The index is the value, so a name listed out of declaration order fails here.
        const auto value = static_cast<E>(i);
        EXPECT_EQ(rawValue(value), names[i]);
        EXPECT_EQ(fromRawValue<E>(names[i]), value);
        std::string capital(names[i]);
        // Works for a lowercase ASCII first letter: 'r' is 114, 114 - 97 + 65 = 82, which is 'R',
        // so "rootDescriptor" becomes "RootDescriptor". An empty name has no first letter to
        // change and must not be listed.
        capital[0] = static_cast<char>(capital[0] - 'a' + 'A');
        EXPECT_FALSE(fromRawValue<E>(capital).has_value()) << capital;
        // The JSON form is the raw text as one string.
        const std::string json = "\"" + std::string(names[i]) + "\"";
        EXPECT_EQ(TrustedUnifiedCanonical::data(value), json);
        EXPECT_EQ(TrustedUnifiedCanonical::decode<E>(json), value);
        // A string that names no value is reported as wrongType, the same case as a value of the
        // wrong JSON kind, so callers see no separate error for an unknown name.
        EXPECT_EQ(unified_record_test_support::decodeFailure<E>("\"" + capital + "\""),
                  platform::json::JsonError::Case::wrongType);
    }
    EXPECT_FALSE(fromRawValue<E>("").has_value());
}

TEST(TrustedUnifiedAuthorityStoreVocabulary, EnumerationsTravelAsTheirExactRawTexts) {
    // The loop runs to the end of the list, not of the enumeration, so a newly declared value is
    // covered once its text is added here in the same position.
    expectRawTexts<Resource>({"rootDescriptor", "journalDescriptor", "lockDescriptor", "authorityLockHold"});
    expectRawTexts<Attempt>({"scopedUnlock", "descriptorClose"});
    expectRawTexts<Stage>({"initialization", "operation"});
    expectRawTexts<Completion>({"completed", "completedWithCleanupFailures"});
    EXPECT_EQ(TrustedUnifiedCanonical::decode<TrustedUnifiedAuthorityFailpoint>("\"afterRootSynced\""),
              TrustedUnifiedAuthorityFailpoint::afterRootSynced);
}

// Every value of an enumeration hashes as its raw text does.
template <typename E>
void expectHashedByRawText(std::size_t count) {
    // A count above the number of declared values would cast to something that has no name, so
    // each count has to match its enumeration.
    for (std::size_t i = 0; i < count; ++i) {
        const auto value = static_cast<E>(i);
        EXPECT_EQ(std::hash<E>{}(value), std::hash<std::string_view>{}(text(value))) << text(value);
    }
}

TEST(TrustedUnifiedAuthorityStoreVocabulary, EnumerationsHashByTheirRawTexts) {
    expectHashedByRawText<TrustedUnifiedAuthorityFailpoint>(allTrustedUnifiedAuthorityFailpoints.size());
    expectHashedByRawText<Resource>(4);
    expectHashedByRawText<Attempt>(2);
    expectHashedByRawText<Stage>(2);
    expectHashedByRawText<Completion>(2);
    expectHashedByRawText<Point>(8);
    expectHashedByRawText<TrustedUnifiedAuthorityStore::TrustedGovernedStoreDescriptor>(3);
    // The set drops duplicates, so a size of 16 proves that the list holds sixteen different
    // failpoints. Listing one twice in place of another would give 15. Building the set also uses
    // the hash checked above.
    const std::unordered_set<TrustedUnifiedAuthorityFailpoint> failpoints(allTrustedUnifiedAuthorityFailpoints.begin(),
                                                                          allTrustedUnifiedAuthorityFailpoints.end());
    EXPECT_EQ(failpoints.size(), 16u);
}

TEST(TrustedUnifiedAuthorityStoreVocabulary, LifecyclePointsKeepTheirOrderAndNames) {
    const std::vector<std::string_view> names{
        "beforeScopedRelease",           "afterScopedRelease",
        "beforeScopedProductAppend",     "beforeFailureSinkCallback",
        "afterExternalWaiterRegistered", "beforeTerminalOwnershipReversal",
        "beforeTerminalCleanupCallback", "beforeTerminalPublication",
    };
    // Lifecycle points go through text() and their own parse function here, rather than rawValue
    // and fromRawValue. The index ties each name to its place, so reordering the points fails even
    // when all names survive.
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(text(static_cast<Point>(i)), names[i]);
        EXPECT_EQ(parseTrustedUnifiedAuthorityLifecyclePoint(names[i]), static_cast<Point>(i));
    }
    EXPECT_FALSE(parseTrustedUnifiedAuthorityLifecyclePoint("BeforeScopedRelease").has_value());
}

TEST(TrustedUnifiedAuthorityStoreVocabulary, GovernedDescriptorsTravelAsTheirNames) {
    using Governed = TrustedUnifiedAuthorityStore::TrustedGovernedStoreDescriptor;
    // std::pair deduces const char* for the name, so literals of different lengths still give one
    // pair type and can share this list.
    for (const auto& [descriptor, name] : {std::pair{Governed::authorityLock, "authorityLock"},
                                           std::pair{Governed::journal, "journal"}, std::pair{Governed::root, "root"}}) {
        EXPECT_EQ(text(descriptor), name);
        EXPECT_EQ(parseTrustedGovernedStoreDescriptor(name), descriptor);
    }
    EXPECT_FALSE(parseTrustedGovernedStoreDescriptor("Journal").has_value());
    // "lockDescriptor" is a valid text of the resource enumeration, yet it must not parse here:
    // the lock is called "authorityLock" in this vocabulary, and the two sets of names are not
    // interchangeable.
    EXPECT_FALSE(parseTrustedGovernedStoreDescriptor("lockDescriptor").has_value());
}

TEST(TrustedUnifiedAuthorityStoreVocabulary, ClosedStoreErrorCarriesTheLabel) {
    const TrustedUnifiedAuthorityStoreClosed closed("decide(_:)");
    EXPECT_EQ(closed.operation(), "decide(_:)");
    EXPECT_EQ(closed, TrustedUnifiedAuthorityStoreClosed("decide(_:)"));
    EXPECT_FALSE(closed == TrustedUnifiedAuthorityStoreClosed("rebind(_:)"));
    // Looks for the label inside the message instead of comparing the whole message, so the
    // wording around it may change.
    EXPECT_NE(std::string(closed.what()).find("decide(_:)"), std::string::npos);
}

struct CallbackCase {
    const char* name;
    // An exception_ptr lets one table hold unrelated thrown types, even an int, without slicing
    // them to a common base.
    std::exception_ptr error;
    std::string typeName;
    std::string domain;
    std::int64_t code;
    std::string described;
};

TEST(TrustedUnifiedAuthorityStoreVocabulary, CallbackFailureDescribesTheErrorAsTheBridgeReportsIt) {
    // The rows show two rules. An error that carries a system code reports its category name as
    // domain and that code, such as "generic" with EACCES. Other errors report their type name as
    // domain and the code 1; the thrown int 42 also gets 1, not 42, and an empty description
    // because it has no what(). For system errors the expected text comes from an equally built
    // exception, since the message wording depends on the platform.
    const std::vector<CallbackCase> cases{
        {"system error", std::make_exception_ptr(std::system_error(EACCES, std::generic_category(), "open")),
         "std::system_error", "generic", EACCES,
         std::system_error(EACCES, std::generic_category(), "open").what()},
        {"posix error", std::make_exception_ptr(platform::files::PosixError(ENOSPC)),
         "orvel::platform::files::PosixError", "generic", ENOSPC, platform::files::PosixError(ENOSPC).what()},
        {"runtime error", std::make_exception_ptr(std::runtime_error("verifier refused")), "std::runtime_error",
         "std::runtime_error", 1, "verifier refused"},
        {"namespaced type",
         std::make_exception_ptr(NamespacedFailure("nope")),
         "orvel::trusted_core_service::trusted_unified_authority_store_vocabulary_tests::NamespacedFailure",
         "orvel::trusted_core_service::trusted_unified_authority_store_vocabulary_tests::NamespacedFailure", 1,
         "nope"},
        {"not an exception", std::make_exception_ptr(42), "int", "int", 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TrustedUnifiedAuthorityCallbackFailure failure(c.error);
        EXPECT_EQ(failure.typeName, c.typeName);
        EXPECT_EQ(failure.errorDomain, c.domain);
        EXPECT_EQ(failure.errorCode, c.code);
        EXPECT_EQ(failure.describedValue, c.described);
        // Equal exception_ptrs refer to the same exception object, so this shows that the original
        // error is kept beside its description.
        EXPECT_EQ(failure.error, c.error);
    }
}

TEST(TrustedUnifiedAuthorityStoreVocabulary, CallbackFailuresCompareTheirDescriptionsNotTheErrorObjects) {
    const TrustedUnifiedAuthorityCallbackFailure a(std::make_exception_ptr(std::runtime_error("x")));
    const TrustedUnifiedAuthorityCallbackFailure b(std::make_exception_ptr(std::runtime_error("x")));
    // Two separate make_exception_ptr calls create two objects. If the pointers were equal, the
    // next check would not show that comparison ignores them, hence the assertion that stops the
    // test.
    ASSERT_NE(a.error, b.error);
    EXPECT_EQ(a, b);
    EXPECT_FALSE(a == TrustedUnifiedAuthorityCallbackFailure(std::make_exception_ptr(std::runtime_error("y"))));
    // Same message but another type, so the text alone does not make two failures equal.
    EXPECT_FALSE(a == TrustedUnifiedAuthorityCallbackFailure(std::make_exception_ptr(std::logic_error("x"))));
}

TEST(TrustedUnifiedAuthorityStoreVocabulary, FailurePrimaryGivesBackItsCauseAsAnError) {
    const auto authority =
        TrustedUnifiedAuthorityFailurePrimary::authority(TrustedUnifiedAuthorityError::corruptStore("poisoned"));
    // rethrow_exception does not return, so control reaches the handler if the type matches. An
    // exception of another type leaves the test body and is reported as a failure.
    try {
        std::rethrow_exception(authority.error());
    } catch (const TrustedUnifiedAuthorityError& error) {
        EXPECT_EQ(error, TrustedUnifiedAuthorityError::corruptStore("poisoned"));
    }
    const auto thrown = std::make_exception_ptr(std::runtime_error("sink"));
    const auto callback =
        TrustedUnifiedAuthorityFailurePrimary::callback(TrustedUnifiedAuthorityCallbackFailure(thrown));
    // The callback cause comes back as the very object that was thrown, not as a new error built
    // from its description.
    EXPECT_EQ(callback.error(), thrown);
    EXPECT_FALSE(authority == callback);
    // Both errors carry "poisoned"; what differs is the kind of error, and that must be enough.
    EXPECT_FALSE(authority == TrustedUnifiedAuthorityFailurePrimary::authority(
                                  TrustedUnifiedAuthorityError::insecureLayout("poisoned")));
}

TEST(TrustedUnifiedAuthorityStoreVocabulary, ScopeIdentityCoversNumberAndLabel) {
    const TrustedUnifiedAuthorityScopeIdentity a{7, "decide(_:)"};
    const TrustedUnifiedAuthorityScopeIdentity b{7, "rebind(_:)"};
    EXPECT_FALSE(a == b);
    // The extra parentheses keep the preprocessor from splitting the braced initializer at its
    // comma into two macro arguments.
    EXPECT_FALSE(a == (TrustedUnifiedAuthorityScopeIdentity{8, "decide(_:)"}));
    EXPECT_EQ(a, (TrustedUnifiedAuthorityScopeIdentity{7, "decide(_:)"}));
    EXPECT_EQ(std::hash<TrustedUnifiedAuthorityScopeIdentity>{}(a),
              std::hash<TrustedUnifiedAuthorityScopeIdentity>{}(TrustedUnifiedAuthorityScopeIdentity{7, "decide(_:)"}));
    // Inserting a twice leaves two entries. Since a and b share the number 7, the label has to
    // take part in equality for b to stay.
    const std::unordered_set<TrustedUnifiedAuthorityScopeIdentity> scopes{a, b, a};
    EXPECT_EQ(scopes.size(), 2u);
}

TEST(TrustedUnifiedAuthorityStoreVocabulary, BarrierCallsItsHandlerOutsideItsLock) {
    TrustedUnifiedAuthorityLifecycleBarrier barrier;
    barrier.announce(Point::beforeScopedRelease);  // no handler: nothing happens
    std::vector<Point> seen;
    bool lockWasFree = false;
    barrier.install([&](Point point) {
        seen.push_back(point);
        lockWasFree = barrier.lock.try_lock();
        // A successful try_lock takes the lock, so it must be given back here, or it would stay
        // held after the handler ends.
        if (lockWasFree) barrier.lock.unlock();
        throw std::runtime_error("observer fault");
    });
    // The handler throws, and nothing here catches it, so announce has to swallow the exception
    // for the checks below to run.
    barrier.announce(Point::beforeTerminalPublication);
    // One entry means that the announcement made before install was dropped, not kept and replayed
    // to the new handler.
    EXPECT_EQ(seen, std::vector<Point>{Point::beforeTerminalPublication});
    EXPECT_TRUE(lockWasFree);
}

}  // namespace trusted_unified_authority_store_vocabulary_tests
}  // namespace orvel::trusted_core_service
