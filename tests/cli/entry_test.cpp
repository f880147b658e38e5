/*
 * Checks how the verbose count and the trace switch become the text of a log filter, and how the
 * installed filter decides whether the command line is verbose. That filter outlives a test, so a
 * test that sets it puts a default one back.
 */
#include "cli/entry.hpp"

#include <string>

#include <gtest/gtest.h>

#include "client/log.hpp"

namespace kavrel::cli {
namespace {

TEST(LogFilter, FromVerboseAndTrace) {
    struct Row {
        int verbose;
        bool trace;
        std::string filter;
    };
    // Counts above 2 stay at debug, up to 255, the largest a uint8_t holds.
    const Row rows[] = {
        {0, false, "warn"},
        {1, false, "info"},
        {2, false, "debug"},
        {3, false, "debug"},
        {255, false, "debug"},
        {0, true, "warn,kavrel::wire=trace"},
        {2, true, "debug,kavrel::wire=trace"},
    };
    for (const auto& row : rows) {
        const auto text = log_filter_text(static_cast<std::uint8_t>(row.verbose), row.trace);
        EXPECT_EQ(text, row.filter);
        EXPECT_TRUE(log::Filter::parse(text)) << text;
    }
}

TEST(CliVerbose, FollowsTheInstalledFilter) {
    log::set_filter(*log::Filter::parse("warn"));
    EXPECT_FALSE(cli_verbose());
    log::set_filter(*log::Filter::parse("info"));
    EXPECT_TRUE(cli_verbose());
    log::set_filter(*log::Filter::parse("warn,kavrel_cli=debug"));
    EXPECT_TRUE(cli_verbose());
    // The directive for kavrel_cli beats the general level in both directions.
    log::set_filter(*log::Filter::parse("debug,kavrel_cli=warn"));
    EXPECT_FALSE(cli_verbose());
    log::set_filter(log::Filter());
}

}  // namespace
}  // namespace kavrel::cli
