#include <gtest/gtest.h>

#include "Quillbank/DesktopIntegration.hpp"

using orvel::quillbank::DesktopIntegration;
using orvel::quillbank::DesktopIntegrationError;

TEST(DesktopIntegration, EntryAndBusServiceQuoteTheExecutableAndNeverTakeAUrl) {
    struct Case {
        const char* executable;
        const char* exec;
        const char* serviceExec;
    };
    const Case cases[] = {
        {"/opt/Quillbank.app/Contents/MacOS/quillbank", R"("/opt/Quillbank.app/Contents/MacOS/quillbank")",
         "'/opt/Quillbank.app/Contents/MacOS/quillbank'"},
        {"/home/a b/100%/x$y\"z`w\\v'u/quillbank", R"("/home/a b/100%%/x\\$y\\"z\\`w\\\\v'u/quillbank")",
         R"('/home/a b/100%/x$y"z`w\v'\''u/quillbank')"},
    };
    for (const auto& c : cases) {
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
                ADD_FAILURE() << "accepted " << r.busName << " " << r.executable;
            } catch (const DesktopIntegrationError& error) {
                EXPECT_EQ(error.errorCase(), r.expected) << r.busName;
            }
        }
    }
}
