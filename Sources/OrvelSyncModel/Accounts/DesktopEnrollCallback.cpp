/*
 * Turns the URL that ends a browser sign-in into a checked value, or into nothing. Parsing goes
 * from the cheap checks of scheme and host to the query items, then to each value's own rule, and
 * last to whether the coordinator address may receive the token. The value rules are public, since
 * the credentials file and the pending sign-in apply them again to stored text.
 */
#include "OrvelSyncModel/Accounts/DesktopEnrollCallback.hpp"

#include <map>
#include <ostream>

#include "OrvelSyncModel/Accounts/TrustedCoordinatorEndpoint.hpp"
#include "Platform/Unicode/Unicode.hpp"

namespace orvel::sync_model {
namespace {

bool isAsciiAlphanumeric(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The count guards both ends: empty text never reaches front(), and a lone quote character is not
// taken for its own closing partner.
bool isWrappedIn(std::string_view text, char quote, std::size_t scalarCount) {
    return scalarCount >= 2 && text.front() == quote && text.back() == quote;
}

}  // namespace

// Checks nothing itself; the guarantees about the fields come from parse.
DesktopEnrollCallback::DesktopEnrollCallback(platform::url::Url coordinatorURL_, std::string token_,
                                             std::string accountID_, std::string state_)
    : coordinatorURL(std::move(coordinatorURL_)),
      token(std::move(token_)),
      accountID(std::move(accountID_)),
      state(std::move(state_)) {}

bool DesktopEnrollCallback::isValidAccountID(std::string_view text) {
    // The size is in bytes, which equals characters here because only ASCII passes the loop.
    if (text.empty() || text.size() > 256) return false;
    for (const char c : text) {
        if (isAsciiAlphanumeric(c)) continue;
        if (c == '-' || c == '.' || c == ':' || c == '_' || c == '|') continue;
        return false;
    }
    return true;
}

bool DesktopEnrollCallback::isValidState(std::string_view text) {
    if (text.size() < 16 || text.size() > 128) return false;
    for (const char c : text) {
        if (!isAsciiAlphanumeric(c) && c != '_' && c != '-') return false;
    }
    return true;
}

bool DesktopEnrollCallback::isSafeValue(std::string_view text) {
    if (text.empty()) return false;
    std::size_t scalars = 0;
    for (std::size_t offset = 0; offset < text.size();) {
        const auto cp = platform::unicode::codePointAt(text, offset);
        if (!cp) return false;
        if (cp->value < 0x20 || cp->value == 0x7F) return false;
        // Reading the credentials file splits at LF and trims values, so a value with a line break
        // or an outer space would not come back as it was written.
        if (platform::unicode::isWhiteSpace(cp->value)) return false;
        offset += cp->length;
        ++scalars;
    }
    // Quotes are ASCII, so the first and last bytes are whole characters.
    return !isWrappedIn(text, '"', scalars) && !isWrappedIn(text, '\'', scalars);
}

std::optional<DesktopEnrollCallback> DesktopEnrollCallback::parse(const platform::url::Url& url) {
    // The URL parser already lower-cases the scheme, so a direct comparison is enough; the host is
    // lowered here.
    if (!url.scheme() || *url.scheme() != callbackScheme) return std::nullopt;
    if (!url.host() || lowerAscii(*url.host()) != callbackHost) return std::nullopt;
    const auto items = url.queryItems();
    if (!items || items->empty()) return std::nullopt;

    // The transparent comparator lets the lookup below search by string_view without building a
    // string.
    std::map<std::string, std::string, std::less<>> values;
    for (const auto& item : *items) {
        // Later items overwrite earlier ones: "state=a&state=b" leaves "b". An item without "="
        // does not erase a value already stored.
        if (item.value) values.insert_or_assign(item.name, *item.value);
    }
    const auto valueOf = [&values](std::string_view name) -> const std::string* {
        const auto found = values.find(name);
        return found == values.end() ? nullptr : &found->second;
    };

    const std::string* token = valueOf("token");
    if (!token || !isSafeValue(*token)) return std::nullopt;
    const std::string* coordinator = valueOf("coordinator");
    if (!coordinator || !isSafeValue(*coordinator)) return std::nullopt;
    const std::string* account = valueOf("account");
    // The alphabets of account and state already exclude quotes, blanks and control characters, so
    // neither needs isSafeValue.
    if (!account || !isValidAccountID(*account)) return std::nullopt;
    const std::string* state = valueOf("state");
    if (!state || !isValidState(*state)) return std::nullopt;

    auto coordinatorURL = platform::url::Url::parse(*coordinator);
    // Runs before the callback exists, so a token paired with a refused address never leaves this
    // function.
    if (!coordinatorURL || !TrustedCoordinatorEndpoint::accepts(*coordinatorURL)) return std::nullopt;
    return DesktopEnrollCallback(std::move(*coordinatorURL), *token, *account, *state);
}

std::string DesktopEnrollCallback::ignoredCallbackLogLine(const platform::url::Url& url) {
    return "ignored sign-in callback: scheme " + url.scheme().value_or("(none)") + ", host " +
           url.host().value_or("(none)");
}

std::ostream& operator<<(std::ostream& out, const DesktopEnrollCallback& callback) {
    return out << "DesktopEnrollCallback{coordinatorURL: " << callback.coordinatorURL.absoluteString()
               << ", token: <" << callback.token.size() << " bytes withheld>, accountID: " << callback.accountID
               << ", state: " << callback.state << '}';
}

}  // namespace orvel::sync_model
