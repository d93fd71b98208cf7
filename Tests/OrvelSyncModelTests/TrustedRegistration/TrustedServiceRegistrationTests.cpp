/*
 * Checks how two service registrations are combined into one, how a coordinator turns their status
 * and errors into a host state, and how the state texts travel as JSON. Scripted members stand in
 * at the bottom; calls go down from the coordinator through the composition to them, and statuses
 * or exceptions come back up. The members write their calls to one log owned by the fixture, so a
 * test can compare the result and also the exact order of calls. The log keeps growing within a
 * test, so a test that compares it again for a new composition has to clear it first.
 */
#include <cerrno>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelSyncModel/TrustedRegistration/TrustedServiceCompositionRegistration.hpp"
#include "OrvelSyncModel/TrustedRegistration/TrustedServiceHostCoordinator.hpp"
#include "OrvelSyncModel/TrustedRegistration/TrustedServiceHostState.hpp"
#include "OrvelSyncModel/TrustedRegistration/TrustedServiceRegistrationState.hpp"
#include "Platform/Json/JsonError.hpp"
#include "Platform/Json/JsonReader.hpp"

namespace orvel::sync_model {
namespace trusted_service_registration_tests {

using State = TrustedServiceRegistrationState;

// A registration whose status follows a script (the last entry repeats) and
// whose registration request fails with a scripted error; every call is
// written to a log shared with its siblings as "<name>.status" or
// "<name>.register".
class ScriptedServiceRegistration final : public TrustedServiceRegistration {
public:
    ScriptedServiceRegistration(std::string name, std::vector<State> statuses,
                                std::shared_ptr<std::vector<std::string>> log)
        : name_(std::move(name)), statuses_(std::move(statuses)), log_(std::move(log)) {}

    // Consumes one script entry per call: with {notRegistered, requiresApproval} the first call
    // returns notRegistered and the calls after it return requiresApproval.
    State status() override {
        log_->push_back(name_ + ".status");
        // The index stops at the last entry, so at() can throw only for an empty script; a script
        // needs at least one status.
        const State state = statuses_.at(next_);
        if (next_ + 1 < statuses_.size()) ++next_;
        return state;
    }

    // Logs before it throws, so a refused request still shows up in the log. It does not move the
    // status script; only status() does that.
    void requestRegistration() override {
        log_->push_back(name_ + ".register");
        // An unset failure means success. The test is needed because rethrowing a null
        // exception_ptr is not allowed. The pointer is kept after the throw, so later requests
        // fail the same way until failWith() replaces it.
        if (failure_) std::rethrow_exception(failure_);
    }

    // Takes an exception_ptr instead of an exception type so that anything that can be thrown may
    // be planted, even a plain int.
    void failWith(std::exception_ptr failure) { failure_ = std::move(failure); }

private:
    std::string name_;
    std::vector<State> statuses_;
    std::size_t next_ = 0;
    // Shared ownership of one vector puts the calls of both members into a single sequence, which
    // is what makes their relative order visible.
    std::shared_ptr<std::vector<std::string>> log_;
    std::exception_ptr failure_;
};

class TrustedServiceRegistrationTest : public ::testing::Test {
protected:
    using Host = TrustedServiceHostState;

    std::shared_ptr<ScriptedServiceRegistration> scripted(std::string name, std::vector<State> statuses) {
        return std::make_shared<ScriptedServiceRegistration>(std::move(name), std::move(statuses), log);
    }

    // Keeps both members in the fixture as well, so that a test can call failWith() on them after
    // the composition has been built. A second call replaces both.
    std::shared_ptr<TrustedServiceCompositionRegistration> compose(std::shared_ptr<ScriptedServiceRegistration> c,
                                                                   std::shared_ptr<ScriptedServiceRegistration> a) {
        core = std::move(c);
        agent = std::move(a);
        return std::make_shared<TrustedServiceCompositionRegistration>(core, agent);
    }

    // Tests empty this vector in place and never replace it, because registrations already built
    // hold the same pointer.
    std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<ScriptedServiceRegistration> core;
    std::shared_ptr<ScriptedServiceRegistration> agent;
};

// Pins the outside form of each state: a bare JSON string, not an object or a number. The text
// then goes through the strict parser and must decode to the state it started from.
TEST_F(TrustedServiceRegistrationTest, RawTextsRoundTripAsSingleJsonStrings) {
    const std::vector<std::pair<State, std::string>> table = {
        {State::enabled, "enabled"},
        {State::notFound, "notFound"},
        {State::notRegistered, "notRegistered"},
        {State::requiresApproval, "requiresApproval"},
    };
    for (const auto& [state, text] : table) {
        EXPECT_EQ(rawValue(state), text);
        const platform::json::Json encoded = encodeTrustedServiceRegistrationState(state);
        EXPECT_EQ(encoded.dump(), "\"" + text + "\"");
        const platform::json::Json parsed = platform::json::parseStrict(encoded.dump());
        EXPECT_EQ(decodeTrustedServiceRegistrationState(platform::json::JsonView(parsed)), state) << text;
    }
}

// The inputs cover wrong case, hyphenated spellings, stray space and JSON values that are not
// strings, including an array and an object that contain the right word.
TEST_F(TrustedServiceRegistrationTest, DecodingRefusesEveryOtherText) {
    for (const std::string text : {"\"Enabled\"", "\"ENABLED\"", "\"not-found\"", "\"not-registered\"",
                                   "\"requires-approval\"", "\"notfound\"", "\"\"", "\" enabled\"", "1", "null",
                                   "[\"enabled\"]", "{\"enabled\":true}"}) {
        const platform::json::Json parsed = platform::json::parseStrict(text);
        // A try block is used instead of EXPECT_THROW because the error case is checked too: an
        // unknown string must be reported as wrongType, just like a number.
        try {
            decodeTrustedServiceRegistrationState(platform::json::JsonView(parsed));
            ADD_FAILURE() << text << " decoded";
        } catch (const platform::json::JsonError& error) {
            EXPECT_EQ(error.errorCase(), platform::json::JsonError::Case::wrongType) << text;
        }
        // The plain text lookup answers with an empty optional instead of throwing. Strings are
        // looked up without their JSON quotes; values such as 1 or null have no string to extract,
        // so their JSON text is looked up instead.
        EXPECT_EQ(trustedServiceRegistrationState(parsed.is_string() ? parsed.get<std::string>() : text), std::nullopt);
    }
}

// The table holds all sixteen pairs of the four states. They follow one precedence regardless of
// which member reports what: notFound, then requiresApproval, then notRegistered, and enabled only
// if both are enabled. For example notRegistered with requiresApproval gives requiresApproval in
// either order.
TEST_F(TrustedServiceRegistrationTest, CombinedStateOfEveryPairReadsDaemonThenAgent) {
    struct Case {
        State core;
        State agent;
        State combined;
    };
    const std::vector<Case> table = {
        {State::notFound, State::enabled, State::notFound},
        {State::enabled, State::requiresApproval, State::requiresApproval},
        {State::notRegistered, State::requiresApproval, State::requiresApproval},
        {State::notRegistered, State::enabled, State::notRegistered},
        {State::enabled, State::enabled, State::enabled},
        {State::enabled, State::notFound, State::notFound},
        {State::requiresApproval, State::notFound, State::notFound},
        {State::notFound, State::requiresApproval, State::notFound},
        {State::notRegistered, State::notFound, State::notFound},
        {State::notFound, State::notFound, State::notFound},
        {State::requiresApproval, State::enabled, State::requiresApproval},
        {State::requiresApproval, State::notRegistered, State::requiresApproval},
        {State::requiresApproval, State::requiresApproval, State::requiresApproval},
        {State::enabled, State::notRegistered, State::notRegistered},
        {State::notRegistered, State::notRegistered, State::notRegistered},
        {State::notFound, State::notRegistered, State::notFound},
    };
    for (const auto& row : table) {
        log->clear();
        const auto composition = compose(scripted("core", {row.core}), scripted("agent", {row.agent}));
        EXPECT_EQ(composition->status(), row.combined) << rawValue(row.core) << " + " << rawValue(row.agent);
        // Both members are read even if the first one already settles the result, as with notFound
        // for the core.
        EXPECT_EQ(*log, (std::vector<std::string>{"core.status", "agent.status"}));
    }
}

// The core's status decides only about the core's own request. The agent is asked in each row and
// its status is not read, so no agent.status appears in the expected calls.
TEST_F(TrustedServiceRegistrationTest, RegistrationAsksTheDaemonOnlyWhenItIsNotEnabled) {
    struct Case {
        State core;
        std::vector<std::string> calls;
    };
    const std::vector<Case> table = {
        {State::enabled, {"core.status", "agent.register"}},
        {State::requiresApproval, {"core.status", "core.register", "agent.register"}},
        {State::notRegistered, {"core.status", "core.register", "agent.register"}},
        {State::notFound, {"core.status", "core.register", "agent.register"}},
    };
    for (const auto& row : table) {
        log->clear();
        // The agent is asked also when it already reports enabled.
        const auto composition = compose(scripted("core", {row.core}), scripted("agent", {State::enabled}));
        composition->requestRegistration();
        EXPECT_EQ(*log, row.calls) << rawValue(row.core);
    }
}

// The exception must arrive with its own type and data, not wrapped. The first half lets the core
// fail, the second half the agent.
TEST_F(TrustedServiceRegistrationTest, FirstMemberErrorPassesUnchanged) {
    auto composition = compose(scripted("core", {State::notRegistered}), scripted("agent", {State::enabled}));
    core->failWith(std::make_exception_ptr(std::system_error(EPERM, std::generic_category(), "daemon refused")));
    try {
        composition->requestRegistration();
        ADD_FAILURE() << "daemon error swallowed";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), EPERM);
    }
    // The list ends with the failing request: the agent is not asked once the core has refused.
    EXPECT_EQ(*log, (std::vector<std::string>{"core.status", "core.register"}));

    log->clear();
    composition = compose(scripted("core", {State::enabled}), scripted("agent", {State::notRegistered}));
    agent->failWith(std::make_exception_ptr(std::out_of_range("login item replacement refused")));
    EXPECT_THROW(composition->requestRegistration(), std::out_of_range);
    // Shows that the exception came out of the agent's request, after the enabled core had been
    // skipped.
    EXPECT_EQ(*log, (std::vector<std::string>{"core.status", "agent.register"}));
}

TEST_F(TrustedServiceRegistrationTest, CoordinatorShowsTheStatusOfTheSameName) {
    for (const State state : {State::enabled, State::notFound, State::notRegistered, State::requiresApproval}) {
        const TrustedServiceHostCoordinator coordinator(scripted("single", {state}));
        const Host shown = coordinator.status();
        EXPECT_EQ(shown, Host::of(state));
        EXPECT_EQ(shown.registrationState(), state);
    }
    // A failure has no counterpart among the registration states, so the conversion back yields an
    // empty optional.
    EXPECT_EQ(Host::failed("x").registrationState(), std::nullopt);
}

TEST_F(TrustedServiceRegistrationTest, CoordinatorReadsTheStatusAfreshAfterRegistering) {
    // Before registering both report notRegistered; afterwards the daemon
    // waits for approval.
    const auto composition = compose(scripted("core", {State::notRegistered, State::requiresApproval}),
                                     scripted("agent", {State::notRegistered, State::enabled}));
    const TrustedServiceHostCoordinator coordinator(composition);
    // The core's first entry is used up by the check before registering, so the second reading
    // gives requiresApproval. The agent's status is read only once, after registering, and gives
    // its first entry, notRegistered. Together they make requiresApproval.
    EXPECT_EQ(coordinator.requestRegistration(), Host::requiresApproval());
    EXPECT_EQ(*log, (std::vector<std::string>{"core.status", "core.register", "agent.register", "core.status",
                                              "agent.status"}));
}

TEST_F(TrustedServiceRegistrationTest, FailingDaemonLeavesAgentUnaskedAndCoordinatorShowsItsText) {
    const auto composition = compose(scripted("core", {State::notFound}), scripted("agent", {State::enabled}));
    core->failWith(std::make_exception_ptr(std::runtime_error("Operation not permitted")));
    const TrustedServiceHostCoordinator coordinator(composition);
    const Host shown = coordinator.requestRegistration();
    EXPECT_EQ(shown, Host::failed("Operation not permitted"));
    EXPECT_EQ(shown.message(), "Operation not permitted");
    // No status reading follows the failure; the host state is made from the exception alone.
    EXPECT_EQ(*log, (std::vector<std::string>{"core.status", "core.register"}));
}

TEST_F(TrustedServiceRegistrationTest, FailureTextIsCutToItsFirst512Characters) {
    std::string composed;
    // Each character takes three bytes and two code points. The 600 make 1800 bytes, and the cut
    // must keep 512 * 3 = 1536 of them. A cut at 512 bytes would keep 170 characters and split the
    // next; a cut at 512 code points would keep 256.
    for (int i = 0; i < 600; ++i) composed += "e\xCC\x81";  // "e" with a combining acute: one character
    std::string ascii;
    for (int i = 0; i < 600; ++i) ascii += static_cast<char>('a' + i % 26);
    struct Case {
        std::string description;
        std::string shown;
    };
    // The row of exactly 512 characters guards the boundary: it must stay whole.
    const std::vector<Case> table = {
        {ascii, ascii.substr(0, 512)},
        {composed, composed.substr(0, 512 * 3)},
        {std::string(512, 'z'), std::string(512, 'z')},
        {"ten chars!", "ten chars!"},
        {"", ""},
    };
    for (const auto& row : table) {
        const auto single = scripted("single", {State::notRegistered});
        single->failWith(std::make_exception_ptr(std::runtime_error(row.description)));
        const Host shown = TrustedServiceHostCoordinator(single).requestRegistration();
        EXPECT_EQ(shown.hostCase(), Host::Case::failed);
        EXPECT_EQ(shown.message(), row.shown) << row.description.size();
    }
}

TEST_F(TrustedServiceRegistrationTest, CoordinatorNeverThrows) {
    const auto single = scripted("single", {State::enabled});
    // An int is not derived from std::exception and has no what(), so the coordinator has to fall
    // back on a fixed text.
    single->failWith(std::make_exception_ptr(42));
    EXPECT_EQ(TrustedServiceHostCoordinator(single).requestRegistration(), Host::failed("unknown error"));
    // Ill-formed UTF-8 in a description is repaired, not refused.
    single->failWith(std::make_exception_ptr(std::runtime_error("bad \xFF byte")));
    // The byte FF cannot occur in UTF-8 and is replaced by U+FFFD, encoded as EF BF BD, so the
    // 10-byte text becomes 12 bytes. In both literals the space after the escape matters, since a
    // following "b" would be read as another hex digit.
    EXPECT_EQ(TrustedServiceHostCoordinator(single).requestRegistration(),
              Host::failed("bad \xEF\xBF\xBD byte"));
}

// A failure stays until a probe reports requiresApproval or enabled; even a newer failure does not
// replace it. Any other state simply gives way to the probe, and an absent probe then gives an
// absent result.
TEST_F(TrustedServiceRegistrationTest, ReconcilingAPassiveProbe) {
    const Host failure = Host::failed("daemon refused");
    struct Case {
        Host state;
        std::optional<Host> probe;
        std::optional<Host> result;
    };
    const std::vector<Case> table = {
        {failure, std::nullopt, failure},
        {failure, Host::notFound(), failure},
        {failure, Host::notRegistered(), failure},
        {failure, Host::failed("another"), failure},
        {failure, Host::requiresApproval(), Host::requiresApproval()},
        {failure, Host::enabled(), Host::enabled()},
        {Host::enabled(), std::nullopt, std::nullopt},
        {Host::notFound(), Host::failed("later"), Host::failed("later")},
        {Host::notRegistered(), Host::enabled(), Host::enabled()},
        {Host::requiresApproval(), Host::notFound(), Host::notFound()},
        {Host::notFound(), std::nullopt, std::nullopt},
    };
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].state.reconcilingPassiveProbe(table[i].probe), table[i].result) << "row " << i;
    }
}

TEST_F(TrustedServiceRegistrationTest, HostStatesCompareCaseAndText) {
    EXPECT_EQ(Host::failed("a"), Host::failed("a"));
    EXPECT_NE(Host::failed("a"), Host::failed("b"));
    EXPECT_NE(Host::failed(""), Host::enabled());
    EXPECT_NE(Host::enabled(), Host::requiresApproval());
}

// Null is refused in the constructor. Each member of the pair is left out once while the other is
// valid, so both checks are exercised.
TEST_F(TrustedServiceRegistrationTest, MissingMembersAreRefused) {
    EXPECT_THROW(TrustedServiceCompositionRegistration(nullptr, scripted("agent", {State::enabled})),
                 std::invalid_argument);
    EXPECT_THROW(TrustedServiceCompositionRegistration(scripted("core", {State::enabled}), nullptr),
                 std::invalid_argument);
    EXPECT_THROW(TrustedServiceHostCoordinator(nullptr), std::invalid_argument);
}

}  // namespace trusted_service_registration_tests
}  // namespace orvel::sync_model
