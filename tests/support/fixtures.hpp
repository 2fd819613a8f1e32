// What tests of several libraries share: a folder of the test's own, a whole file read back, and
// the test broker's node, which scripts/broker started.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vantorel::test {

// A folder of the running test's own under the system's temporary folder, named for `stem`, the
// process and the test, made (empty) by the constructor and removed with all it holds by the
// destructor.
class TempDir {
  public:
    explicit TempDir(std::string_view stem);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    // A path in the folder.
    [[nodiscard]] std::filesystem::path operator/(std::string_view name) const {
        return path_ / name;
    }

  private:
    std::filesystem::path path_;
};

// The whole content of the file at `path`; empty when it cannot be read.
[[nodiscard]] std::string read_file(const std::filesystem::path& path);

// The test broker's URL (AMQP_URL), or null when the tests run without one.
[[nodiscard]] const char* broker_url();
// The folder of the test broker's node (VANTOREL_BROKER_DIR), or null.
[[nodiscard]] const char* broker_dir();

// rabbitmqctl against the test broker's node (scripts/broker ctl): its exit status and what it
// wrote, standard error included. Status -1 when no node is named.
struct CtlResult {
    int status = -1;
    std::string output;
};
CtlResult broker_ctl(const std::string& args);

} // namespace vantorel::test
