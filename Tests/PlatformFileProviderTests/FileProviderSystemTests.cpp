/*
 * Exercises a fake drive host that keeps a list of registered domains, logs its calls and can be
 * told to fail, hold or lose coming ones, and a second host that has no drive service behind it. A
 * test first arms a behaviour through a setter, then makes calls, and finally looks at the log,
 * the error or the domains that are left. The blocking calls report failure by throwing
 * FileProviderError, while the calls on a manager hand an optional error to a completion.
 */
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/FileProvider/FakeFileProviderSystem.hpp"
#include "Platform/FileProvider/UnavailableFileProviderSystem.hpp"

namespace orvel::platform::file_provider {
namespace {

using Kind = FakeFileProviderCall::Kind;

// Every domain made here has the same identifier, whatever the epoch. That lets drive() without an
// epoch remove or look up a domain registered as drive("e1"), while comparing whole domains still
// shows whether the user information was kept.
FileProviderDomain drive(std::optional<std::string> epoch = std::nullopt, std::string name = "Quillbank") {
    FileProviderDomain domain{"com.vorne.orvel.drive", std::move(name), std::nullopt};
    if (epoch) domain.userInfo = FileProviderDomain::UserInfo{{"quillbankGenerationEpoch", *epoch}};
    return domain;
}

std::optional<FileProviderError> completionError(FileProviderManager& manager, bool signal) {
    // The outer optional tells whether the completion ran, the inner one holds the error it was
    // given. Assigning an empty error still fills the outer one, so success and a completion that
    // was never called stay distinct.
    std::optional<std::optional<FileProviderError>> seen;
    // Captures a local by reference, so this helper fits only managers that run the completion
    // before their call returns.
    auto completion = [&](std::optional<FileProviderError> error) { seen = std::move(error); };
    if (signal) {
        manager.signalEnumerator(FileProviderItemIdentifier::workingSet, completion);
    } else {
        manager.evictItem(FileProviderItemIdentifier::rootContainer, completion);
    }
    EXPECT_TRUE(seen.has_value()) << "the completion ran";
    return seen.value_or(std::nullopt);
}

TEST(FakeFileProviderSystem, RecordsEveryCallInOrder) {
    FakeFileProviderSystem host;
    std::vector<std::string> observed;
    // The observer collects the same texts as the host's own log, and both are compared with one
    // expected list at the end.
    host.setCallObserver([&](const FakeFileProviderCall& call) { observed.push_back(call.text()); });
    host.addDomain(drive("e1"));
    EXPECT_EQ(host.listDomains(), std::vector<FileProviderDomain>{drive("e1")});
    auto manager = host.manager(drive());
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(completionError(*manager, true), std::nullopt);
    EXPECT_EQ(completionError(*manager, false), std::nullopt);
    EXPECT_EQ(host.removeDomain(drive(), DomainRemovalMode::removeAll), std::nullopt);
    // The removal line has no epoch although the registered domain had one: the text describes the
    // domain passed to the call, not the one found in the list.
    const std::vector<std::string> expected = {
        "addDomain com.vorne.orvel.drive 'Quillbank' quillbankGenerationEpoch=e1",
        "getDomains",
        "manager com.vorne.orvel.drive",
        "signalEnumerator com.vorne.orvel.drive NSFileProviderWorkingSetContainerItemIdentifier",
        "evictItem com.vorne.orvel.drive NSFileProviderRootContainerItemIdentifier",
        "removeDomain com.vorne.orvel.drive 'Quillbank' removeAll",
    };
    EXPECT_EQ(host.callTexts(), expected);
    EXPECT_EQ(observed, expected);
    EXPECT_EQ(host.callCount(Kind::getDomains), 1u);
    EXPECT_TRUE(host.registeredDomains().empty());
}

TEST(FakeFileProviderSystem, ScriptedListingFailuresComeFirstThenTheDomains) {
    FakeFileProviderSystem host;
    host.setRegisteredDomains({drive("e1")});
    // The count is used up by listings: the first two throw, and the third reaches the registered
    // domains.
    host.failNextListings(FileProviderError::operationFailed("busy"), 2);
    for (int i = 0; i < 2; ++i) {
        try {
            host.listDomains();
            ADD_FAILURE() << "listing " << i << " should fail";
        } catch (const FileProviderError& error) {
            EXPECT_EQ(error, FileProviderError::operationFailed("busy"));
            // The message puts a fixed sentence before the detail given to operationFailed, so
            // both parts are checked.
            EXPECT_STREQ(error.what(), "the drive host reported a failure: busy");
        }
    }
    EXPECT_EQ(host.listDomains().size(), 1u);
}

TEST(FakeFileProviderSystem, AHeldListingAnswersOnlyWhenToldAndAnAbandonedOneFails) {
    FakeFileProviderSystem host;
    host.setRegisteredDomains({drive("e1")});
    // Holding stays in force after answerHeldListings, which the second half of this test needs
    // for its blocking listing.
    host.holdListings(true);
    std::vector<DomainListingResult> answers;
    host.getDomains([&](DomainListingResult result) { answers.push_back(std::move(result)); });
    EXPECT_TRUE(answers.empty());
    EXPECT_EQ(host.heldListingCount(), 1u);
    host.answerHeldListings();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].domains, std::vector<FileProviderDomain>{drive("e1")});

    // A blocking listing waits until the host drops its request.
    auto pending = std::async(std::launch::async, [&] { return host.listDomains(); });
    while (host.heldListingCount() == 0) std::this_thread::yield();
    // The loop above waits until the other thread's request is really held. Abandoning any earlier
    // would find nothing to drop, and the listing would then wait with nobody left to end it.
    host.abandonHeldListings();
    try {
        pending.get();
        ADD_FAILURE() << "an abandoned listing has no answer";
    } catch (const FileProviderError& error) {
        EXPECT_EQ(error.code(), FileProviderError::Code::listingAbandoned);
    }
}

TEST(FakeFileProviderSystem, UserInformationCases) {
    struct Case {
        const char* name;
        bool supported;
        bool addKeeps;
        bool lose;
        // Nullopt means the domain is still listed but without user information, as drive() builds
        // it.
        std::optional<std::string> listedEpoch;
    };
    // The first row is the one in which the information survives; each of the others changes one
    // switch and loses it. The domain itself must stay listed in all four.
    const std::vector<Case> cases = {
        {"kept", true, true, false, "e1"},
        {"earlier system keeps none", false, true, false, std::nullopt},
        {"lost after adding", true, true, true, std::nullopt},
        {"never kept by the add", true, false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        FakeFileProviderSystem host;
        host.setSupportsDomainUserInfo(c.supported);
        host.setAddKeepsUserInfo(c.addKeeps);
        EXPECT_EQ(host.supportsDomainUserInfo(), c.supported) << c.name;
        host.addDomain(drive("e1"));
        if (c.lose) host.loseUserInfo("com.vorne.orvel.drive");
        const auto listed = host.listDomains();
        ASSERT_EQ(listed.size(), 1u) << c.name;
        EXPECT_EQ(listed[0], drive(c.listedEpoch)) << c.name;
    }
}

TEST(FakeFileProviderSystem, ADomainVanishesBetweenTwoListings) {
    FakeFileProviderSystem host;
    host.setRegisteredDomains({drive("e1"), {"other", "Other", std::nullopt}});
    // The number counts listings that still show the domain: with 1, the first listing returns
    // both domains and the second only "other".
    host.removeAfterListings("com.vorne.orvel.drive", 1);
    EXPECT_EQ(host.listDomains().size(), 2u);
    const auto second = host.listDomains();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].identifier, "other");
}

TEST(FakeFileProviderSystem, RemovalModesAndFailures) {
    FakeFileProviderSystem host;
    host.setPreservedLocation(std::filesystem::path("/home/u/Preserved/Quillbank"));
    host.setRegisteredDomains({drive("e1")});
    EXPECT_EQ(host.removeDomain(drive(), DomainRemovalMode::preserveDirtyUserData),
              std::filesystem::path("/home/u/Preserved/Quillbank"));
    // The removal above has already taken the domain out, so removing it again is an error.
    EXPECT_THROW(host.removeDomain(drive(), DomainRemovalMode::removeAll), FileProviderError);

    host.setRegisteredDomains({drive("e1")});
    // The scripted failure is spent on the next removal. The one after it succeeds without any
    // resetting.
    host.failNextRemove(FileProviderError::operationFailed("denied"));
    EXPECT_THROW(host.removeDomain(drive(), DomainRemovalMode::removeAll), FileProviderError);
    EXPECT_EQ(host.registeredDomains().size(), 1u) << "a failed removal keeps the domain";
    EXPECT_EQ(host.removeDomain(drive(), DomainRemovalMode::removeAll), std::nullopt)
        << "removeAll never reports a place";

    // The list is empty at this point, so finding it empty afterwards shows that a failed addition
    // registers nothing.
    host.failNextAdd(FileProviderError::operationFailed("quota"));
    EXPECT_THROW(host.addDomain(drive("e2")), FileProviderError);
    EXPECT_TRUE(host.registeredDomains().empty());
}

// What a test throws for the caller's process dying: not an error the
// caller could catch as one.
struct FakeHostLostCompletion {
    // Tells which hook threw, so that the handler can check that it was the armed one.
    std::string call;
};

TEST(FakeFileProviderSystem, AnAdditionOrRemovalWhoseCompletionIsLostStillTakesEffect) {
    FakeFileProviderSystem host;
    host.setPreservedLocation(std::filesystem::path("/home/u/Preserved"));
    // The hook runs after the domain has been registered, which is why the list holds "e1"
    // although addDomain never returned to its caller.
    host.loseNextAddCompletion([] { throw FakeHostLostCompletion{"add"}; });
    try {
        host.addDomain(drive("e1"));
        ADD_FAILURE() << "the addition returned";
    } catch (const FakeHostLostCompletion& lost) {
        EXPECT_EQ(lost.call, "add");
    }
    EXPECT_EQ(host.registeredDomains(), std::vector<FileProviderDomain>{drive("e1")});
    host.addDomain(drive("e2"));  // one call only: the next one completes
    // Adding a domain whose identifier is already registered replaces the entry: one domain with
    // "e2" remains, not two.
    EXPECT_EQ(host.registeredDomains(), std::vector<FileProviderDomain>{drive("e2")});

    host.loseNextRemoveCompletion([] { throw FakeHostLostCompletion{"remove"}; });
    try {
        host.removeDomain(drive(), DomainRemovalMode::preserveDirtyUserData);
        ADD_FAILURE() << "the removal returned";
    } catch (const FakeHostLostCompletion& lost) {
        EXPECT_EQ(lost.call, "remove");
    }
    EXPECT_TRUE(host.registeredDomains().empty());
    // The removal is logged although its completion was lost.
    EXPECT_EQ(host.callCount(Kind::removeDomain), 1u);

    // A hook that returns lets the call complete; a failing call never
    // reaches the hook, which stays armed for the next one.
    int reached = 0;
    host.loseNextRemoveCompletion([&] { ++reached; });
    // Both the failure and the hook are armed for the same removal. The failure wins, the domain
    // stays and the count stays at 0. The second removal then reaches the hook, which returns, so
    // the preserved place is reported as usual.
    host.failNextRemove(FileProviderError::noSuchDomain("com.vorne.orvel.drive"));
    host.addDomain(drive("e3"));
    EXPECT_THROW(host.removeDomain(drive(), DomainRemovalMode::preserveDirtyUserData), FileProviderError);
    EXPECT_EQ(reached, 0);
    EXPECT_EQ(host.removeDomain(drive(), DomainRemovalMode::preserveDirtyUserData),
              std::filesystem::path("/home/u/Preserved"));
    EXPECT_EQ(reached, 1);
}

TEST(FakeFileProviderSystem, IdentifiersMatchByCanonicalEquivalence) {
    FakeFileProviderSystem host;
    // Here the last letter is one code point in two bytes; the lookups below spell it as a plain e
    // followed by the combining accent U+0301. The identifiers are 5 and 6 bytes long, so
    // comparing bytes would find no match.
    host.setRegisteredDomains({{"caf\xC3\xA9", "Cafe", std::nullopt}});  // precomposed e-acute
    EXPECT_NE(host.manager({"cafe\xCC\x81", "Cafe", std::nullopt}), nullptr);
    EXPECT_NO_THROW(host.removeDomain({"cafe\xCC\x81", "Cafe", std::nullopt}, DomainRemovalMode::removeAll));
    EXPECT_TRUE(host.registeredDomains().empty());
}

TEST(FakeFileProviderSystem, ManagersAndTheirScriptedErrors) {
    FakeFileProviderSystem host;
    EXPECT_EQ(host.manager(drive()), nullptr) << "no manager for an unregistered domain";
    // From here on a manager is given for a domain that was never registered.
    host.setManagerAvailability(FakeFileProviderSystem::ManagerAvailability::always);
    auto manager = host.manager(drive());
    ASSERT_NE(manager, nullptr);
    // The errors are set after the manager was obtained and must still reach it, so the manager
    // has to ask the host at the time of each call.
    host.setSignalError(FileProviderError::operationFailed("no enumerator"));
    host.setEvictError(FileProviderError::operationFailed("in use"));
    EXPECT_EQ(completionError(*manager, true), FileProviderError::operationFailed("no enumerator"));
    EXPECT_EQ(completionError(*manager, false), FileProviderError::operationFailed("in use"));
    host.setManagerAvailability(FakeFileProviderSystem::ManagerAvailability::never);
    // Registers the domain so that the null result can come only from the availability setting.
    host.setRegisteredDomains({drive()});
    EXPECT_EQ(host.manager(drive()), nullptr);
}

TEST(UnavailableFileProviderSystem, EveryCallFailsWithHostUnavailable) {
    UnavailableFileProviderSystem host;
    // Support for user information is reported as present even though the calls below fail, so a
    // caller cannot use it to find out whether a host exists.
    EXPECT_TRUE(host.supportsDomainUserInfo());
    const auto expectUnavailable = [](const FileProviderError& error) {
        EXPECT_EQ(error.code(), FileProviderError::Code::hostUnavailable);
        EXPECT_STREQ(error.what(), "the drive host is not available on this system: no drive host is installed");
    };
    try {
        host.listDomains();
        ADD_FAILURE();
    } catch (const FileProviderError& error) {
        expectUnavailable(error);
    }
    try {
        host.addDomain(drive());
        ADD_FAILURE();
    } catch (const FileProviderError& error) {
        expectUnavailable(error);
    }
    try {
        host.removeDomain(drive(), DomainRemovalMode::preserveDirtyUserData);
        ADD_FAILURE();
    } catch (const FileProviderError& error) {
        expectUnavailable(error);
    }
    // A manager is handed out even here. Its failures arrive through the completion instead of
    // being thrown, so callers need no separate path for a null manager.
    auto manager = host.manager(drive());
    ASSERT_NE(manager, nullptr);
    auto signal = completionError(*manager, true);
    ASSERT_TRUE(signal.has_value());
    expectUnavailable(*signal);
    auto evict = completionError(*manager, false);
    ASSERT_TRUE(evict.has_value());
    expectUnavailable(*evict);
}

}  // namespace
}  // namespace orvel::platform::file_provider
