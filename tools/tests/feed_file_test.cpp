// The feed's reading of journal files.
#include "feed_file.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace vantorel::feed {
namespace {

// A journal whose last write failed part way: the whole lines are replayed, the cut one is
// left out; a cut line anywhere but at the end is still refused.
TEST(FeedFile, AJournalsCutLastLineIsLeftOutAndTheRestReplayed) {
    const auto path =
        std::filesystem::temp_directory_path() / ("vantorel-feed-" + std::to_string(::getpid()));
    const auto at = std::chrono::system_clock::now();
    const std::string a = core::journal_line(at, core::JournalSource::Amqp, R"({"n":1})");
    const std::string b = core::journal_line(at, core::JournalSource::Amqp, R"({"n":2})");
    std::ofstream(path) << a << b << b.substr(0, b.size() / 2);
    auto lines = read_feed_lines(path.string(), core::JournalSource::Amqp, true);
    ASSERT_TRUE(lines);
    ASSERT_EQ(lines->size(), 2u);
    EXPECT_EQ((*lines)[1].text, R"({"n":2})");

    std::ofstream(path) << a << b.substr(0, b.size() / 2) << "\n" << b;
    EXPECT_FALSE(read_feed_lines(path.string(), core::JournalSource::Amqp, true));
    std::filesystem::remove(path);
}

} // namespace
} // namespace vantorel::feed
