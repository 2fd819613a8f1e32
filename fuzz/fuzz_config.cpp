// The configuration loader on arbitrary file contents: it either loads a configuration, naming
// each key it skipped with its line, or refuses with a message at every level of its error chain,
// and never crashes.
#include <vantorel/core/config.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// The loader reads a file, so each input is written to one of this process's own.
const std::string& input_path() {
    static const std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        return std::string(dir && *dir ? dir : "/tmp") + "/vantorel-fuzz-config-" +
               std::to_string(::getpid()) + ".toml";
    }();
    return path;
}

void write_input(const std::uint8_t* data, std::size_t size) {
    const int fd = ::open(input_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        fail("cannot write the input file");
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0)
            fail("cannot write the input file");
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    write_input(data, size);
    auto config = vantorel::core::Config::from_file(input_path());
    if (!config) {
        const auto chain = config.error(); // a copy: error() returns by value
        for (const auto& message : chain.messages())
            if (message.empty())
                fail("refusal with an empty message in its chain");
        return 0;
    }
    (void)config->config.min_quality_tier();
    for (const auto& unknown : config->unknown_keys)
        if (unknown.message().empty() || unknown.line == 0)
            fail("an unknown key without its message or its line");
    return 0;
}
