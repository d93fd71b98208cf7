#include "TestSupport/TestWorkerProcess.hpp"

#include <stdexcept>

namespace orvel::sync_model::testing {

namespace {
[[noreturn]] void notYet() { throw std::runtime_error("TestWorkerProcess: not built yet"); }
}  // namespace

std::filesystem::path TestWorkerProcess::defaultExecutable() { return {}; }
namespace {
TestWorkerProcess::Options optionsIn(std::filesystem::path directory, bool demo) {
    TestWorkerProcess::Options options;
    options.directory = std::move(directory);
    options.demo = demo;
    return options;
}
}  // namespace

TestWorkerProcess::TestWorkerProcess(std::filesystem::path directory, bool demo)
    : TestWorkerProcess(optionsIn(std::move(directory), demo)) {}
TestWorkerProcess::TestWorkerProcess(Options options) : options_(std::move(options)) {}
TestWorkerProcess::~TestWorkerProcess() = default;
void TestWorkerProcess::start() { notYet(); }
std::optional<int> TestWorkerProcess::stop() { return std::nullopt; }
void TestWorkerProcess::kill() {}
void TestWorkerProcess::restart(bool) { notYet(); }
bool TestWorkerProcess::running() { return false; }
std::string TestWorkerProcess::standardError() const { return {}; }
std::vector<std::string> TestWorkerProcess::requests() const { return {}; }
std::optional<std::string> TestWorkerProcess::waitForRequest(const std::function<bool(const std::string&)>&,
                                                             std::optional<std::chrono::milliseconds>) const {
    return std::nullopt;
}
std::optional<std::string> TestWorkerProcess::waitForMethod(std::string_view, std::size_t,
                                                            std::optional<std::chrono::milliseconds>) const {
    return std::nullopt;
}
std::string TestWorkerProcess::command(const std::string&) const { notYet(); }
std::string TestWorkerProcess::quoted(std::string_view word) { return std::string(word); }
void TestWorkerProcess::setState(const std::string&, std::string_view, std::int64_t, const std::string&) const { notYet(); }
std::string TestWorkerProcess::addRepo(const std::string&, const std::string&, std::string_view) const { notYet(); }
std::string TestWorkerProcess::addFolder(const std::string&, const std::string&) const { notYet(); }
std::string TestWorkerProcess::addFile(const std::string&, const std::string&, std::string_view) const { notYet(); }
void TestWorkerProcess::writeFile(const std::string&, std::string_view) const { notYet(); }
std::string TestWorkerProcess::readFile(const std::string&) const { notYet(); }
void TestWorkerProcess::remove(const std::string&) const { notYet(); }
std::string TestWorkerProcess::checked(const std::string&) const { notYet(); }
void TestWorkerProcess::reapWith(int) {}

}  // namespace orvel::sync_model::testing
