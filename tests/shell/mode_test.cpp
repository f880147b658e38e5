/*
 * Pins which argument lists start the app and which go to the command line. Each list passes
 * through update::launch_arguments before app_mode sees it, so the first test covers the two steps
 * together, while the second checks by itself the rule for keeping a single argument.
 */
#include "gui/shell/mode.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "gui/backend/update/start_rules.hpp"

namespace kavrel::gui {
namespace {

TEST(Mode, AppOrCommandLine) {
    struct Row {
        std::vector<std::string> args;
        bool app;
    };
    // clang-format off
    const Row rows[] = {
        {{},                                        true},   // no arguments
        {{"--demo"},                                true},
        {{"--demo", "status"},                      false},  // --demo with anything else
        {{"status", "--demo"},                      false},
        {{"--demo", "--demo"},                      false},
        {{"--DEMO"},                                false},  // compared byte for byte
        {{"--demo="},                               false},
        {{"-psn_0_12345"},                          true},   // the launcher's argument alone
        {{"-psn_"},                                 true},
        {{"-psn_0_12345", "--demo"},                true},
        {{"--demo", "-psn_0_1", "-psn_0_2"},        true},
        {{"-psn"},                                  false},  // four bytes: an argument like any
        {{"-psn", "--demo"},                        false},
        {{"--kavrel-update-install"},               true},   // the update hook prefix first
        {{"--kavrel-update-"},                      true},
        {{"--kavrel-update-remove", "x", "y"},      true},
        {{"-psn_0_1", "--kavrel-update-install"},   true},
        {{"--kavrel-update"},                       false},  // not the whole prefix
        {{"status", "--kavrel-update-install"},     false},  // not first
        {{"status", "10.0.0.5"},                    false},
        {{"--version"},                             false},
        {{""},                                      false},
    };
    // clang-format on
    for (const auto& row : rows) {
        // The launcher's arguments must not count, not even for position: {"-psn_0_1",
        // "--kavrel-update-install"} is judged as if the hook came first, and {"-psn_0_12345",
        // "--demo"} as "--demo" alone.
        EXPECT_EQ(app_mode(update::launch_arguments(row.args)), row.app)
            << fmt::format("{}", row.args);
    }
    // The rows spell the prefix out, so a changed constant must fail here.
    EXPECT_EQ(update::UPDATE_HOOK_PREFIX, "--kavrel-update-");
}

TEST(Mode, KeepArgument) {
    // The five bytes "-psn_" are enough; whatever follows them is free.
    for (const auto* dropped : {"-psn_", "-psn_0_12345", "-psn_x"}) {
        EXPECT_FALSE(update::keep_argument(dropped)) << dropped;
    }
    // The match starts at the first byte and minds case. An empty argument is kept too, which is
    // why the row {""} above is not taken for an empty list.
    for (const auto* kept : {"", "-", "-psn", "-PSN_0", "--psn_0", "x-psn_0", "--demo"}) {
        EXPECT_TRUE(update::keep_argument(kept)) << kept;
    }
}

}  // namespace
}  // namespace kavrel::gui
