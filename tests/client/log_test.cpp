/*
 * Checks how filter texts become levels for targets, how loggers pick those levels up, and what
 * the written lines look like. The Filter tests work on filter values and the environment
 * variable. The tests that read lines back through LogCapture install the capture first, then set
 * a filter, log, and compare; the sink tests write to a temporary file and read that instead.
 * Filter and sinks are shared by loggers fetched before and after they are set, so each test that
 * logs sets its own filter first and uses target names of its own.
 */
#include "client/log.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "client/text.hpp"
#include "tests/support/log_capture.hpp"

// The levels are named bare here (`debug`, `info`), so the whole file stays in a namespace of its
// own, out of the way of the other sources of its batch.
namespace kavrel::log_test {

namespace {

namespace log = kavrel::log;
using kavrel::test::LogCapture;
using Level = spdlog::level::level_enum;
using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::off;
using spdlog::level::trace;
using spdlog::level::warn;

using Expectations = std::vector<std::pair<std::string, Level>>;

TEST(Filter, Parse) {
    struct Row {
        std::string text;
        std::optional<Expectations> expected;  // nothing: the text is no filter
    };
    // Items are split at commas, blanks around an item are dropped and empty items are skipped,
    // but at least one item must remain: ",,error," is a filter and ",," is not. Blanks inside an
    // item are refused, as in "kavrel = debug". One bad item voids the whole text, wherever it
    // stands. Level words ignore case but not spelling: "warn" and "error" count, "warning" and
    // "err" do not.
    const Row rows[] = {
        {"warn", Expectations{{"kavrel", warn}, {"x", warn}}},
        {"trace", Expectations{{"kavrel::wire", trace}}},
        {"debug", Expectations{{"a", debug}}},
        {"info", Expectations{{"a", info}}},
        {"error", Expectations{{"a", err}}},
        {"off", Expectations{{"a", off}}},
        {"TRACE", Expectations{{"a", trace}}},
        {"Warn", Expectations{{"a", warn}}},
        {"warn,kavrel::wire=trace",
         Expectations{{"kavrel::wire", trace}, {"kavrel", warn}, {"kavrel_client", warn}}},
        {" info , kavrel=debug ,, ", Expectations{{"kavrel::wire", debug}, {"other", info}}},
        {"\tinfo\t,\tkavrel=DEBUG\n", Expectations{{"kavrel", debug}, {"other", info}}},
        {",,error,", Expectations{{"a", err}}},
        // without a bare level the default stays warn
        {"kavrel::wire=trace", Expectations{{"kavrel::wire", trace}, {"kavrel", warn}}},
        {"kavrel=off", Expectations{{"kavrel", off}, {"other", warn}}},
        {"my-lib.v2=info", Expectations{{"my-lib.v2", info}}},
        // later items win
        {"info,debug", Expectations{{"a", debug}}},
        {"kavrel=info,kavrel=error", Expectations{{"kavrel", err}}},
        // invalid texts
        {"", std::nullopt},
        {"   ", std::nullopt},
        {",,", std::nullopt},
        {"verbose", std::nullopt},
        {"warning", std::nullopt},
        {"err", std::nullopt},
        {"3", std::nullopt},
        {"kavrel=", std::nullopt},
        {"=debug", std::nullopt},
        {"kavrel=loud", std::nullopt},
        {"kavrel = debug", std::nullopt},
        {"kavrel wire=debug", std::nullopt},
        {"a=b=c", std::nullopt},
        {"warn;kavrel=trace", std::nullopt},
        {"kavrel[span]=trace", std::nullopt},
        {"k\xC3\xA4vrel=trace", std::nullopt},
        {"info,bogus", std::nullopt},
        {"bogus,info", std::nullopt},
        {"warn,kavrel::wire=trace,x=", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE("text: \"" + row.text + "\"");
        const auto filter = log::Filter::parse(row.text);
        // This must be an ASSERT: the loop below dereferences row.expected, which is sound only
        // when both sides hold a value or neither does.
        ASSERT_EQ(filter.has_value(), row.expected.has_value());
        if (!filter) {
            continue;
        }
        // A row lists targets to probe, not the directives of the filter, so "warn" can be checked
        // with "kavrel" and "x" although neither is named in the text.
        for (const auto& [target, level] : *row.expected) {
            SCOPED_TRACE(target);
            EXPECT_EQ(filter->level_for(target), level);
        }
    }
}

TEST(Filter, LongestMatchingDirectiveAtModuleBoundary) {
    log::Filter filter(warn);
    filter.set("kavrel", debug)
        .set("kavrel::wire", trace)
        .set("kavrel_client", info)
        .set("kavrel_client::session", err);
    // A directive covers its own target and whatever follows it after "::". "kavrel::wirex" begins
    // with "kavrel::wire" but goes on with "x", so it falls back to "kavrel" and gets debug.
    // "kavrel:" has a single colon, which is no boundary, so it gets the default, warn.
    const std::pair<const char*, Level> rows[] = {
        {"kavrel", debug},
        {"kavrel::wire", trace},
        {"kavrel::wire::dump", trace},
        {"kavrel::wirex", debug},
        {"kavrel::manager", debug},
        {"kavrel_client", info},
        {"kavrel_client::session", err},
        {"kavrel_client::sessions", info},
        {"kavrel_client::link", info},
        {"kavrel_cli", warn},
        {"kavrelx", warn},
        {"kavre", warn},
        {"kavrel:", warn},
        {"", warn},
        {"other", warn},
    };
    for (const auto& [target, level] : rows) {
        SCOPED_TRACE(target);
        EXPECT_EQ(filter.level_for(target), level);
    }
}

TEST(Filter, SetReplacesAndEmptyTargetSetsTheDefault) {
    log::Filter filter;
    EXPECT_EQ(filter.level_for("anything"), warn);
    // The second set of "a" replaces the first instead of adding to it, and the empty target
    // stands for the default, which moves from warn to err.
    filter.set("a", info).set("a", trace).set("", err);
    EXPECT_EQ(filter.level_for("a::b"), trace);
    EXPECT_EQ(filter.level_for("b"), err);
}

// Sets or clears the filter variable for one test and puts the old value back afterwards.
class EnvGuard {
  public:
    explicit EnvGuard(const char* value) {
        // The old value is copied into a string before apply runs, because setenv and unsetenv may
        // invalidate the pointer that getenv returned.
        if (const char* old = std::getenv(log::FILTER_ENV)) {
            old_ = old;
        }
        apply(value);
    }
    // Putting back tells unset from empty: with no old value the variable is removed, with an
    // empty one it is set to the empty text again.
    ~EnvGuard() { apply(old_ ? old_->c_str() : nullptr); }
    // A copy would put the old value back a second time, at a moment of its own.
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

  private:
    static void apply(const char* value) {
        if (value != nullptr) {
            ::setenv(log::FILTER_ENV, value, 1);
        } else {
            ::unsetenv(log::FILTER_ENV);
        }
    }
    std::optional<std::string> old_;
};

TEST(Filter, EnvironmentReplacesTheBuiltInOnlyWhenValid) {
    const log::Filter builtin = log::Filter(info).set("kavrel::wire", trace);
    struct Row {
        const char* env;  // nullptr: unset
        Level plain;      // level_for("kavrel_client::session")
        Level wire;       // level_for("kavrel::wire")
    };
    // A valid text replaces the built-in filter whole and is not merged with it:
    // "kavrel_client::session=trace" leaves "kavrel::wire" at the default warn, not at the
    // built-in trace. An invalid text, an empty one included, leaves both built-in levels in
    // force.
    const Row rows[] = {
        {nullptr, info, trace},
        {"error", err, err},
        {"off,kavrel_client=debug", debug, off},
        {"kavrel_client::session=trace", trace, warn},
        {"nonsense", info, trace},
        {"warn,kavrel::wire=loud", info, trace},
        {"", info, trace},
        {" , ", info, trace},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.env ? row.env : "(unset)");
        // The guard lives for one pass of the loop and must exist before effective_filter reads
        // the variable.
        EnvGuard env(row.env);
        const auto filter = log::effective_filter(builtin);
        EXPECT_EQ(filter.level_for("kavrel_client::session"), row.plain);
        EXPECT_EQ(filter.level_for("kavrel::wire"), row.wire);
    }
}

TEST(Loggers, WriteAtTheFilteredLevels) {
    LogCapture capture;
    // Made before the filter is set: set_filter must reach loggers that already exist.
    const auto early = log::get("logtest_a::wire");
    log::set_filter(*log::Filter::parse("warn,logtest_a=debug,logtest_a::wire=trace"));
    const auto late = log::get("logtest_a::session");
    const auto other = log::get("logtest_b");

    for (const auto& logger : {early, late, other}) {
        logger->trace("t");
        logger->debug("d");
        logger->info("i");
        logger->warn("w");
        logger->error("e");
    }
    // Lines come grouped by logger, as the loop above runs: five from the trace target, four from
    // the debug one, two from the one at the default. Captured lines spell the level "warning",
    // while filter texts spell it "warn".
    const std::vector<std::string> expected = {
        "logtest_a::wire trace t",    "logtest_a::wire debug d",
        "logtest_a::wire info i",     "logtest_a::wire warning w",
        "logtest_a::wire error e",    "logtest_a::session debug d",
        "logtest_a::session info i",  "logtest_a::session warning w",
        "logtest_a::session error e", "logtest_b warning w",
        "logtest_b error e",
    };
    EXPECT_EQ(capture.lines(), expected);

    EXPECT_TRUE(early->should_log(trace));
    EXPECT_FALSE(late->should_log(trace));
    EXPECT_FALSE(other->should_log(info));
}

TEST(Loggers, FilterChangesReachExistingLoggers) {
    LogCapture capture;
    const auto logger = log::get("logtest_c");
    log::set_filter(log::Filter(off));
    logger->error("hidden");
    log::set_filter(log::Filter(info));
    logger->info("shown");
    // The line logged while the filter was off is dropped for good; opening the filter later does
    // not bring it back.
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"logtest_c info shown"});
}

TEST(Loggers, OneLoggerPerTargetOutsideSpdlogsRegistry) {
    const auto a = log::get("logtest_d::x");
    // Comparing shared pointers compares addresses, so this asks for the very same logger object
    // and not just one of equal name.
    EXPECT_EQ(log::get("logtest_d::x"), a);
    EXPECT_NE(log::get("logtest_d::y"), a);
    EXPECT_EQ(a->name(), "logtest_d::x");
    EXPECT_EQ(spdlog::get("logtest_d::x"), nullptr);
}

TEST(Loggers, ManyThreadsFetchAndLog) {
    LogCapture capture;
    log::set_filter(log::Filter(info));
    constexpr int THREADS = 8;
    constexpr int LINES = 200;
    // The slots exist before the threads start and each thread writes only its own, so the vector
    // needs no lock.
    std::vector<std::shared_ptr<spdlog::logger>> seen(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t, &seen] {
            for (int i = 0; i < LINES; ++i) {
                const auto logger = log::get("logtest_e::shared");
                logger->info("line {}", i);
                // While the shared target is looked up by all threads, each one also fetches a
                // target of its own, so new loggers are made alongside the lookups. At level info
                // these debug lines must not be captured.
                log::get("logtest_e::own" + std::to_string(t))->debug("filtered");
                if (i == 0) {
                    seen[t] = logger;
                }
            }
        });
    }
    for (auto& th : threads) {
        // Joining comes before seen and the captured lines are read; it also keeps seen alive for
        // as long as the threads refer to it.
        th.join();
    }
    for (const auto& logger : seen) {
        EXPECT_EQ(logger, seen.front());
    }
    const auto lines = capture.lines();
    EXPECT_EQ(lines.size(), std::size_t{THREADS * LINES});
    // The order of lines from different threads is open, so only the count, 8 * 200 = 1600, and
    // the start of each line are checked.
    for (const auto& line : lines) {
        ASSERT_TRUE(line.starts_with("logtest_e::shared info line ")) << line;
    }
}

// What a sink from line_sink wrote, after the time (which ends at the first 'Z').
std::vector<std::string> written_lines(std::FILE* out) {
    // A stream that was written to has to be flushed or repositioned before it can be read.
    std::fflush(out);
    std::rewind(out);
    std::vector<std::string> lines;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, out) != nullptr) {
        const std::string line(buffer);
        // Without a 'Z', find gives npos, and npos + 1 wraps to 0, so the whole line is kept and
        // shows up in a failed comparison.
        lines.push_back(line.substr(line.find('Z') + 1));
    }
    return lines;
}

TEST(LineSink, FiveColumnLevelWithAndWithoutTarget) {
    const std::vector<std::string> bare = {
        " TRACE t\n", " DEBUG d\n", "  INFO i\n", "  WARN w\n", " ERROR e\n", "  CRIT c\n",
    };
    for (const auto columns : {log::Columns::WithoutTarget, log::Columns::WithTarget}) {
        std::FILE* out = std::tmpfile();
        ASSERT_NE(out, nullptr);
        log::set_sinks({log::line_sink(out, false, columns)});
        log::set_filter(log::Filter(trace));
        const auto logger = log::get("logtest_f");
        logger->trace("t");
        logger->debug("d");
        logger->info("i");
        logger->warn("w");
        logger->error("e");
        logger->critical("c");
        logger->flush();
        auto expected = bare;
        if (columns == log::Columns::WithTarget) {
            for (auto& line : expected) {
                // A space and the five level columns make six characters, so the target goes in at
                // index 6: " TRACE t" becomes " TRACE logtest_f: t".
                line.insert(6, " logtest_f:");
            }
        }
        EXPECT_EQ(written_lines(out), expected);
        std::fclose(out);
    }
    // Takes out the last sink, whose file is closed by now, so that no later line goes to it.
    log::set_sinks({});
}

// A message may quote a unit or a module: what a terminal acts on is written out, and the
// colours of the level stay the sink's own.
TEST(LineSink, WritesOutWhatATerminalActsOn) {
    for (const bool colour : {false, true}) {
        std::FILE* out = std::tmpfile();
        ASSERT_NE(out, nullptr);
        log::set_sinks({log::line_sink(out, colour, log::Columns::WithoutTarget)});
        log::set_filter(log::Filter(trace));
        // The bytes C2 9B and E2 80 AE are the UTF-8 forms of U+009B and U+202E and come out as
        // escapes, like 1B and 07. FF is not valid UTF-8 and becomes the replacement character EF
        // BF BD. The tab and the accented letter pass unchanged.
        log::get("logtest_h")->warn("name {}", "\x1B]0;T\x07\xC2\x9B\xE2\x80\xAE\xFF\tcaf\xC3\xA9");
        log::get("logtest_h")->flush();
        const auto level = colour ? std::string(" \x1B[33m\x1B[1m WARN\x1B[m") : "  WARN";
        EXPECT_EQ(
            written_lines(out),
            std::vector<std::string>{
                level + " name \\u{1b}]0;T\\u{7}\\u{9b}\\u{202e}\xEF\xBF\xBD\tcaf\xC3\xA9\n"});
        std::fclose(out);
    }
    log::set_sinks({});
}

}  // namespace

// Out of the test's namespace, where `debug` names a level.
namespace costly {

// Counts through a pointer, so a const object and its copies all add to the same counter.
struct Costly {
    int* made;
};

// log::Debug reaches this overload through the namespace of its argument, so it has to stay in the
// same namespace as Costly.
std::string debug(const Costly& c) {
    ++*c.made;
    return "Costly";
}

}  // namespace costly

namespace {

TEST(LazyArguments, MadeOnlyWhenTheLineIsWritten) {
    LogCapture capture;
    log::set_filter(log::Filter(info));
    const auto logger = log::get("logtest_g");
    int made = 0;
    const costly::Costly costly{&made};
    const std::vector<std::uint8_t> bytes = {0x79, 0x00, 0xAB};
    const auto lazy = log::Lazy{[&] {
        ++made;
        return std::string("lazy");
    }};
    logger->debug("{} {} {}", log::Debug{costly}, lazy, kavrel::client::Hex{bytes});
    EXPECT_EQ(made, 0);
    logger->info("{} {} {}", log::Debug{costly}, lazy, kavrel::client::Hex{bytes});
    // One call of debug() and one of the lambda: each argument is made exactly once for a line
    // that is written.
    EXPECT_EQ(made, 2);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"logtest_g info Costly lazy 79 00 AB"});
}

}  // namespace

}  // namespace kavrel::log_test
