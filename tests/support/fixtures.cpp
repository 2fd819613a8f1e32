#include "fixtures.hpp"

#include "test_paths.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vantorel::test {

TempDir::TempDir(std::string_view stem) {
    std::string name = "vantorel-" + std::string(stem) + "-" + std::to_string(::getpid());
    if (const auto* info = testing::UnitTest::GetInstance()->current_test_info())
        name += std::string("-") + info->test_suite_name() + "." + info->name();
    // A parameterised test's name holds a slash.
    for (char& c : name)
        if (c == '/')
            c = '_';
    path_ = std::filesystem::temp_directory_path() / name;
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::filesystem::path& path) {
    std::stringstream text;
    text << std::ifstream(path, std::ios::binary).rdbuf();
    return text.str();
}

const char* broker_url() { return std::getenv("AMQP_URL"); }
const char* broker_dir() { return std::getenv("VANTOREL_BROKER_DIR"); }

CtlResult broker_ctl(const std::string& args) {
    const char* dir = broker_dir();
    if (dir == nullptr)
        return {};
    const std::string command =
        std::string("'") + source_dir() + "/scripts/broker' ctl '" + dir + "' " + args + " 2>&1";
    CtlResult result;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr)
        return result;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
        result.output.append(buf, n);
    const int status = ::pclose(p);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

} // namespace vantorel::test
