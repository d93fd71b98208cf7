/*
 * Checks the text and files that register an executable as a desktop URL scheme handler and as a
 * D-Bus session service. The first test compares the two text builders with literal expected
 * output, then feeds both of them bad input. The second installs into a temporary tree and uses
 * those same builders as the reference for what lands on disk, so a quoting mistake shows up in
 * the first test only.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "DurableFileTestSupport/TempTree.hpp"
#include "Quillbank/DesktopIntegration.hpp"

using orvel::quillbank::DesktopIntegration;
using orvel::quillbank::DesktopIntegrationError;

TEST(DesktopIntegration, EntryAndBusServiceQuoteTheExecutableAndNeverTakeAUrl) {
    struct Case {
        const char* executable;
        const char* exec;
        const char* serviceExec;
    };
    // The second path mixes every special character. The desktop entry escapes twice, once for the
    // quoted argument and once for the string value, so $ gains two backslashes and one backslash
    // becomes four, while % doubles because a single one starts a field code. The service line
    // uses shell-style single quotes, where only ' changes, into '\''.
    const Case cases[] = {
        {"/opt/Quillbank.app/Contents/MacOS/quillbank", R"("/opt/Quillbank.app/Contents/MacOS/quillbank")",
         "'/opt/Quillbank.app/Contents/MacOS/quillbank'"},
        {"/home/a b/100%/x$y\"z`w\\v'u/quillbank", R"("/home/a b/100%%/x\\$y\\"z\\`w\\\\v'u/quillbank")",
         R"('/home/a b/100%/x$y"z`w\v'\''u/quillbank')"},
    };
    for (const auto& c : cases) {
        // Exec ends right after the closing quote, with no %u or other field code, so no URL
        // reaches the command line.
        EXPECT_EQ(DesktopIntegration::desktopEntry("com.vorne.orvel.app", "Quillbank", c.executable),
                  std::string("[Desktop Entry]\nType=Application\nName=Quillbank\nExec=") + c.exec +
                      "\nDBusActivatable=true\nMimeType=x-scheme-handler/quillbank-auth;\nNoDisplay=true\n");
        EXPECT_EQ(DesktopIntegration::sessionBusService("com.vorne.orvel.app", c.executable),
                  std::string("[D-BUS Service]\nName=com.vorne.orvel.app\nExec=") + c.serviceExec + "\n");
    }
    struct Refusal {
        std::string busName;
        std::string executable;
        DesktopIntegrationError::Case expected;
    };
    // The explicit length 8 keeps the NUL and the y after it; a plain literal would stop at
    // "/opt/x" and be accepted.
    const Refusal refusals[] = {
        {"com.vorne.orvel.app", "/opt/x\nExec=/bin/sh", DesktopIntegrationError::Case::controlCharacter},
        {"com.vorne.orvel.app", std::string("/opt/x\0y", 8), DesktopIntegrationError::Case::controlCharacter},
        {"quillbank", "/opt/x", DesktopIntegrationError::Case::invalidBusName},
        {"com..app", "/opt/x", DesktopIntegrationError::Case::invalidBusName},
        {"com.1vorne", "/opt/x", DesktopIntegrationError::Case::invalidBusName},
        {"com.vorne/app", "/opt/x", DesktopIntegrationError::Case::invalidBusName},
    };
    for (const auto& r : refusals) {
        for (int which = 0; which < 2; ++which) {
            try {
                if (which == 0) DesktopIntegration::desktopEntry(r.busName, "Quillbank", r.executable);
                else DesktopIntegration::sessionBusService(r.busName, r.executable);
                // Reached only when the builder returned without throwing.
                ADD_FAILURE() << "accepted " << r.busName << " " << r.executable;
            } catch (const DesktopIntegrationError& error) {
                EXPECT_EQ(error.errorCase(), r.expected) << r.busName;
            }
        }
    }
}

TEST(DesktopIntegration, InstallWritesBothFilesOrNothing) {
    orvel::test_support::TempTree tree;
    const auto installed =
        DesktopIntegration::install("com.vorne.orvel.app", "Quillbank", "/opt/Q.app/Contents/MacOS/quillbank", tree / "data");
    EXPECT_EQ(installed.desktopEntry, tree / "data/applications/com.vorne.orvel.app.desktop");
    EXPECT_EQ(installed.sessionBusService, tree / "data/dbus-1/services/com.vorne.orvel.app.service");
    for (const auto& [path, expected] :
         {std::pair{installed.desktopEntry, DesktopIntegration::desktopEntry("com.vorne.orvel.app", "Quillbank",
                                                                             "/opt/Q.app/Contents/MacOS/quillbank")},
          std::pair{installed.sessionBusService,
                    DesktopIntegration::sessionBusService("com.vorne.orvel.app", "/opt/Q.app/Contents/MacOS/quillbank")}}) {
        std::ifstream in(path);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), expected);
        struct stat status {};
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        // The mask keeps the setuid, setgid and sticky bits, so these must be clear too.
        EXPECT_EQ(status.st_mode & 07777, 0644u);
    }
    EXPECT_THROW(DesktopIntegration::install("com.vorne.orvel.app", "Quill\nbank", "/opt/x", tree / "other"),
                 DesktopIntegrationError);
    // A refused name must not leave even the data root behind.
    EXPECT_FALSE(std::filesystem::exists(tree / "other"));
}
