/*
 * Pins what the shell's start-up pieces hand out: the values of the built context, some pixels of
 * the drawn icon, the thread that runs work on a stack of a given size, and the lines the log
 * writes. Results are compared with literals, so a deliberate change to a title, a size or a
 * colour has to be made here as well. The last log test replaces the sinks that all loggers share,
 * so it must take its own out again before it ends.
 */
#include "gui/shell/context.hpp"

#include <pthread.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client/log.hpp"
#include "gui/shell/icon.hpp"
#include "gui/shell/thread.hpp"

namespace kavrel::gui {
namespace {

TEST(Context, TheWindowAndTheApp) {
    const AppContext context = build_context(embedded_assets());
    EXPECT_EQ(context.identity.identifier, "app.kavrel.control");
    EXPECT_EQ(context.identity.version, "0.1.1");
    EXPECT_EQ(context.window.label, "main");
    // Only the start is compared, so the text after the dash may change freely.
    EXPECT_TRUE(context.window.title.starts_with("Kavrel Pro Configurator by Sarnoth Ltd \u2014 "));
    EXPECT_EQ(context.window.width, 1360);
    EXPECT_EQ(context.window.height, 860);
    EXPECT_EQ(context.window.min_width, 980);
    EXPECT_EQ(context.window.min_height, 620);
    EXPECT_EQ(context.policy,
              "default-src 'self' kavrel-ipc:; style-src 'self' 'unsafe-inline'; "
              "img-src 'self' data:");
    EXPECT_EQ(context.assets.size(), embedded_assets().size());
    EXPECT_EQ(page_address("index.html"), "kavrel://app/index.html");
    EXPECT_EQ(context.window_icon_size, 32);
}

TEST(Icon, RingColoursClockwiseFromTheTop) {
    const Picture icon = draw_icon(32);
    // Stops here on a wrong size, since the rows below index into a 32 by 32 picture.
    ASSERT_EQ(icon.pixels.size(), 32u * 32u);
    struct Row {
        const char* where;
        int x, y;
        // Red is the highest byte and alpha the lowest: 0x282e35ff is red 28, green 2e, blue 35,
        // fully opaque.
        std::uint32_t rgba;
    };
    // clang-format off
    const Row rows[] = {
        {"corner: cut round",  0,  0,  0x00000000},
        {"tile",               3,  16, 0x282e35ff},
        {"centre dot",         16, 16, 0xe6eaeeff},
        {"pink, upper right",  21, 8,  0xec74aeff},
        {"green, right",       25, 19, 0x5fc47dff},
        {"blue, bottom",       16, 26, 0x55a2ecff},
        {"sand, left",         6,  18, 0xd9c08cff},
        {"red, upper left",    10, 8,  0xe8584fff},
    };
    // clang-format on
    for (const auto& row : rows) {
        EXPECT_EQ(icon.rgba(row.x, row.y), row.rgba)
            << row.where << fmt::format(": {:08x}", icon.rgba(row.x, row.y));
    }
}

TEST(ContextThread, RunsOnItsOwnEightMebibyteStack) {
    std::size_t stack = 0;
    // Linux limits a thread name to 16 bytes with its closing null; "kavrel-context" takes 15.
    char name[16] = {};
    bool other_thread = false;
    // Taken outside the lambda, where pthread_self() still names the calling thread.
    const auto caller = pthread_self();
    const auto ran = run_on_thread("kavrel-context", CONTEXT_STACK_BYTES, [&] {
        pthread_attr_t attributes;
        pthread_getattr_np(pthread_self(), &attributes);
        pthread_attr_getstacksize(&attributes, &stack);
        pthread_attr_destroy(&attributes);
        pthread_getname_np(pthread_self(), name, sizeof name);
        other_thread = !pthread_equal(pthread_self(), caller);
    });
    ASSERT_TRUE(ran) << ran.error();
    // At least, not exactly: the system may round a stack up.
    EXPECT_GE(stack, 8u * 1024 * 1024);
    EXPECT_STREQ(name, "kavrel-context");
    EXPECT_TRUE(other_thread);
}

TEST(ContextThread, WhatTheWorkThrowsComesBack) {
    EXPECT_THROW(
        (void)run_on_thread("t", CONTEXT_STACK_BYTES, [] { throw std::runtime_error("x"); }),
        std::runtime_error);
    // A stack the system cannot give is a failure to create the thread, not a crash.
    const auto refused = run_on_thread("t", 1, [] {});
    // One byte is below the smallest stack pthreads accept, so the refusal must come back in the
    // result, without an exception.
    EXPECT_FALSE(refused);
}

TEST(AppLog, Colour) {
    EXPECT_TRUE(log::colour_wanted(nullptr));
    EXPECT_TRUE(log::colour_wanted(""));
    // Any text that is not empty turns colour off, even "0"; its meaning is not looked at.
    EXPECT_FALSE(log::colour_wanted("1"));
    EXPECT_FALSE(log::colour_wanted("0"));
}

TEST(AppLog, LinesCarryTimeLevelTargetAndMessage) {
    for (const bool colour : {false, true}) {
        std::FILE* out = std::tmpfile();
        ASSERT_NE(out, nullptr);
        log::set_sinks({log::line_sink(out, colour, log::Columns::WithTarget)});
        log::set_filter(log::Filter(spdlog::level::warn));
        log::get("kavrel::manager")->warn("could not update the window: {}", "closed");
        log::get("kavrel::manager")->info("not shown");
        log::get("kavrel::manager")->flush();
        std::rewind(out);
        char buffer[512] = {};
        const std::string line(buffer, std::fread(buffer, 1, sizeof buffer - 1, out));
        std::fclose(out);
        // 2026-01-02T03:04:05.123456Z  WARN kavrel::manager: ...
        const auto rest = line.substr(line.find('Z') + 1);
        if (colour) {
            // Escape codes start with these two bytes; they are looked for after the time stamp
            // only.
            EXPECT_NE(rest.find("\x1b["), std::string::npos) << line;
        } else {
            EXPECT_EQ(rest, "  WARN kavrel::manager: could not update the window: closed\n")
                << line;
            // The time stamp is 27 characters: 10 for the date, the T, 8 for the time, 7 for the
            // dot and microseconds, and the Z.
            EXPECT_EQ(line.size(), 27 + rest.size()) << line;
            EXPECT_EQ(line[10], 'T') << line;
        }
    }
    // The sink still points at a file that is closed by now, so it has to go before anything else
    // logs.
    log::set_sinks({});
}

}  // namespace
}  // namespace kavrel::gui
