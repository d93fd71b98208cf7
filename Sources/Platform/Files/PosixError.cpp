/*
 * Turns errno values into exceptions whose text joins a symbolic name with the system's message.
 * Codes outside the Linux range become EIO in knownOrEio, which the constructor itself does not
 * apply.
 */
#include "Platform/Files/PosixError.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace orvel::platform::files {

namespace {

struct NamedCode {
    int code;
    const char* name;
};

// Searched from the front, so the first match wins. EOPNOTSUPP is listed as "ENOTSUP", since Linux
// gives both the same number.
constexpr NamedCode kNames[] = {
    {EPERM, "EPERM"},     {ENOENT, "ENOENT"},       {ESRCH, "ESRCH"},       {EINTR, "EINTR"},
    {EIO, "EIO"},         {ENXIO, "ENXIO"},         {E2BIG, "E2BIG"},       {EBADF, "EBADF"},
    {EAGAIN, "EAGAIN"},   {ENOMEM, "ENOMEM"},       {EACCES, "EACCES"},     {EFAULT, "EFAULT"},
    {EBUSY, "EBUSY"},     {EEXIST, "EEXIST"},       {EXDEV, "EXDEV"},       {ENODEV, "ENODEV"},
    {ENOTDIR, "ENOTDIR"}, {EISDIR, "EISDIR"},       {EINVAL, "EINVAL"},     {ENFILE, "ENFILE"},
    {EMFILE, "EMFILE"},   {ENOTTY, "ENOTTY"},       {EFBIG, "EFBIG"},       {ENOSPC, "ENOSPC"},
    {ESPIPE, "ESPIPE"},   {EROFS, "EROFS"},         {EMLINK, "EMLINK"},     {ERANGE, "ERANGE"},
    {ENAMETOOLONG, "ENAMETOOLONG"},                 {ENOSYS, "ENOSYS"},     {ENOTEMPTY, "ENOTEMPTY"},
    {ELOOP, "ELOOP"},     {ENODATA, "ENODATA"},     {EOPNOTSUPP, "ENOTSUP"}, {EDQUOT, "EDQUOT"},
    {ESTALE, "ESTALE"},   {EWOULDBLOCK == EAGAIN ? EAGAIN : EWOULDBLOCK, "EAGAIN"},
};

}  // namespace

PosixError::PosixError(int code) : std::runtime_error(name(code) + ": " + std::strerror(code)), code_(code) {}

int PosixError::knownOrEio(int code) noexcept {
    // Linux errno values run from 1 to EHWPOISON (133).
    if (code <= 0 || code > 133) {
        return EIO;
    }
    return code;
}

// Call this straight after the failing call, before anything else can change errno.
PosixError PosixError::fromErrno() { return PosixError(knownOrEio(errno)); }

std::string PosixError::name(int code) {
    for (const auto& entry : kNames) {
        if (entry.code == code) {
            return entry.name;
        }
    }
    // Codes missing from the table still get a distinct name, such as "E133"; 24 bytes hold any
    // int with its sign.
    char text[24];
    std::snprintf(text, sizeof text, "E%d", code);
    return text;
}

}  // namespace orvel::platform::files
