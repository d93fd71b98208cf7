/*
 * Turns errors into text in two ways: a chain of type tests picks the text for the user, while log
 * lines take what() as it is. The first matching type wins, and a type that matches none is named
 * by its demangled type name. The overloads for std::exception_ptr rethrow the pointer to get the
 * typed error back, and both let a null pointer count as an unknown thrown value.
 */
#include "OrvelFileProvider/LocalizedDescription.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <system_error>
#include <typeinfo>

#include "OrvelFileProvider/CallbackIdentifierFailure.hpp"
#include "OrvelFileProvider/ContentsFileError.hpp"
#include "OrvelFileProvider/OrvelFileProviderError.hpp"
#include "OrvelSyncModel/DriveContent/ContentClient.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonError.hpp"
#include "OrvelSyncModel/WorkerClient/DaemonProtocolError.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasError.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderLifecycleLeaseError.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderMutationLeaseError.hpp"
#include "OrvelSyncModel/FileProviderDomain/ProjectionRefreshRequestError.hpp"
#include "Platform/FileProvider/ExtensionError.hpp"
#include "Platform/Files/PosixError.hpp"

namespace orvel::file_provider {
namespace {

using platform::file_provider::ExtensionError;

// The number shown is the enumerator's own value, so reordering an error's cases changes the text
// users see. The domain is passed in as text because for several errors it differs from the C++
// class name, as with the nested LeaseError names below.
template <typename Error>
std::string caseDescription(const Error& error, std::string_view domain) {
    return genericDescription(domain, static_cast<int>(error.errorCase()));
}

// The qualified name of the error's dynamic type, as the compiler spells it.
std::string typeName(const std::exception& error) {
    const char* mangled = typeid(error).name();
    int status = 0;
    // __cxa_demangle returns a buffer from malloc, so it has to be released with std::free and not
    // with delete.
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                     std::free);
    // A name that can't be demangled is still shown, in its mangled form.
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

}  // namespace

// With domain "a::B" and code 2 the result ends in "(a::B error 2.)".
std::string genericDescription(std::string_view domain, int code) {
    return "The operation couldn’t be completed. (" + std::string(domain) + " error " + std::to_string(code) +
           ".)";
}

std::string localizedDescription(const std::exception& error) {
    if (const auto* own = dynamic_cast<const OrvelFileProviderError*>(&error)) return own->text();
    if (const auto* host = dynamic_cast<const ExtensionError*>(&error)) {
        if (host->localizedDescription()) return *host->localizedDescription();
        return genericDescription(host->domain(), host->code());
    }
    if (const auto* contents = dynamic_cast<const ContentsFileError*>(&error)) return contents->text();
    // std::filesystem::filesystem_error derives from std::system_error, so the first test covers
    // it too.
    if (dynamic_cast<const std::system_error*>(&error) != nullptr ||
        dynamic_cast<const platform::files::PosixError*>(&error) != nullptr) {
        return error.what();
    }
    if (const auto* e = dynamic_cast<const sync_model::DaemonError*>(&error)) {
        return caseDescription(*e, "orvel::sync_model::DaemonError");
    }
    if (const auto* e = dynamic_cast<const sync_model::DaemonProtocolError*>(&error)) {
        return caseDescription(*e, "orvel::sync_model::DaemonProtocolError");
    }
    if (const auto* e = dynamic_cast<const sync_model::ContentClientError*>(&error)) {
        return caseDescription(*e, "orvel::sync_model::ContentClientError");
    }
    if (const auto* e = dynamic_cast<const sync_model::FileProviderLifecycleLeaseError*>(&error)) {
        return caseDescription(*e, "orvel::sync_model::FileProviderLifecycleLease::LeaseError");
    }
    if (const auto* e = dynamic_cast<const sync_model::FileProviderMutationLeaseError*>(&error)) {
        return caseDescription(*e, "orvel::sync_model::FileProviderMutationLease::LeaseError");
    }
    if (const auto* e = dynamic_cast<const sync_model::FileProviderCallbackAliasError*>(&error)) {
        return caseDescription(*e, "orvel::sync_model::FileProviderCallbackAliasStore::AliasError");
    }
    if (const auto* e = dynamic_cast<const sync_model::ProjectionRefreshRequestError*>(&error)) {
        return caseDescription(*e, "orvel::sync_model::ProjectionRefreshRequest::RequestError");
    }
    if (const auto* e = dynamic_cast<const CallbackIdentifierFailure*>(&error)) {
        return caseDescription(*e, "orvel::file_provider::OrvelFileProviderExtension::CallbackIdentifierFailure");
    }
    // The type is the dynamic one, even through a base reference: a std::runtime_error gives
    // "std::runtime_error error 1". A new error type with cases lands here, always with code 1,
    // until it gets a row above.
    return genericDescription(typeName(error), 1);
}

std::string localizedDescription(const std::exception_ptr& error) {
    try {
        // Rethrowing a null pointer is undefined, hence the test; null then falls through to the
        // last line, as a thrown int does.
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return localizedDescription(e);
    } catch (...) {
    }
    return localizedDescription(UnknownThrownValue{});
}

std::string describeError(const std::exception& error) { return error.what(); }

std::string describeError(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        // The text is copied into the returned string while the handler still keeps the exception
        // alive.
        return e.what();
    } catch (...) {
    }
    return UnknownThrownValue{}.what();
}

}  // namespace orvel::file_provider
