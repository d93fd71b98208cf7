// The end-to-end executable's main: the desktop (X server, tray, session
// bus) before any Qt, a temporary folder of the run's own as TMPDIR, the
// cases on a thread of their own, and the process's main thread lent to the
// tray application each case starts.

#include <gtest/gtest.h>

#include <sys/prctl.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <system_error>
#include <thread>

#include "SystemEndToEndTests/EndToEndProcess.hpp"
#include "SystemEndToEndTests/VirtualDesktop.hpp"

int main(int argc, char** argv) {
    namespace e2e = orvel::system_end_to_end;
    ::testing::InitGoogleTest(&argc, argv);
    const bool listing = GTEST_FLAG_GET(list_tests);

    std::unique_ptr<e2e::VirtualDesktop> desktop;
    std::filesystem::path temporary;
    if (!listing) {
        // A process the system leaves behind by leaving its parent (a
        // daemon's double fork, a launcher that exits first) becomes this
        // process's child rather than init's, so the shutdown's look at the
        // processes below this one still finds it.
        if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
            std::cerr << "cannot keep the processes the system leaves as this process's own\n";
            return 1;
        }
        desktop = std::make_unique<e2e::VirtualDesktop>();
        e2e::EndToEndProcess::desktop = desktop.get();
        // Everything the system makes in a temporary folder lands in this
        // one (the fixtures' folders, the processes' own files), so a file
        // left behind is found. Short: socket paths are made below it.
        std::string pattern = (std::filesystem::temp_directory_path() / "orvel-e2e.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::cerr << "cannot make the run's temporary folder\n";
            return 1;
        }
        temporary = pattern;
        e2e::EndToEndProcess::temporaryFolder = temporary;
        ::setenv("TMPDIR", temporary.c_str(), 1);
    }

    int status = 1;
    std::thread cases([&status] {
        status = RUN_ALL_TESTS();
        e2e::MainThread::shared().finish();
    });
    e2e::MainThread::shared().serve();
    cases.join();

    desktop.reset();
    if (!temporary.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(temporary, ignored);
    }
    return status;
}
