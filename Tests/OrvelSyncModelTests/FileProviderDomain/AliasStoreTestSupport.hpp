/*
 * Shared helpers for the alias store tests: they turn thrown store errors into comparable values,
 * build well-formed identifiers, and give a test a temporary container directory. The container
 * reaches the store file in two ways, as raw bytes through the stream helpers and as a decoded
 * store through load and save. Tests can thus plant bytes the store would not write itself and
 * then see how it reads them.
 */
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasStore.hpp"
#include "OrvelSyncModel/FileProviderDomain/FileProviderCallbackAliasStoreFile.hpp"
#include "OrvelSyncModelTests/Support/TempDirectory.hpp"

namespace orvel::sync_model::testing {

using AliasStore = FileProviderCallbackAliasStore;
using AliasCase = FileProviderCallbackAliasError::Case;

// The case of the FileProviderCallbackAliasError that `body` throws; none when
// it returns. Any other exception fails the test.
inline std::optional<AliasCase> aliasErrorOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const FileProviderCallbackAliasError& error) {
        return error.errorCase();
    } catch (const std::exception& other) {
        // The failure is recorded here and the function still returns none, so a caller that
        // expects a case reports a second mismatch.
        ADD_FAILURE() << "unexpected exception: " << other.what();
    }
    return std::nullopt;
}

// Sixty-four lower-case hexadecimal digits made from one character.
inline std::string hex64(char digit) { return std::string(64, digit); }
inline std::string item(char digit) { return "item:" + hex64(digit); }
// A distinct item identifier per number.
inline std::string numberedItem(unsigned long number) {
    static const char digits[] = "0123456789abcdef";
    std::string hex(64, '0');
    // Fills in digits from the right and stops once the number is used up. For 26 the last place
    // gets 'a' (26 % 16 = 10) and the one before it '1', and the zeros in front remain. Zero gives
    // 64 zeros.
    for (std::size_t at = 64; at-- > 0 && number != 0; number /= 16) hex[at] = digits[number % 16];
    return "item:" + hex;
}
inline std::string fileID(int number) { return "__fp/fs/fileID(" + std::to_string(number) + ")"; }
inline std::string docID(int number) { return "__fp/fs/docID(" + std::to_string(number) + ")"; }

// A fresh main app-group container holding nothing.
class AliasStoreContainer {
public:
    const std::filesystem::path& path() const { return directory_.path(); }
    AliasStore::ContainerURL url() const { return directory_.path(); }
    std::filesystem::path storePath() const { return path() / FileProviderCallbackAliasStoreFile::fileName; }
    std::filesystem::path lockPath() const { return path() / FileProviderCallbackAliasStoreFile::lockFileName; }

    bool hasStoreFile() const { return std::filesystem::exists(storePath()); }
    std::string storeText() const {
        std::ifstream in(storePath(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    void writeStoreText(const std::string& text) const {
        // Truncates and writes in place, without taking the store's lock.
        std::ofstream out(storePath(), std::ios::binary | std::ios::trunc);
        out << text;
    }
    // The store as it is on disk; fails the test when it does not load.
    FileProviderCallbackAliasStore::Store load() const { return AliasStore::loadStore(url()); }
    void save(const FileProviderCallbackAliasStore::Store& store) const { AliasStore::saveStore(store, url()); }

    static mode_t modeOf(const std::filesystem::path& path) {
        struct stat status {};
        // A path that cannot be examined gives 0, which differs from the 0600 the tests expect.
        // The mask drops the file type bits.
        if (::stat(path.c_str(), &status) != 0) return 0;
        return status.st_mode & 07777;
    }

private:
    TempDirectory directory_;
};

}  // namespace orvel::sync_model::testing
