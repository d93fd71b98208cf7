// Writes the seed corpus of fuzz_encrypted_records: the records of one small
// drive from the test writer (fixed keys and nonces, so the seeds are the same
// on every run), each envelope with the logical and scope id it opens under.
//
//   fuzz_encrypted_records_seeds <directory>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "TestSupport/EncryptedDriveFixtures.hpp"

namespace {

namespace fixtures = orvel::test_support::encrypted_drive;
using orvel::platform::json::Json;

void write(const std::filesystem::path& directory, const std::string& name, const Json& document) {
    std::ofstream(directory / name, std::ios::binary) << document.dump();
}

Json openable(const fixtures::SealedObject& object, const std::string& scopeId) {
    Json json = object.envelope.encode();
    json["logicalId"] = object.logicalId;
    json["scopeId"] = scopeId;
    return json;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: fuzz_encrypted_records_seeds <directory>\n";
        return 2;
    }
    const std::filesystem::path directory = argv[1];
    std::filesystem::create_directories(directory);

    fixtures::EncryptedDrive drive =
        fixtures::buildDrive({{"a/b.txt", "hello"}, {"top.bin", "__ORVEL_BINARY_V1__:AAECAw=="}});
    write(directory, "authority.json", drive.authority.encode());
    write(directory, "manifest.json", drive.manifest.encode());
    write(directory, "commit.json", drive.commit.encode());
    write(directory, "commit-envelope.json", openable(drive.commitObject, drive.scopeId));
    write(directory, "text-envelope.json", openable(drive.files.at("a/b.txt"), drive.scopeId));
    write(directory, "binary-envelope.json", openable(drive.files.at("top.bin"), drive.scopeId));

    auto bounded = drive.authorityBody;
    bounded.history_boundary = "legacy-main-smf";
    write(directory, "authority-boundary.json", fixtures::signAuthority(bounded).encode());
    auto shredded = drive.files.at("a/b.txt");
    shredded.envelope.shredded = false;
    write(directory, "unshredded-envelope.json", openable(shredded, drive.scopeId));
    return 0;
}
