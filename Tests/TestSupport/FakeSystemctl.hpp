#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvel::test_support {

// A stand-in for systemctl at a path of the test's own: it appends its
// arguments to "calls", prints the file "stdout" and "stderr" of its folder
// and exits with the status in "status" (0 when there is none). With a file
// "sleep" it first sleeps that many seconds; with a file "kill" it ends
// itself by SIGKILL instead of answering.
class FakeSystemctl {
public:
    FakeSystemctl() {
        std::string pattern = (std::filesystem::temp_directory_path() / "systemctl-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        program_ = dir_ / "systemctl";
        const auto d = dir_.string();
        std::ofstream(program_) << "#!/bin/sh\n"
                                << "echo \"$*\" >> '" << d << "/calls'\n"
                                << "[ -f '" << d << "/sleep' ] && sleep $(cat '" << d << "/sleep')\n"
                                << "[ -f '" << d << "/kill' ] && kill -KILL $$\n"
                                << "[ -f '" << d << "/stdout' ] && cat '" << d << "/stdout'\n"
                                << "[ -f '" << d << "/stderr' ] && cat '" << d << "/stderr' >&2\n"
                                << "[ -f '" << d << "/status' ] && exit $(cat '" << d << "/status')\n"
                                << "exit 0\n";
        chmod(program_.c_str(), 0700);
    }
    ~FakeSystemctl() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    void answer(const std::string& out, int status = 0, const std::string& err = "") {
        std::ofstream(dir_ / "stdout") << out;
        std::ofstream(dir_ / "stderr") << err;
        std::ofstream(dir_ / "status") << status;
    }
    void sleepFirst(const std::string& seconds) { std::ofstream(dir_ / "sleep") << seconds; }
    void killItself() { std::ofstream(dir_ / "kill") << ""; }
    std::vector<std::string> calls() const {
        std::ifstream in(dir_ / "calls");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    std::string program() const { return program_.string(); }

private:
    std::filesystem::path dir_;
    std::filesystem::path program_;
};

}  // namespace orvel::test_support
