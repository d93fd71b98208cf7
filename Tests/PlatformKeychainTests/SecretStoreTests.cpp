/*
 * Checks the in-memory and the libsecret secret stores with scripted steps, unusable input, a
 * table of error mappings and a round trip through a private Secret Service. Two tests use a
 * separate process: one runs the binary again with a session bus address that leads nowhere, the
 * other has a child start the service and die without cleaning up. That child sends the raw daemon
 * ids followed by its folder path, and the parent relies on exactly this layout to wait for the
 * daemons and remove the folder.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>
#include <libsecret/secret.h>

#include "Platform/Keychain/LibsecretErrors.hpp"
#include "Platform/Keychain/SecretStore.hpp"
#include "TestSupport/ForkedChild.hpp"
#include "TestSupport/PrivateSecretService.hpp"

namespace orvel::platform::keychain {
namespace {

using ::orvel::test_support::ForkedChild;
using Case = KeychainError::Case;

// A normal finish gives nullopt, so callers must test the result before reading the case or the
// message. Exceptions other than KeychainError pass through.
template <typename Action>
std::optional<KeychainError> errorOf(Action&& action) {
    try {
        action();
    } catch (const KeychainError& error) {
        return error;
    }
    return std::nullopt;
}

// One step of a scripted use of a store and what it must give.
struct Step {
    enum class Kind { read, replace, remove } kind;
    std::string name;
    std::string secret;                  // for replace
    std::optional<std::string> expected; // for read
};

// Becomes the generated test name, so it has to be unique among the scripts and made of letters,
// digits and underscores.
struct Script {
    const char* title;
    std::vector<Step> steps;
};

// GoogleTest finds this through the namespace of its argument, so it must stay next to Script.
// Without it a failing parameter would be printed as raw bytes.
void PrintTo(const Script& script, std::ostream* out) { *out << script.title; }

// Steps run in order on one store, so a read sees what the earlier steps left. A wrong read is
// recorded and the script goes on, while an exception from a step ends it.
void play(SecretStore& store, const std::vector<Step>& steps) {
    for (const auto& step : steps) {
        switch (step.kind) {
            case Step::Kind::read:
                EXPECT_EQ(store.read(step.name), step.expected) << step.name;
                break;
            case Step::Kind::replace:
                store.replace(step.name, step.secret);
                break;
            case Step::Kind::remove:
                store.remove(step.name);
                break;
        }
    }
}

using K = Step::Kind;

class InMemorySecretStoreScripts : public ::testing::TestWithParam<Script> {};

TEST_P(InMemorySecretStoreScripts, GivesWhatWasLastStored) {
    InMemorySecretStore store;
    play(store, GetParam().steps);
}

// In a replace or remove step the expected value is left blank because it is not looked at.
// Removing a missing name must pass without an error. The emptySecret script expects an optional
// that holds an empty string, which is distinct from the nullopt that readMissing expects.
INSTANTIATE_TEST_SUITE_P(
    Cases, InMemorySecretStoreScripts,
    ::testing::Values(
        Script{"readMissing", {{K::read, "ORVEL_DRIVE_TOKEN", "", std::nullopt}}},
        Script{"replaceTwice",
               {{K::replace, "ORVEL_DRIVE_TOKEN", "first", {}},
                {K::replace, "ORVEL_DRIVE_TOKEN", "second", {}},
                {K::read, "ORVEL_DRIVE_TOKEN", "", "second"},
                {K::read, "other", "", std::nullopt}}},
        Script{"removeMissing",
               {{K::remove, "ORVEL_DRIVE_TOKEN", "", {}}, {K::read, "ORVEL_DRIVE_TOKEN", "", std::nullopt}}},
        Script{"removeStored",
               {{K::replace, "a", "secret", {}}, {K::remove, "a", "", {}}, {K::read, "a", "", std::nullopt}}},
        Script{"emptySecret", {{K::replace, "a", "", {}}, {K::read, "a", "", std::string()}}}),
    [](const auto& info) { return std::string(info.param.title); });

struct BadInput {
    const char* title;
    std::string name;
    std::string secret;
};

// The title only: a parameter printed as raw bytes would put the secret in the test log.
void PrintTo(const BadInput& input, std::ostream* out) { *out << input.title; }

class SecretStoreBadInput : public ::testing::TestWithParam<BadInput> {};

TEST_P(SecretStoreBadInput, IsRefusedByEveryStoreWithoutNamingTheSecret) {
    InMemorySecretStore memory;
    // Refused before any service is asked, so no bus is needed.
    LibsecretSecretStore service("group.com.vorne.orvel");
    // Both stores are driven through the common interface, so they must refuse the same input with
    // the same case.
    for (SecretStore* store : std::vector<SecretStore*>{&memory, &service}) {
        auto error = errorOf([&] { store->replace(GetParam().name, GetParam().secret); });
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->errorCase(), Case::invalidValue);
        // Searching for an empty string succeeds at position 0, which would look like a leaked
        // secret, so an empty one is left out of this check.
        if (!GetParam().secret.empty()) {
            EXPECT_EQ(std::string(error->what()).find(GetParam().secret), std::string::npos);
        }
    }
    EXPECT_EQ(memory.read("ok"), std::nullopt);
}

// The explicit lengths keep the embedded NUL in the string: "tok", the NUL and "abc" make 7 bytes,
// whereas a plain literal would end at "tok" and be accepted. FF cannot occur in UTF-8, and C3 at
// the end lacks its continuation byte.
INSTANTIATE_TEST_SUITE_P(Cases, SecretStoreBadInput,
                         ::testing::Values(BadInput{"emptyName", "", "tok-abc"},
                                           BadInput{"nameWithNul", std::string("a\0b", 3), "tok-abc"},
                                           BadInput{"nameNotUtf8", "a\xFF", "tok-abc"},
                                           BadInput{"secretWithNul", "a", std::string("tok\0abc", 7)},
                                           BadInput{"secretNotUtf8", "a", "tok\xC3"}),
                         [](const auto& info) { return std::string(info.param.title); });

TEST(LibsecretSecretStoreTest, UnusableGroupIdsAreRefused) {
    for (const std::string& group : {std::string(), std::string("g\0x", 3), std::string("\xFF")}) {
        // The group is checked while the store is being constructed, so the refusal comes before a
        // first read or replace.
        auto error = errorOf([&] { LibsecretSecretStore store(group); });
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->errorCase(), Case::invalidValue);
    }
}

TEST(LibsecretSecretStoreTest, ServiceFailuresMapToTheirCases) {
    struct Row {
        GQuark domain;
        int code;
        Case expected;
    };
    // For D-Bus errors the line runs between nobody answering, such as an unknown service or no
    // reply, which is unavailable, and an answer that refuses, such as access denied, which is
    // failed. The listed G_IO_ERROR codes, the general one included, all count as unavailable. The
    // last row takes a domain from outside the other three and expects failed.
    const std::vector<Row> rows = {
        {SECRET_ERROR, SECRET_ERROR_IS_LOCKED, Case::locked},
        {SECRET_ERROR, SECRET_ERROR_PROTOCOL, Case::failed},
        {SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT, Case::failed},
        {G_IO_ERROR, G_IO_ERROR_NOT_FOUND, Case::unavailable},
        {G_IO_ERROR, G_IO_ERROR_FAILED, Case::unavailable},
        {G_IO_ERROR, G_IO_ERROR_CLOSED, Case::unavailable},
        {G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN, Case::unavailable},
        {G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER, Case::unavailable},
        {G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY, Case::unavailable},
        {G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND, Case::unavailable},
        {G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED, Case::failed},
        {G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, Case::failed},
        {G_KEY_FILE_ERROR, 0, Case::failed},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(keychainCaseOf(g_quark_to_string(row.domain), row.code), row.expected)
            << g_quark_to_string(row.domain) << " " << row.code;
    }
}

// Runs `body` in a fresh copy of this test binary (a death test in the
// thread-safe style re-executes it), so the session bus the child sees is
// the one set here and no bus connection of this process is inherited.
TEST(LibsecretSecretStoreTest, WithoutASessionBusTheStoreIsUnavailable) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Assertions made in the child would not reach the parent, so the child counts mismatches and
    // exits with the count. Zero means that read, replace and remove all failed as unavailable and
    // the replace message left out the secret. A missing error counts as a mismatch before it
    // could be dereferenced. The read error is printed because the parent matches the child's
    // standard error against the expected text, which may name the secret's name but not its
    // value.
    EXPECT_EXIT(
        {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvel-test/bus", 1);
            ::unsetenv("DISPLAY");
            LibsecretSecretStore store("group.com.vorne.orvel");
            int failures = 0;
            auto read = errorOf([&] { store.read("ORVEL_DRIVE_TOKEN"); });
            failures += !read || read->errorCase() != Case::unavailable;
            auto replace = errorOf([&] { store.replace("ORVEL_DRIVE_TOKEN", "tok-never-shown"); });
            failures += !replace || replace->errorCase() != Case::unavailable;
            failures += replace && std::string(replace->what()).find("tok-never-shown") != std::string::npos;
            auto remove = errorOf([&] { store.remove("ORVEL_DRIVE_TOKEN"); });
            failures += !remove || remove->errorCase() != Case::unavailable;
            std::fprintf(stderr, "%s\n", read ? read->what() : "no error");
            std::_Exit(failures);
        },
        ::testing::ExitedWithCode(0), "keychain: cannot read the secret ORVEL_DRIVE_TOKEN");
}

// The labels of the items the service holds for (group, name) under the
// store's schema, asked of the service over D-Bus as any other client would.
std::vector<std::string> labelsOf(GDBusConnection* bus, const std::string& group, const std::string& name) {
    std::vector<std::string> labels;
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    // The schema name is matched like an ordinary attribute, so items stored under another schema
    // are not found even when group and name agree.
    g_variant_builder_add(&attributes, "{ss}", "xdg:schema", "com.vorne.orvel.Secret");
    g_variant_builder_add(&attributes, "{ss}", "group", group.c_str());
    g_variant_builder_add(&attributes, "{ss}", "name", name.c_str());
    GError* error = nullptr;
    // The call uses up the builder and the argument tuple made from it. The reply holds two lists
    // of object paths, first the unlocked items and then the locked ones.
    GVariant* found = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "SearchItems",
        g_variant_new("(a{ss})", &attributes), G_VARIANT_TYPE("(aoao)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (found == nullptr) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return labels;
    }
    GVariantIter* unlocked = nullptr;
    GVariantIter* locked = nullptr;
    g_variant_get(found, "(aoao)", &unlocked, &locked);
    const gchar* path = nullptr;
    // The path is borrowed from the reply, so the reply is released after the loop and not inside
    // it.
    while (g_variant_iter_next(unlocked, "&o", &path)) {
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.secrets", path, "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Label"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (reply == nullptr) {
            ADD_FAILURE() << error->message;
            // Clearing also sets the pointer back to null, which GLib requires before it is passed
            // to the next call. The item is skipped and the remaining ones are still read.
            g_clear_error(&error);
            continue;
        }
        GVariant* label = nullptr;
        g_variant_get(reply, "(v)", &label);
        // Copies the text before the variant that owns it is released on the next line.
        labels.emplace_back(g_variant_get_string(label, nullptr));
        g_variant_unref(label);
        g_variant_unref(reply);
    }
    // Locked items are not read above, so one of them would be missing from the labels without a
    // sign; this makes it a failure.
    EXPECT_EQ(g_variant_iter_n_children(locked), 0u);
    g_variant_iter_free(unlocked);
    g_variant_iter_free(locked);
    g_variant_unref(found);
    return labels;
}

TEST(LibsecretSecretStoreTest, RoundTripThroughARealSecretService) {
    // Has to run before the bus is opened, so that the shared session connection leads to the
    // private service.
    ORVEL_START_PRIVATE_SECRET_SERVICE(service);
    // Stopping the private bus later must not end this process: the shared
    // bus connection would otherwise raise SIGTERM when the bus goes away.
    GError* busError = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &busError);
    ASSERT_NE(bus, nullptr) << (busError != nullptr ? busError->message : "");
    g_dbus_connection_set_exit_on_close(bus, FALSE);

    LibsecretSecretStore store("group.com.vorne.orvel");
    // Uses the same service and the same secret name as the first store, so the group alone keeps
    // the two apart.
    LibsecretSecretStore otherGroup("group.com.vorne.other");
    const std::string name = "ORVEL_DRIVE_TOKEN";
    EXPECT_EQ(store.read(name), std::nullopt);
    store.replace(name, "tok-first");
    EXPECT_EQ(store.read(name), "tok-first");
    // The replacement has characters outside ASCII and must come back unchanged. The label check
    // that follows expects a list of exactly one entry, which shows that the first item was not
    // left beside the second.
    store.replace(name, "tok-second \xE2\x80\x94 caf\xC3\xA9");
    EXPECT_EQ(labelsOf(bus, "group.com.vorne.orvel", name), std::vector<std::string>{"group.com.vorne.orvel ORVEL_DRIVE_TOKEN"})
        << "one item, replaced in place, labelled with the group and the name";
    EXPECT_EQ(store.read(name), "tok-second \xE2\x80\x94 caf\xC3\xA9");
    EXPECT_EQ(otherGroup.read(name), std::nullopt) << "another group never sees the secret";
    EXPECT_EQ(store.read("ORVEL_DRIVE_OTHER"), std::nullopt);
    // Both groups hold a secret under this name when the first one is removed, so a removal that
    // matched by name alone would be caught by the read of the other group.
    otherGroup.replace(name, "tok-other");
    store.remove(name);
    EXPECT_EQ(store.read(name), std::nullopt);
    EXPECT_EQ(otherGroup.read(name), "tok-other") << "removing one group's secret keeps the other's";
    // The secret is already gone at this point: removing it again must not throw.
    store.remove(name);
    otherGroup.remove(name);
    EXPECT_EQ(otherGroup.read(name), std::nullopt);

    // The keyring the secrets went to is the fixture's own, in its temporary home.
    std::error_code ignored;
    // The error_code form gives false for a missing folder instead of throwing, so a wrong place
    // shows up as an ordinary failed check.
    EXPECT_TRUE(std::filesystem::is_directory(service->folder() / "home/.local/share/keyrings", ignored));
    EXPECT_EQ(std::getenv("HOME"), (service->folder() / "home").string());

    // Releases libsecret's default service object while the private bus is still up, so that a
    // later test does not pick it up again.
    secret_service_disconnect();
    g_object_unref(bus);
}

// True once `id` is gone or a zombie; reaps it when it is this process's child.
bool hasEnded(pid_t id) {
    int status = 0;
    // The result has three meanings: the id itself when the child has ended and is now reaped, 0
    // for a child still running, and -1 when it is not a child of this process, in which case the
    // checks below decide.
    const pid_t reaped = ::waitpid(id, &status, WNOHANG);
    if (reaped == id) return true;
    if (reaped == 0) return false;  // a live child
    // Signal 0 delivers nothing and just tests whether the process exists. ESRCH alone counts as
    // gone, since a refusal for lack of permission means that it is there.
    if (::kill(id, 0) != 0 && errno == ESRCH) return true;
    std::ifstream stat("/proc/" + std::to_string(id) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The state letter follows the command name, which stands in parentheses and may itself hold
    // spaces or parentheses, so the search is for the last one. In "12 (a) b) Z 1" that is the one
    // after b, and two characters on stands Z. An unreadable file gives an empty text and counts
    // as not ended.
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Starts a private Secret Service, writes the ids of its two daemons and its
// folder to the channel, and ends without running the service's destructor:
// a crash as far as the daemons know.
const ForkedChild::RegisterRole startAndCrashRole(
    "secret service: start and crash", [](const ForkedChild::Channel&, const std::vector<std::string>&) {
        // The daemons must not hold the channel open.
        if (::fcntl(ForkedChild::channelDescriptor, F_SETFD, FD_CLOEXEC) != 0) return 2;
        // Comes after the descriptor was marked close-on-exec. Daemons that inherited it would
        // keep the channel open, and the parent, which reads until it is closed, would wait for
        // them.
        test_support::PrivateSecretService service;
        const std::vector<pid_t> ids = service.daemonIds();
        // The ids go out as raw pid_t values with the path behind them and no separator or length.
        // The parent reads the same layout back, so a change to the number or type of the ids has
        // to be made on both sides.
        std::string report(reinterpret_cast<const char*>(ids.data()), ids.size() * sizeof(pid_t));
        report += service.folder().string();
        [[maybe_unused]] const ssize_t put = ::write(ForkedChild::channelDescriptor, report.data(), report.size());
        // Skips the destructors, so the service object does not stop its daemons and they have to
        // notice the death by themselves.
        std::_Exit(0);
    });

// A test process that dies without running the fixture's destructor must not
// leave the bus or the keyring daemon running. This process becomes the
// subreaper of the child's daemons, so it can reap those handed to it.
TEST(PrivateSecretServiceTest, DaemonsEndWithTheProcessThatStartedThem) {
    // Must be in place before the child dies, because orphans are handed over at that moment. The
    // daemons then become children of this process and hasEnded can reap them. The setting covers
    // the whole process, so it is switched off again on both ways out below.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    ForkedChild child("secret service: start and crash", {});
    // Reads to the end of the channel first and waits for the child afterwards, so the report is
    // complete when its size is judged.
    const std::string report = child.readUntilClosed();
    child.wait();
    int status = 0;
    pid_t ids[2] = {-1, -1};
    // A usable report is longer than the two ids, because the folder path follows them. Anything
    // shorter means that the child did not get the service running: a failure in continuous
    // integration, a skip elsewhere.
    if (report.size() <= sizeof ids) {
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
        if (test_support::runningInContinuousIntegration()) FAIL() << "the Secret Service could not be started";
        GTEST_SKIP() << "no Secret Service can be started on this machine";
    }
    // Copied bytewise because the string's buffer holds plain characters and must not be read
    // through a pid_t pointer.
    std::memcpy(ids, report.data(), sizeof ids);
    const std::filesystem::path folder = report.substr(sizeof ids);
    // One limit of 20 seconds is shared by both daemons, so time spent waiting for the first is
    // taken from the second.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (const pid_t id : ids) {
        bool ended = false;
        while (!ended && std::chrono::steady_clock::now() < deadline) {
            ended = hasEnded(id);
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(ended) << "daemon " << id << " outlived the process that started it";
        // A daemon that is still running has been reported by now; it is killed and reaped so that
        // it does not stay behind after the test.
        if (!ended) {
            ::kill(id, SIGKILL);
            ::waitpid(id, &status, 0);
        }
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    // The dead process's folder is left behind; remove it as its destructor would have.
    ASSERT_EQ(folder.string().rfind("/tmp/orvel-secrets-", 0), 0u) << folder;
    // Reached just when the path starts with the expected prefix, so a report that decodes to some
    // other path does not get to the recursive delete. A failed removal is ignored and does not
    // fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

}  // namespace
}  // namespace orvel::platform::keychain
