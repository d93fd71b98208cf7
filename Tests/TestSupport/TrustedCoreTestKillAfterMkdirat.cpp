// A crash between making a directory and giving it its final mode, for the
// daemon suites: preloaded into a test-deployment daemon (LD_PRELOAD), it
// passes every mkdirat on to the C library and, when the name made is the one
// ORVEL_TEST_KILL_AFTER_MKDIRAT names, ends the process with SIGKILL right
// after it, before the caller's fchmod. Without that variable it changes
// nothing. Built only with the tests.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern "C" int mkdirat(int directory, const char* name, mode_t mode) {
    using Call = int (*)(int, const char*, mode_t);
    static const Call next = reinterpret_cast<Call>(::dlsym(RTLD_NEXT, "mkdirat"));
    if (next == nullptr) return -1;
    const int result = next(directory, name, mode);
    const char* target = std::getenv("ORVEL_TEST_KILL_AFTER_MKDIRAT");
    if (result == 0 && target != nullptr && std::strcmp(name, target) == 0) {
        ::kill(::getpid(), SIGKILL);
    }
    return result;
}
