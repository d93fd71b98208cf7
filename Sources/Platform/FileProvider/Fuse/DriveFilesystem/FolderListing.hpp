#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/FileProvider/FileProviderEnumeration.hpp"
#include "Platform/FileProvider/FileProviderItem.hpp"
#include "Platform/FileProvider/Fuse/DriveFilesystem.hpp"

// Filling the drive's cache from the extension's enumerators. Each runs
// without the state's lock while it waits for the extension.
namespace orvel::platform::file_provider::fuse::detail {

// Lists a container from its initial page to the last; 0 or an errno. A
// listing whose tree moved on at the worker meanwhile starts again, a few
// times, with the drive's sends held.
int listAll(DriveFilesystem::State& state, const std::string& container, std::vector<ItemPointer>& out);

// Reads the root item, which says whether the root may be written to; 0 or
// an errno (EAGAIN for the read-only stand-in a refused lookup answers,
// which is not kept).
int readRootItem(DriveFilesystem::State& state);

// Reads the root item again unless a real answer is kept: at once when
// `now`, else only once the short back-off since the last try has passed.
// A refused answer is never kept for the session.
void askForRootAgain(DriveFilesystem::State& state, bool now);

// Lists a folder's children once; later requests are served from the cache.
int ensureListed(DriveFilesystem::State& state, std::uint64_t inode);

// Lists a folder again and records the items it holds at the names of nodes
// made here and not created, as a listing does (the node moves on); the
// others, and any it no longer holds, are left to the change feed. 0 or an
// errno.
int listAgain(DriveFilesystem::State& state, const std::string& container,
              std::vector<KernelInvalidation>* invalidations);

// Lists the working set again to its last page, taking its anchor first.
HostReply<std::vector<KernelInvalidation>> relistWorkingSet(DriveFilesystem::State& state,
                                                            std::shared_ptr<FileProviderEnumerator> enumerator);

}  // namespace orvel::platform::file_provider::fuse::detail
