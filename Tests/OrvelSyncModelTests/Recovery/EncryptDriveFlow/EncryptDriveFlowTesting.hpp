#pragma once

// What the encrypt-drive flow's tests share: a flow over a scripted worker,
// run on hand-stepped main and call executors, with a counted phrase
// generator, scripted word picks, and the helpers that prepare the
// worker's phrase, type the asked words and record each published write.

#include <cstdint>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "OrvelSyncModel/BackgroundExecutor.hpp"
#include "OrvelSyncModel/MainExecutor.hpp"
#include "OrvelSyncModel/Recovery/EncryptDriveFlow.hpp"
#include "OrvelSyncModel/Recovery/MemoryRecoveryKeyStore.hpp"
#include "OrvelSyncModel/Recovery/RecoveryPassphrase.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonErrorMessage.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "Platform/Bundle/MainBundle.hpp"
#include "TestSupport/ScriptedRecoveryDaemonClient.hpp"

namespace orvel::sync_model::encrypt_drive_flow_tests {

class EncryptDriveFlowTest : public ::testing::Test {
public:
    using Scripted = test_support::ScriptedRecoveryDaemonClient;
    using Step = EncryptDriveStep;
    using Positions = std::pair<std::int64_t, std::int64_t>;

    static constexpr const char* drivePath = "/home/ada/Quillbank Drive";
    static constexpr const char* workerPhrase = "Able acid acorn actor adapt agent agree aisle alarm album";

    // A key store whose every save fails with `error`.
    class FailingKeyStore final : public RecoveryKeyStoring {
    public:
        explicit FailingKeyStore(std::exception_ptr error) : error_(std::move(error)) {}
        void save(const std::string&, const std::string&, const std::string&) override {
            ++saves;
            std::rethrow_exception(error_);
        }
        std::optional<std::string> load(const std::string&) override { return std::nullopt; }
        int saves = 0;

    private:
        std::exception_ptr error_;
    };

    void SetUp() override {
        flow = EncryptDriveFlow::create(
            drivePath, client,
            [this] {
                ++generatorCalls;
                return "Generated phrase " + std::to_string(generatorCalls);
            },
            [this](std::int64_t count) {
                pickerCounts.push_back(count);
                if (picks.empty()) return Positions(1, 2);
                const auto next = picks.front();
                picks.pop_front();
                return next;
            },
            mainExecutor, callExecutor);
    }

    // Runs the main thread and the worker calls until nothing is pending.
    void settle() {
        while (mainExecutor->runAll() + callExecutor->runAll() > 0) {
        }
    }

    // A completed preparation of the worker's ten-word phrase.
    void prepareWorkerPhrase(const std::string& scopeId = "scope-1") {
        client->scriptPrepare({workerPhrase, "KIT-TEXT " + scopeId, scopeId});
        flow->begin();
        settle();
        ASSERT_EQ(flow->step().value(), Step::recoveryKey());
    }

    // Types the two asked words one character at a time.
    void confirmWords() {
        const auto& confirmation = flow->confirmation().value();
        const auto type = [&](const std::string& word, bool first) {
            for (std::size_t n = 1; n <= word.size(); ++n) {
                if (first) {
                    flow->setConfirmationFirst(word.substr(0, n), false);
                } else {
                    flow->setConfirmationSecond(word.substr(0, n), false);
                }
            }
        };
        type(confirmation.words[static_cast<std::size_t>(confirmation.firstIndex - 1)], true);
        type(flow->confirmation().value().words[static_cast<std::size_t>(confirmation.secondIndex - 1)], false);
        ASSERT_TRUE(flow->confirmation().value().isComplete());
    }

    // Records the name of every published field as it is written, in order.
    void recordWrites() {
        writes.clear();
        connections = {
            flow->step().subscribe([this](const Step&) { writes.emplace_back("step"); }),
            flow->recoveryPhrase().subscribe([this](const std::string&) { writes.emplace_back("recoveryPhrase"); }),
            flow->kit().subscribe([this](const std::optional<std::string>&) { writes.emplace_back("kit"); }),
            flow->customPhraseMode().subscribe([this](bool) { writes.emplace_back("customPhraseMode"); }),
            flow->confirmation().subscribe(
                [this](const RecoveryConfirmation&) { writes.emplace_back("confirmation"); }),
            flow->saveNotice().subscribe(
                [this](const std::optional<std::string>&) { writes.emplace_back("saveNotice"); }),
            flow->clipboard().subscribe(
                [this](const RecoveryClipboardWatch&) { writes.emplace_back("clipboard"); }),
        };
    }

    std::shared_ptr<ManualMainExecutor> mainExecutor = std::make_shared<ManualMainExecutor>();
    std::shared_ptr<ManualExecutor> callExecutor = std::make_shared<ManualExecutor>();
    std::shared_ptr<Scripted> client = std::make_shared<Scripted>();
    int generatorCalls = 0;
    std::vector<std::int64_t> pickerCounts;
    std::deque<Positions> picks;
    std::shared_ptr<EncryptDriveFlow> flow;
    std::vector<std::string> writes;
    std::vector<ChangeConnection> connections;
};

}  // namespace orvel::sync_model::encrypt_drive_flow_tests
