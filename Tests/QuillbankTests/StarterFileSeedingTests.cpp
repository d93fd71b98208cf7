#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "DurableFileTestSupport/TempTree.hpp"
#include "OrvelSyncModel/Accounts/QuillbankStarterFiles.hpp"
#include "Quillbank/DiagnosticSink.hpp"
#include "Quillbank/LoadedAgentVerification.hpp"

namespace {

namespace fs = std::filesystem;
namespace ds = orvel::quillbank::DaemonService;

std::string seededText(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(StarterFileSeeding, SeedsWhatIsMissingAndKeepsWhatExists) {
    const auto& starter = orvel::sync_model::QuillbankStarterFiles::text();
    ASSERT_EQ(starter.size(), 2u);
    const std::string edited = "my own notes";
    for (const auto& [keptName, keptText] : starter) {
        SCOPED_TRACE(keptName);
        orvel::test_support::TempTree tree;
        const auto folder = tree.root() / "Drive";
        fs::create_directories((folder / keptName).parent_path());
        std::ofstream(folder / keptName) << edited;
        orvel::quillbank::RecordingDiagnosticSink diagnostics;
        ds::seedStarterFiles(folder, diagnostics);
        ds::seedStarterFiles(folder, diagnostics);
        for (const auto& [name, text] : starter) {
            EXPECT_EQ(seededText(folder / name), name == keptName ? edited : text) << name;
        }
        EXPECT_TRUE(diagnostics.texts().empty());
    }
}

TEST(StarterFileSeeding, AFileThatCannotBeWrittenIsLoggedAndTheRestSeeded) {
    orvel::test_support::TempTree tree;
    const auto folder = tree.root() / "Drive";
    fs::create_directories(folder);
    // A file where the "Projects" folder belongs.
    std::ofstream(folder / "Projects") << "x";
    orvel::quillbank::RecordingDiagnosticSink diagnostics;
    ds::seedStarterFiles(folder, diagnostics);
    ASSERT_EQ(diagnostics.texts().size(), 1u);
    EXPECT_EQ(
        diagnostics.texts()[0].rfind("could not seed file at " + (folder / "Projects/README.md").string() + ": ", 0),
        0u)
        << diagnostics.texts()[0];
    EXPECT_EQ(seededText(folder / "Projects"), "x");
    EXPECT_EQ(seededText(folder / "Welcome to Quillbank.md"),
              orvel::sync_model::QuillbankStarterFiles::text().at("Welcome to Quillbank.md"));
}

}  // namespace
