/*
 * Pins the exact text of an error report: the outermost message first, then, once context was
 * added, a "Caused by:" block with the earlier messages, newest to oldest.
 */
#include <vantorel/core/error_chain.hpp>

#include <gtest/gtest.h>

namespace vantorel::core {

TEST(ErrorChain, ReportWithoutCause) { EXPECT_EQ(ErrorChain("Failed").report(), "Failed"); }

TEST(ErrorChain, ReportIndentsASingleCause) {
    auto chain =
        ErrorChain("No such file or directory (os error 2)").context("Failed to read config");
    EXPECT_EQ(chain.report(),
              "Failed to read config\n\nCaused by:\n    No such file or directory (os error 2)");
}

TEST(ErrorChain, ReportNumbersSeveralCauses) {
    // Each context() wraps what came before, so the text added last heads the report and the
    // constructor's text becomes the last cause.
    auto chain = ErrorChain("RabbitMQ error: Failed to connect: refused")
                     .context("Failed to create RabbitMQ pool")
                     .context("Failed to create alert consumer");
    // Numbering starts at 0 just below the headline; a single cause gets no number, and no newline
    // ends the report.
    EXPECT_EQ(chain.report(), "Failed to create alert consumer\n\nCaused by:\n"
                              "    0: Failed to create RabbitMQ pool\n"
                              "    1: RabbitMQ error: Failed to connect: refused");
    EXPECT_EQ(chain.message(), "Failed to create alert consumer");
}

} // namespace vantorel::core
