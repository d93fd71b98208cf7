#pragma once

#include <exception>

#include "Platform/FileProvider/ExtensionError.hpp"
#include "Platform/Log/Logger.hpp"

namespace orvel::file_provider {

// The three mappings from any error to the file-provider error the host is
// handed (domain ExtensionError::fileProviderDomain, code -1002, -1004, -1005
// or -2005, and a description only where a row gives a text). They never
// fail: an error that matches no specific row becomes -2005.

// The general mapping (item lookup, fetch, enumerators, and the fallback of
// mutationError), in this order:
//   DaemonError daemonUnreachable                               -1004, no text
//   lifecycle lease appGroupUnavailable or migrationPending;
//   mutation lease appGroupUnavailable or reprojectionPending   -1004, no text
//   OrvelFileProviderError identityMigrationPending             -1004, no text
//   worker error "content_generation_changed:..."               -1002, no text
//   worker error "unknown_item..."                              -1005, no text
//   anything else                                               -2005, localizedDescription(error)
// Logs nothing.
platform::file_provider::ExtensionError fileProviderError(const std::exception& error);
platform::file_provider::ExtensionError fileProviderError(const std::exception_ptr& error);

// For failures before the worker call (identity, leases, identifier
// resolution, alias store). Writes "callback identifier refused: <error>" to
// `mutationLog` at error level, then: the lease refusals of the general
// mapping and identityMigrationPending give -1004 with the reimport text;
// CallbackIdentifierFailure gives -2005 with its identifier's text; anything
// else -2005 "Quillbank refused an invalid File Provider callback identifier."
platform::file_provider::ExtensionError callbackIdentifierError(const std::exception& error,
                                                                const platform::log::Logger& mutationLog);
platform::file_provider::ExtensionError callbackIdentifierError(const std::exception_ptr& error,
                                                                const platform::log::Logger& mutationLog);

// For failures of create, modify and delete after the identifiers were
// resolved. Writes "callback mutation failed: <error>" to `mutationLog` at
// error level, then: a worker conflict, and the worker errors "retryable:",
// "read_only:" and "encryption_required:" get their user texts (the text after
// the prefix trimmed of spaces and tabs); anything else as fileProviderError.
platform::file_provider::ExtensionError mutationError(const std::exception& error,
                                                      const platform::log::Logger& mutationLog);
platform::file_provider::ExtensionError mutationError(const std::exception_ptr& error,
                                                      const platform::log::Logger& mutationLog);

}  // namespace orvel::file_provider
