// Random sequences of mutations: the map after each matches the same tree
// re-versioned whole, and an index kept over a whole replay answers as one
// built afresh for each record.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "OrvelTrustedCore/TrustedProtectedViewStore/NodeMapApplication.hpp"
#include "OrvelTrustedCore/TrustedViewStoreError.hpp"
#include "OrvelTrustedCoreTests/CoreTestHelpers.hpp"
#include "OrvelTrustedCoreTests/TrustedNodeMapApplication/TrustedNodeMapApplicationTesting.hpp"

namespace orvel::trusted_core {
namespace node_map_application_tests {

// The changed subtree alone is re-versioned: after any sequence of mutations
// the map equals the same tree re-versioned whole.
TEST(NodeMapApply, RandomSequencesMatchWholeTreeReversioning) {
    std::mt19937 random(20261219);
    NodeMap nodes = sampleTree();
    std::uint64_t nextInode = 100;
    int applied = 0;
    for (int step = 0; step < 400; ++step) {
        std::vector<std::string> directories;
        std::vector<std::string> files;
        for (const auto& [id, node] : nodes) {
            (node.kind == TrustedNodeKind::directory ? directories : files).push_back(id);
        }
        const auto pick = [&](const std::vector<std::string>& from) {
            return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
        };
        const std::string parent = pick(directories);
        const std::string parentPath = Apply::authorityPath(parent, nodes, kRoot);
        const std::string name = "n" + std::to_string(step);
        const std::string path = parentPath.empty() ? name : parentPath + "/" + name;
        const auto drawn = randomRecord(nodes, parent, name, path, random, nextInode);
        if (!drawn) {
            continue;
        }
        const Mutation& record = *drawn;
        const NodeMap before = nodes;
        const std::string outcome = applyOutcome(record, nodes);
        if (outcome == "ok") {
            ++applied;
            ASSERT_EQ(nodes, Apply::authorityVersionedNodes(nodes, kRoot)) << "step " << step;
        } else {
            // Only moves of a directory below itself are expected to fail.
            ASSERT_EQ(outcome, conflict("rename cycle")) << "step " << step;
            ASSERT_EQ(nodes, before);
        }
    }
    EXPECT_GT(applied, 300);
    EXPECT_GT(nodes.size(), 20u);
}

// One index kept over a whole replay, as a view's materialisation keeps it,
// against applying each record to a copy with an index built for that call
// alone: the same outcome at every step, refusals included, the same map,
// and every item version that of re-versioning the whole tree. The records
// also collide on names and inodes and replace items, so that a stale entry
// of the kept index would show.
TEST(NodeMapApply, KeptIndexMatchesAFreshOneOverRandomSequences) {
    for (const std::uint32_t seed : {7u, 20261219u}) {
        std::mt19937 random(seed);
        NodeMap kept = sampleTree();
        Apply::Index index(kept);
        NodeMap fresh = kept;
        std::uint64_t nextInode = 100;
        std::map<std::string, int> outcomes;
        for (int step = 0; step < 250; ++step) {
            std::vector<std::string> directories;
            std::vector<std::string> files;
            for (const auto& [id, node] : fresh) {
                (node.kind == TrustedNodeKind::directory ? directories : files).push_back(id);
            }
            const auto pick = [&](const std::vector<std::string>& from) {
                return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
            };
            const auto pathUnder = [&](const std::string& parent, const std::string& name) {
                const std::string parentPath = Apply::authorityPath(parent, fresh, kRoot);
                return parentPath.empty() ? name : parentPath + "/" + name;
            };
            // A name already in the parent a third of the time, when it has children.
            const std::string parent = pick(directories);
            std::string name = "n" + std::to_string(step);
            std::optional<std::string> sibling;
            std::vector<std::string> children;
            for (const auto& [id, node] : fresh) {
                if (node.parentLogicalID == parent) {
                    children.push_back(id);
                }
            }
            if (!children.empty() && random() % 3 == 0) {
                sibling = pick(children);
                name = fresh.at(*sibling).name;
            }
            const std::string path = pathUnder(parent, name);
            Mutation record;
            switch (random() % 9) {
                case 0:
                case 1:
                    record = createDirectory(fresh, idOf(std::to_string(seed) + name + std::to_string(step)), parent,
                                             name, path, nextInode++);
                    break;
                case 2:
                case 3: {
                    // Now and then an inode some node already carries.
                    const std::uint64_t inode =
                        random() % 4 == 0 ? fresh.at(pick(files.empty() ? directories : files)).metadata.inode
                                          : nextInode++;
                    record = createFile(fresh, idOf(std::to_string(seed) + "f" + std::to_string(step)), parent,
                                        name, path, inode, referenceFor(name + std::to_string(step)));
                    break;
                }
                case 4: {
                    if (files.empty()) {
                        continue;
                    }
                    const std::string target = pick(files);
                    record = modifyFile(fresh, target, Apply::authorityPath(target, fresh, kRoot),
                                        referenceFor("m" + std::to_string(step)));
                    break;
                }
                case 5:
                case 6:
                case 7: {
                    const std::string target = pick(random() % 2 || files.empty() ? directories : files);
                    if (target == kRoot || target == sibling) {
                        continue;
                    }
                    // Onto a sibling of the same kind, replacing it, or else onto a taken name.
                    const bool replacing = sibling && fresh.at(*sibling).kind == fresh.at(target).kind &&
                                           random() % 3 == 0;
                    record = rename(fresh, target, parent, name, path,
                                    replacing ? sibling : std::optional<std::string>());
                    break;
                }
                default: {
                    const std::string target = pick(random() % 4 && !files.empty() ? files : directories);
                    if (target == kRoot) {
                        continue;
                    }
                    record = deletion(fresh, target);
                    break;
                }
            }
            const std::string keptOutcome =
                outcomeOf([&] { Apply::apply(record, kept, index, true, false, plainContext()); });
            const std::string freshOutcome = applyOutcome(record, fresh);
            ASSERT_EQ(keptOutcome, freshOutcome) << "seed " << seed << " step " << step;
            ASSERT_EQ(kept, fresh) << "seed " << seed << " step " << step;
            if (keptOutcome == "ok") {
                ASSERT_EQ(kept, Apply::authorityVersionedNodes(kept, kRoot)) << "seed " << seed << " step " << step;
            }
            ++outcomes[keptOutcome];
        }
        // Every road was taken: applied records and each kind of refusal.
        EXPECT_GT(outcomes["ok"], 100) << seed;
        EXPECT_GT(kept.size(), 20u) << seed;
        for (const std::string& refusal :
             {conflict("create target exists"), conflict("rename target changed"), conflict("rename cycle")}) {
            EXPECT_GT(outcomes[refusal], 0) << seed << " " << refusal;
        }
    }
    // An index answers for its own map only.
    NodeMap nodes = sampleTree();
    NodeMap other = nodes;
    Apply::Index index(nodes);
    EXPECT_THROW(Apply::apply(deletion(other, idOf("top")), other, index, true, false, plainContext()),
                 std::logic_error);
    EXPECT_EQ(other, nodes);
}

}  // namespace node_map_application_tests
}  // namespace orvel::trusted_core
