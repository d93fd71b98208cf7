/*
 * Plays a browser sign-in in memory: a test starts a session, then ends it by hand with an
 * address, an error or neither. The factory passes each new session its completion and the current
 * refusal setting, and keeps a shared pointer, so the test reaches the same object the caller got.
 * A start needs a provider set first, and every way of ending goes through end(), which acts only
 * on a running session. Each class guards its changing state with its own mutex; a session
 * releases its mutex before it calls the provider or the completion.
 */
#include "Platform/WebAuthentication/FakeWebAuthenticationSessionFactory.hpp"

#include <utility>

#include "Platform/WebAuthentication/WebAuthenticationSessionError.hpp"

namespace orvel::platform::web_authentication {

FakeWebAuthenticationSession::FakeWebAuthenticationSession(std::string url, std::string callbackURLScheme,
                                                           WebAuthenticationSessionCompletion completion,
                                                           bool refusesStart)
    : url_(std::move(url)),
      callbackURLScheme_(std::move(callbackURLScheme)),
      refusesStart_(refusesStart),
      completion_(std::move(completion)) {}

void FakeWebAuthenticationSession::setPresentationContextProvider(
    WebAuthenticationPresentationContextProviding* provider) {
    const std::lock_guard guard(mutex_);
    provider_ = provider;
}

void FakeWebAuthenticationSession::setPrefersEphemeralWebBrowserSession(bool prefersEphemeral) {
    const std::lock_guard guard(mutex_);
    ephemeral_ = prefersEphemeral;
}

bool FakeWebAuthenticationSession::prefersEphemeralWebBrowserSession() const {
    const std::lock_guard guard(mutex_);
    return ephemeral_;
}

bool FakeWebAuthenticationSession::start() {
    WebAuthenticationPresentationContextProviding* provider = nullptr;
    {
        const std::lock_guard guard(mutex_);
        // Recorded before the checks, so a refused start leaves a trace: after one start() without
        // a provider, startCalls() is 1 and ephemeralAtStart() holds a value, while isRunning() is
        // false.
        ++startCalls_;
        ephemeralAtStart_ = ephemeral_;
        if (refusesStart_ || running_ || !provider_) return false;
        provider = provider_;
    }
    // Asked without the lock: the provider may look at this session.
    const PresentationAnchor anchor = provider->presentationAnchor();
    const std::lock_guard guard(mutex_);
    // Set only once the provider has answered, so a cancel() made from inside presentationAnchor()
    // finds no running session and returns false. A null anchor does not stop the start;
    // anchorAsked_ tells it from an anchor never asked for.
    anchorAsked_ = true;
    anchor_ = anchor;
    running_ = true;
    return true;
}

int FakeWebAuthenticationSession::startCalls() const {
    const std::lock_guard guard(mutex_);
    return startCalls_;
}

bool FakeWebAuthenticationSession::isRunning() const {
    const std::lock_guard guard(mutex_);
    return running_;
}

bool FakeWebAuthenticationSession::anchorAsked() const {
    const std::lock_guard guard(mutex_);
    return anchorAsked_;
}

PresentationAnchor FakeWebAuthenticationSession::anchor() const {
    const std::lock_guard guard(mutex_);
    return anchor_;
}

// Leaves anchor_ and anchorAsked_ alone, so anchor() keeps the answer given to start().
PresentationAnchor FakeWebAuthenticationSession::askAnchorAgain() {
    WebAuthenticationPresentationContextProviding* provider = nullptr;
    {
        const std::lock_guard guard(mutex_);
        provider = provider_;
    }
    return provider ? provider->presentationAnchor() : nullptr;
}

std::optional<bool> FakeWebAuthenticationSession::ephemeralAtStart() const {
    const std::lock_guard guard(mutex_);
    return ephemeralAtStart_;
}

bool FakeWebAuthenticationSession::completeWithCallback(std::string callbackURL) {
    return end(std::move(callbackURL), nullptr);
}

// Nothing is thrown here: the error travels as an exception_ptr, which the receiver rethrows to
// read its case.
bool FakeWebAuthenticationSession::cancel() {
    return end(std::nullopt, std::make_exception_ptr(
                                 WebAuthenticationSessionError(WebAuthenticationSessionError::Case::canceledLogin)));
}

bool FakeWebAuthenticationSession::failWith(std::exception_ptr error) { return end(std::nullopt, std::move(error)); }

bool FakeWebAuthenticationSession::completeWithNothing() { return end(std::nullopt, nullptr); }

bool FakeWebAuthenticationSession::end(std::optional<std::string> callbackURL, std::exception_ptr error) {
    WebAuthenticationSessionCompletion completion;
    {
        const std::lock_guard guard(mutex_);
        if (!running_) return false;
        // The flag falls and the completion is taken under one lock, so when two threads end the
        // same run, one gets past the check and the other returns false.
        running_ = false;
        completion = std::move(completion_);
        // A moved-from std::function has an unspecified value, so it is emptied explicitly.
        completion_ = nullptr;
    }
    // The mutex is not recursive: a completion that asks isRunning() would lock it twice on one
    // thread if it were still held. It reads false by then.
    if (completion) completion(std::move(callbackURL), std::move(error));
    return true;
}

std::shared_ptr<WebAuthenticationSession> FakeWebAuthenticationSessionFactory::makeSession(
    std::string url, std::string callbackURLScheme, WebAuthenticationSessionCompletion completion) {
    const std::lock_guard guard(mutex_);
    // The refusal setting is copied into the session, so a later setRefusesStart() does not reach
    // sessions already made.
    auto session = std::make_shared<FakeWebAuthenticationSession>(std::move(url), std::move(callbackURLScheme),
                                                                  std::move(completion), refusesStart_);
    sessions_.push_back(session);
    return session;
}

void FakeWebAuthenticationSessionFactory::setRefusesStart(bool refuses) {
    const std::lock_guard guard(mutex_);
    refusesStart_ = refuses;
}

std::vector<std::shared_ptr<FakeWebAuthenticationSession>> FakeWebAuthenticationSessionFactory::sessions() const {
    const std::lock_guard guard(mutex_);
    return sessions_;
}

std::shared_ptr<FakeWebAuthenticationSession> FakeWebAuthenticationSessionFactory::lastSession() const {
    const std::lock_guard guard(mutex_);
    return sessions_.empty() ? nullptr : sessions_.back();
}

}  // namespace orvel::platform::web_authentication
