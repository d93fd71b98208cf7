// The sweep of the state directory: an empty directory gets only its lock
// file, leftover temporaries are swept, and every planted object is
// refused with its exact case and text.

#include <gtest/gtest.h>

#include "OrvelSyncModelTests/TrustedActivationAdmin/TrustedActivationStateDirectory/TrustedActivationStateDirectoryTesting.hpp"

namespace orvel::sync_model::activation_state_directory_tests {

// Separates what the two calls create: prepare makes the directory and leaves it empty, and the
// first exclusive section adds the lock file.
TEST_F(TrustedActivationStateDirectoryTest, AnEmptyDirectoryGetsOnlyTheLockFileExactlyOwnedAndEmpty) {
    const Directory directory(configuration());
    directory.prepare();
    struct stat status {};
    ASSERT_EQ(::lstat(storeDirectory().c_str(), &status), 0);
    // The mask 07777 keeps the set-user-ID, set-group-ID and sticky bits, so an extra special bit
    // would fail the comparison as well.
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    EXPECT_TRUE(activationStateNames(storeDirectory()).empty());

    bool ran = false;
    directory.withExclusiveSection([&] { ran = true; });
    EXPECT_TRUE(ran);
    // The lock file is still there after the section has ended; it is not removed on release.
    EXPECT_EQ(activationStateNames(storeDirectory()), std::vector<std::string>{"activation.lock"});
    ASSERT_EQ(::lstat((storeDirectory() / "activation.lock").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(status.st_size, 0);
    EXPECT_EQ(status.st_uid, ::getuid());
    EXPECT_EQ(status.st_gid, ::getgid());
    // A missing state file is reported as an empty optional and not as an error.
    EXPECT_FALSE(directory.readStateFile("journal.json").has_value());
}

// The names have the form dot, state file name, dot, UUID, .tmp. Everything is planted after
// prepared(), so the section below is the first sweep to see it.
TEST_F(TrustedActivationStateDirectoryTest, LeftoverTemporariesWithAcceptedModesAreSwept) {
    const Directory directory = prepared();
    const std::string uuid = kActivationStateTemporaryUUID;
    activationStateWriteFile(storeDirectory() / (".status.json." + uuid + ".tmp"), "{", 0600);
    // Replaces the first digit, giving 1F1E2D3C and so on, so the sweep must also recognise a UUID
    // other than the configured one. Status temporaries are accepted with mode 0600 and with 0644.
    activationStateWriteFile(storeDirectory() / (".status.json.1" + uuid.substr(1) + ".tmp"), "{", 0644);
    activationStateWriteFile(storeDirectory() / (".journal.json." + uuid + ".tmp"), "", 0600);
    // The content is cut off in the middle of a key, as after an interrupted write. Temporaries
    // are removed without having to hold valid JSON.
    activationStateWriteFile(storeDirectory() / (".active-receipt.json." + uuid + ".tmp"), "{\"a\"", 0600);
    // Finished files with their proper modes, 0600 for the journal and 0644 for the status, must
    // survive the sweep that removes the temporaries.
    activationStateWriteFile(storeDirectory() / "journal.json", "{}", 0600);
    activationStateWriteFile(storeDirectory() / "status.json", "{}", 0644);
    directory.withExclusiveSection([] {});
    EXPECT_EQ(activationStateNames(storeDirectory()),
              (std::vector<std::string>{"activation.lock", "journal.json", "status.json"}));
}

// Every planted object, at every entry and every ancestor, is refused with
// its exact case and text, and a FIFO never hangs the sweep.
TEST_F(TrustedActivationStateDirectoryTest, PlantedObjectsAreRefusedExactly) {
    // One table row plants one object in a prepared store and names the error it must cause. The
    // rows are gathered first, the ancestor rows are added in a loop, and a single loop at the end
    // runs them all.
    struct PlantCase {
        std::string title;
        // Receives the case's own root as well as the store, so that link targets and moved
        // directories can be put outside the directory being swept.
        std::function<bool(const fs::path& root, const fs::path& store)> plant;  // false: not plantable here
        Error::Case errorCase;
        std::string text;
        bool preparation = false;  // refused by preparation instead of the exclusive section
    };
    // Builds a plant that writes a small regular file, for rows where only the name or the mode is
    // wrong.
    const auto file = [](const char* name, mode_t mode) {
        return [name, mode](const fs::path&, const fs::path& store) {
            activationStateWriteFile(store / name, "{}", mode);
            return true;
        };
    };
    // The FIFO gets mode 0600, which a journal would have, so for known names it is the type that
    // is refused. The name is copied into the closure, which outlives the caller's argument.
    const auto fifo = [](std::string name) {
        return [name](const fs::path&, const fs::path& store) { return ::mkfifo((store / name).c_str(), 0600) == 0; };
    };
    // Changes either the owner or the group and leaves the other alone, since -1 means unchanged
    // to lchown. With group true the call is lchown(path, -1, 65534).
    const auto chownEntry = [](const char* name, bool group) {
        return [name, group](const fs::path&, const fs::path& store) {
            // Giving a file to another user needs root, so without it the row is skipped instead
            // of failing.
            if (::geteuid() != 0) return false;
            if (std::string(name) != "activation.admin") activationStateWriteFile(store / name, "{}", 0600);
            return ::lchown((store / name).c_str(), group ? static_cast<uid_t>(-1) : 65534,
                            group ? 65534 : static_cast<gid_t>(-1)) == 0;
        };
    };
    // A name the sweep accepts as a status temporary. The rows using it are therefore refused for
    // the type or mode of the object and not for an unknown name.
    const std::string temporary = std::string(".status.json.") + kActivationStateTemporaryUUID + ".tmp";
    const Error::Case poisoned = Error::Case::poisoned;
    std::vector<PlantCase> cases = {
        {"unknown name", file("notes.txt", 0600), poisoned, "activation journal inventory contains an unknown entry"},
        {"journal temporary without .tmp", file(".journal.json.partial", 0600), poisoned,
         "activation journal inventory contains an unknown entry"},
        {"unknown FIFO", fifo("stray"), poisoned, "activation journal inventory contains an unknown entry"},
        {"FIFO journal", fifo("journal.json"), poisoned, "activation journal inventory entry is unsafe"},
        {"FIFO temporary", fifo(temporary), poisoned, "activation journal inventory entry is unsafe"},
        {"FIFO lock", fifo("activation.lock"), poisoned, "unsafe activation state file: activation.lock"},
        {"symlink journal",
         [](const fs::path& root, const fs::path& store) {
             // The target is a regular file of the right mode outside the store, so following the
             // link would find nothing to object to.
             activationStateWriteFile(root / "elsewhere", "{}", 0600);
             fs::create_symlink(root / "elsewhere", store / "journal.json");
             return true;
         },
         poisoned, "activation journal inventory entry cannot be opened"},
        {"dangling symlink status",
         [](const fs::path&, const fs::path& store) {
             // The target is relative and does not exist in the store. The entry must still be
             // refused, not treated as a status file that is absent.
             fs::create_symlink("missing", store / "status.json");
             return true;
         },
         poisoned, "activation journal inventory entry cannot be opened"},
        {"symlink lock",
         [](const fs::path& root, const fs::path& store) {
             // The target is empty and has mode 0600, just like a real lock file, so only the link
             // itself can be the reason. The empty text of this row is compared exactly too.
             activationStateWriteFile(root / "elsewhere", "", 0600);
             fs::create_symlink(root / "elsewhere", store / "activation.lock");
             return true;
         },
         Error::Case::lockUnavailable, ""},
        {"hard-linked journal",
         [](const fs::path& root, const fs::path& store) {
             activationStateWriteFile(store / "journal.json", "{}", 0600);
             // The extra name lies outside the store, so the sweep can notice it only through the
             // link count of the journal.
             fs::create_hard_link(store / "journal.json", root / "second-link");
             return true;
         },
         poisoned, "activation journal inventory entry is unsafe"},
        {"hard-linked lock",
         [](const fs::path& root, const fs::path& store) {
             // The lock file is planted empty and with its proper mode, leaving the second link as
             // the only difference.
             activationStateWriteFile(store / "activation.lock", "", 0600);
             fs::create_hard_link(store / "activation.lock", root / "second-link");
             return true;
         },
         poisoned, "unsafe activation state file: activation.lock"},
        {"journal mode 0644", file("journal.json", 0644), poisoned, "activation journal inventory entry is unsafe"},
        {"status mode 0600", file("status.json", 0600), poisoned, "activation journal inventory entry is unsafe"},
        {"receipt mode 0400", file("active-receipt.json", 0400), poisoned,
         "activation journal inventory entry is unsafe"},
        {"status temporary mode 0640",
         [temporary](const fs::path&, const fs::path& store) {
             // Mode 0640 lies between the two accepted modes, 0600 and 0644. Its refusal shows
             // that the modes are matched exactly and not as a range.
             activationStateWriteFile(store / temporary, "{}", 0640);
             return true;
         },
         poisoned, "activation journal inventory entry is unsafe"},
        {"journal temporary mode 0644",
         [](const fs::path&, const fs::path& store) {
             // The same 0644 that a status temporary may have is refused for a journal temporary,
             // so the accepted modes depend on which file the temporary belongs to.
             activationStateWriteFile(store / (std::string(".journal.json.") + kActivationStateTemporaryUUID + ".tmp"),
                                      "{}", 0644);
             return true;
         },
         poisoned, "activation journal inventory entry is unsafe"},
        {"lock mode 0644", file("activation.lock", 0644), poisoned, "unsafe activation state file: activation.lock"},
        {"directory as lock",
         [](const fs::path&, const fs::path& store) {
             // A directory under the lock name gives lockUnavailable, like a link there, while a
             // FIFO or a wrong mode is reported as an unsafe state file.
             return ::mkdir((store / "activation.lock").c_str(), 0700) == 0;
         },
         Error::Case::lockUnavailable, ""},
        {"directory as temporary",
         [temporary](const fs::path&, const fs::path& store) {
             // The name alone would mark this for removal, but a directory is refused and not
             // swept.
             return ::mkdir((store / temporary).c_str(), 0700) == 0;
         },
         poisoned, "activation journal inventory entry is unsafe"},
        {"directory as journal",
         [](const fs::path&, const fs::path& store) { return ::mkdir((store / "journal.json").c_str(), 0700) == 0; },
         poisoned, "activation journal inventory entry is unsafe"},
        {"journal of another owner", chownEntry("journal.json", false), poisoned,
         "activation journal inventory entry is unsafe"},
        {"journal of another group", chownEntry("journal.json", true), poisoned,
         "activation journal inventory entry is unsafe"},
        {"journal with an ACL",
         [](const fs::path&, const fs::path& store) {
             // The journal is correct until the ACL is added. If the file system takes no ACL the
             // row is skipped, and the tree of this case is not used again.
             activationStateWriteFile(store / "journal.json", "{}", 0600);
             return activationStatePlantAcl(store / "journal.json", "system.posix_acl_access");
         },
         poisoned, "activation journal inventory entry is unsafe"},
        {"lock with an ACL",
         [](const fs::path&, const fs::path& store) {
             activationStateWriteFile(store / "activation.lock", "", 0600);
             return activationStatePlantAcl(store / "activation.lock", "system.posix_acl_access");
         },
         poisoned, "unsafe activation state file: activation.lock"},
        {"directory mode 0755",
         [](const fs::path&, const fs::path& store) { return ::chmod(store.c_str(), 0755) == 0; }, poisoned,
         "activation journal directory is not root-owned mode 0700"},
        {"directory mode 0755 at preparation",
         [](const fs::path&, const fs::path& store) { return ::chmod(store.c_str(), 0755) == 0; }, poisoned,
         "activation journal directory is not exact", true},
        {"directory of another group",
         [](const fs::path&, const fs::path& store) {
             // Only the group changes. The mode stays 0700 and the owner stays the same, so
             // ownership is checked for the group as well as for the user.
             return ::geteuid() == 0 && ::lchown(store.c_str(), static_cast<uid_t>(-1), 65534) == 0;
         },
         poisoned, "activation journal directory is not root-owned mode 0700"},
        {"directory with a default ACL",
         [](const fs::path&, const fs::path& store) {
             // A default ACL exists only on directories and governs what new files inside inherit.
             // It leaves the directory's own mode bits alone, so a check of the mode would miss
             // it.
             return activationStatePlantAcl(store, "system.posix_acl_default");
         },
         poisoned, "activation journal directory is not root-owned mode 0700"},
        {"directory as a symlink",
         [](const fs::path& root, const fs::path& store) {
             // The real store, with its owner and mode intact, sits behind the link. It is still
             // refused, and as commandFailed, unlike a link in place of an ancestor.
             fs::rename(store, root / "moved");
             fs::create_symlink(root / "moved", store);
             return true;
         },
         Error::Case::commandFailed, "activation journal directory is unavailable"},
        {"directory as a FIFO",
         [](const fs::path&, const fs::path& store) {
             // The store's name must be free before a FIFO can take it. The FIFO gets the
             // directory's mode 0700, so only its type differs.
             fs::remove_all(store);
             return ::mkfifo(store.c_str(), 0700) == 0;
         },
         Error::Case::commandFailed, "activation journal directory is unavailable"},
        {"unknown name at preparation", file("notes.txt", 0600), poisoned,
         "activation journal inventory contains an unknown entry", true},
    };
    // Adds six rows for each of the four ancestors, 24 in all, so that no level of the path is
    // left out.
    for (const char* ancestor : ancestors) {
        // The closures below capture this string by value because they run only after the loop has
        // finished.
        const std::string name = ancestor;
        cases.push_back({name + " group-writable",
                         [name](const fs::path& root, const fs::path&) {
                             // Differs from the normal 0755 in the group write bit alone.
                             return ::chmod((root / name).c_str(), 0775) == 0;
                         },
                         poisoned, "activation journal ancestor is unsafe"});
        cases.push_back({name + " other-writable at preparation",
                         [name](const fs::path& root, const fs::path&) {
                             // The sticky bit keeps others from deleting entries they do not own,
                             // but it does not make an other-writable ancestor acceptable.
                             return ::chmod((root / name).c_str(), 01777) == 0;
                         },
                         poisoned, "activation journal ancestor is unsafe", true});
        cases.push_back({name + " of another owner",
                         [name](const fs::path& root, const fs::path&) {
                             return ::geteuid() == 0 && ::lchown((root / name).c_str(), 65534, 65534) == 0;
                         },
                         poisoned, "activation journal ancestor is unsafe"});
        cases.push_back({name + " with an ACL",
                         [name](const fs::path& root, const fs::path&) {
                             // Uses the default ACL because each ancestor is a directory.
                             return activationStatePlantAcl(root / name, "system.posix_acl_default");
                         },
                         poisoned, "activation journal ancestor is unsafe"});
        cases.push_back({name + " as a symlink",
                         [name](const fs::path& root, const fs::path&) {
                             // Moving an ancestor takes everything below it along, and the link
                             // makes the store reachable again under its old path. The refusal
                             // must therefore come from the link and not from a missing directory.
                             fs::rename(root / name, root / "moved");
                             fs::create_symlink(root / "moved", root / name);
                             return true;
                         },
                         poisoned, "activation journal ancestor is unavailable"});
        cases.push_back({name + " as a FIFO",
                         [name](const fs::path& root, const fs::path&) {
                             // The ancestor is moved aside, not deleted, to free its name. Opening
                             // the FIFO in its place must fail at once and not wait for a writer.
                             fs::rename(root / name, root / "moved");
                             return ::mkfifo((root / name).c_str(), 0755) == 0;
                         },
                         poisoned, "activation journal ancestor is unavailable"});
    }
    std::vector<std::string> skipped;
    for (const PlantCase& plantCase : cases) {
        SCOPED_TRACE(plantCase.title);
        TempTree caseTree;
        for (const char* ancestor : ancestors) ASSERT_EQ(::mkdir((caseTree.root() / ancestor).c_str(), 0755), 0);
        Directory::Configuration settings = configuration();
        settings.systemRoot = caseTree.root();
        const Directory directory(settings);
        // Preparation comes before planting, so the store exists and is valid. No exclusive
        // section has run yet, so there is no lock file and the lock rows can plant their own.
        directory.prepare();
        const fs::path store = caseTree.root() / "Library/Application Support/Quillbank/Trusted/activation-admin";
        if (!plantCase.plant(caseTree.root(), store)) {
            // No root (owner cases) or no ACLs on this file system.
            skipped.push_back(plantCase.title);
            continue;
        }
        // Stays false unless the body of the section is entered, which shows that the refusal
        // comes before any work under the lock and not after it.
        bool ran = false;
        if (plantCase.preparation) {
            // These rows call prepare a second time, so an existing directory is checked again and
            // not accepted because it was prepared before.
            expectError([&] { directory.prepare(); }, plantCase.errorCase, plantCase.text);
        } else {
            expectError([&] { directory.withExclusiveSection([&] { ran = true; }); }, plantCase.errorCase,
                        plantCase.text);
        }
        EXPECT_FALSE(ran);
    }
    for (const std::string& title : skipped) {
        // Root can plant everything except ACLs on a file system without them, so any other
        // skipped title is a failure.
        if (::geteuid() == 0) {
            EXPECT_NE(title.find("ACL"), std::string::npos) << "not planted: " << title;
        }
    }
    // The counts make skipped rows visible in the output. Each row adds at most one skipped title,
    // so the subtraction cannot wrap.
    std::cout << "planted " << cases.size() - skipped.size() << " of " << cases.size() << " objects\n";
}

}  // namespace orvel::sync_model::activation_state_directory_tests
