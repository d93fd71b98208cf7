/*
 * Turns a sign-in callback URL into a replaced credentials file and a queued drive repair. The
 * callback passes its gates in a fixed order: parsing, the pending sign-in, account verification
 * over the network, the state of the backing folder, then the guard's decision. A refusal at one
 * of them logs a line and returns before the credentials file is touched. A handler is only a
 * shared pointer to a constant environment, so background work holds a copy and keeps that
 * environment alive.
 */
#include "Quillbank/DesktopEnrollURLHandler.hpp"

#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "OrvelSyncModel/Accounts/CoordinatorAccountIdentityClient.hpp"
#include "OrvelSyncModel/Accounts/CoordinatorEnvFile.hpp"
#include "OrvelSyncModel/Accounts/DesktopEnrollPending.hpp"
#include "OrvelSyncModel/Accounts/DesktopEnrollmentAccountGuard.hpp"
#include "OrvelSyncModel/FileProviderDomain/DurableAtomicFile.hpp"
#include "OrvelSyncModel/Teams/CoordinatorCredentials.hpp"
#include "Quillbank/BackingRootClassification.hpp"

namespace orvel::quillbank {

namespace {

using Decision = sync_model::DesktopEnrollmentAccountDecision;

// Replacements of the credentials file share one temporary name per process:
// one at a time.
std::mutex& credentialsWriteMutex() {
    static std::mutex mutex;
    return mutex;
}

// Gives the log text for a refusing decision. The two allowing cases yield an empty text, which
// the caller never logs because it asks allowsEnrolment() first. The switch has no default, so a
// compiler can warn when a new case lacks a message.
std::string_view refusalMessage(Decision::Case decision) {
    switch (decision) {
        case Decision::Case::refuseUnverifiedIncomingCredential:
            return DesktopEnrollURLHandler::unverifiedIncomingMessage;
        case Decision::Case::refuseIncomingCredentialMismatch:
            return DesktopEnrollURLHandler::incomingMismatchMessage;
        case Decision::Case::refuseUnverifiedExistingCredential:
            return DesktopEnrollURLHandler::unverifiedExistingMessage;
        case Decision::Case::refuseExistingCredentialBindingMismatch:
            return DesktopEnrollURLHandler::bindingMismatchMessage;
        case Decision::Case::refuseUnboundBackingRoot:
            return DesktopEnrollURLHandler::unboundBackingRootMessage;
        case Decision::Case::refuseDifferentAccount:
            // The current account it carries is not shown.
            return DesktopEnrollURLHandler::differentAccountMessage;
        case Decision::Case::allowInitial:
        case Decision::Case::allowSameAccount:
            break;
    }
    return {};
}

}  // namespace

DesktopEnrollURLHandler::DesktopEnrollURLHandler(DesktopEnrollEnvironment environment)
    : env_(std::make_shared<const DesktopEnrollEnvironment>(std::move(environment))) {}

void DesktopEnrollURLHandler::log(std::string_view message) const {
    env_->standardError->line(std::string(prefix) + std::string(message));
}

std::filesystem::path DesktopEnrollURLHandler::credentialsFile() const {
    return sync_model::CoordinatorEnvFile::defaultFile(env_->roots);
}

std::filesystem::path DesktopEnrollURLHandler::temporaryFile() const {
    return credentialsFile().parent_path() / (std::string(temporaryPrefix) + std::to_string(env_->processIdentifier));
}

std::function<void(const std::string&)> DesktopEnrollURLHandler::callbackHandler() const {
    // Captures a copy of the handler instead of `this`, so the returned function may outlive the
    // object that made it.
    return [handler = *this](const std::string& url) { handler.handleEnrollCallback(url); };
}

void DesktopEnrollURLHandler::handle(const std::optional<std::string>& directObject) const {
    const auto url = directObject ? platform::url::Url::parse(*directObject) : std::nullopt;
    if (!url) {
        log(noParseableURLMessage);
        return;
    }
    // Owns both the handler and the parsed URL, because `handle` returns, and its locals end,
    // possibly before this runs.
    auto run = [handler = *this, url = *url] { handler.handleEnrollCallback(url); };
    if (env_->tasks) {
        env_->tasks->post(std::move(run));
    } else {
        std::thread(std::move(run)).detach();
    }
}

void DesktopEnrollURLHandler::handleEnrollCallback(const std::string& url) const {
    const auto parsed = platform::url::Url::parse(url);
    if (!parsed) {
        log(noParseableURLMessage);
        return;
    }
    handleEnrollCallback(*parsed);
}

std::optional<std::string> DesktopEnrollURLHandler::verifiedAccount(const platform::url::Url& baseURL,
                                                                    const std::string& token) const {
    try {
        // An unset maker and one that answers null both pass a null session on, so the two need no
        // separate handling.
        auto session = env_->identitySession ? env_->identitySession() : nullptr;
        return sync_model::CoordinatorAccountIdentityClient(baseURL, token, std::move(session)).accountID();
    } catch (const std::exception&) {
        // Unreachable, refused or malformed: not verified. The reason is not
        // logged; the decision that follows is.
        return std::nullopt;
    }
}

void DesktopEnrollURLHandler::handleEnrollCallback(const platform::url::Url& url) const {
    const auto enroll = sync_model::DesktopEnrollCallback::parse(url);
    if (!enroll) {
        // Scheme and host only: the query may hold a token.
        log("rejected a " + url.scheme().value_or("?") + "://" + url.host().value_or("?") +
            " callback \xE2\x80\x94 malformed or unsafe; not enrolling.");
        return;
    }
    // Comes before the file is read or a request is sent, so an unsolicited or repeated callback
    // causes no network traffic. The pending sign-in is spent here even if a later step refuses or
    // fails; another attempt then needs a new sign-in. It may be at most 900 seconds, or 15
    // minutes, old.
    if (!sync_model::DesktopEnrollPending::consume(enroll->state, *env_->defaults, *env_->clock, pendingMaxAge)) {
        log(noPendingSignInMessage);
        return;
    }

    const auto existing = sync_model::CoordinatorEnvFile::readText(credentialsFile());
    // A file may exist without holding a usable credential: `existing` is then set and `current`
    // is not. The guard is told of `current` separately, so it can tell "no credential" from "a
    // credential whose account could not be verified"; both leave verifiedCurrent empty.
    const auto current = existing ? sync_model::CoordinatorCredentials::parse(*existing) : std::nullopt;
    const auto persisted = sync_model::CoordinatorEnvFile::persistedAccountID(
        existing ? std::optional<std::string_view>(*existing) : std::nullopt);

    // Each token goes to the coordinator it is paired with: the new one to the callback's URL, the
    // current one to the URL stored beside it. These requests block the calling thread.
    const auto verifiedIncoming = verifiedAccount(enroll->coordinatorURL, enroll->token);
    // Asked even when the new credential did not verify.
    const auto verifiedCurrent = current ? verifiedAccount(current->baseURL, current->token) : std::nullopt;
    // True means "not clean", not merely "not empty": a folder holding only starter files gives
    // false, while one that cannot be listed gives true.
    const bool backingRootHasEntries = !backingRootIsClean(env_->roots);

    // The callback's own account is only a claim, so it is passed next to the account the
    // coordinator reported for the token.
    const auto decision = sync_model::DesktopEnrollmentAccountGuard::decide(
        enroll->accountID, verifiedIncoming, persisted, verifiedCurrent, current.has_value(), backingRootHasEntries);
    if (!decision.allowsEnrolment()) {
        log(refusalMessage(decision.decisionCase()));
        return;
    }
    // Declared outside the try block so that the handler below can still read it after an
    // exception.
    bool published = false;
    try {
        writeCoordinatorEnv(*enroll, existing, published);
    } catch (const std::exception& error) {
        // A failure after the rename (the folder could not be made durable)
        // leaves the new credential in place, and everything reads it from
        // now on: the drive must follow it, so this is no aborted enroll.
        if (!published) {
            log("could not write " + credentialsFile().string() + ": " + error.what() +
                " \xE2\x80\x94 enroll aborted (daemon unchanged).");
            return;
        }
        log("wrote " + credentialsFile().string() + " but could not make it durable: " + error.what() +
            " \xE2\x80\x94 continuing with the new credential.");
    }
    // Reached after a fully durable write and after one that failed only once the new file was in
    // place.
    queueDriveRepair();
    log(acceptedMessage);
}

void DesktopEnrollURLHandler::queueDriveRepair() const {
    const auto config = env_->launchDomainConfig ? env_->launchDomainConfig() : std::nullopt;
    if (!config) {
        return;
    }
    // The operation runs later on the drive queue, so it holds the environment and its own copy of
    // the configuration, not the handler. The agent step and the preflight are handed over as
    // callables for the repair to run; the preflight demands a proven runtime and waits up to 165
    // seconds.
    env_->enqueueDriveOperation([env = env_, config = *config] {
        env->drive->repairDriveDomain(config, env->ensureAgents,
                                      [preflight = env->identityMigrationPreflight] { preflight(true, repairRuntimeTimeout); });
    });
}

// For callers that need not know whether a failure came before or after the rename; the exception
// still reaches them.
void DesktopEnrollURLHandler::writeCoordinatorEnv(const sync_model::DesktopEnrollCallback& enroll,
                                                  const std::optional<std::string>& existing) const {
    bool published = false;
    writeCoordinatorEnv(enroll, existing, published);
}

void DesktopEnrollURLHandler::writeCoordinatorEnv(const sync_model::DesktopEnrollCallback& enroll,
                                                  const std::optional<std::string>& existing, bool& published) const {
    // Reset first, so a flag left true by an earlier call cannot make a failed write look
    // published.
    published = false;
    const auto& inner = env_->files;
    // Notes the rename before passing the step on, so a checkpoint that
    // fails after it still counts as published.
    const sync_model::DurableFileManager files(
        inner.barrier(),
        [&published, &inner](sync_model::DurableFileStep step, sync_model::DurableStepMoment moment,
                             const std::filesystem::path& subject) {
            // If writing the temporary fails, this point is never reached and the caller reports
            // an aborted enroll. If syncing the folder fails after the rename, the flag is already
            // true and the caller continues with the new credential.
            if (step == sync_model::DurableFileStep::replaceTarget &&
                moment == sync_model::DurableStepMoment::after) {
                published = true;
            }
            inner.checkpoint(step, moment, subject);
        },
        [&inner](const char* path, int flags) { return inner.open(path, flags); });
    const auto file = credentialsFile();
    // The old text is an input to the new one, which is why the caller passes on the whole file
    // and not just the parsed credential.
    const std::string text = sync_model::CoordinatorEnvFile::render(
        existing ? std::optional<std::string_view>(*existing) : std::nullopt, enroll);
    // Only the file name is passed on. With process identifier 4321 it is
    // "coordinator.env.tmp-4321", the same for each write in this process, so two writes at once
    // would collide on it without the lock below.
    const std::string temporaryName = temporaryFile().filename().string();
    const std::lock_guard lock(credentialsWriteMutex());
    // The folder has to exist first, since the temporary file is created in it.
    sync_model::DurableAtomicFile::ensureDirectory(file.parent_path(), folderMode, files);
    sync_model::DurableAtomicFile::write(text, file, fileMode, temporaryName, files);
}

}  // namespace orvel::quillbank
