// The command table: every command's name and keys, where it runs, the refusals of arguments
// that do not read, and the answers of the real bodies.
#include "gui/backend/command_table.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/text.hpp"
#include "gui/backend/update/updater.hpp"
#include "tests/backend/backend_support.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/records.hpp"

namespace {

using namespace kavrel;
using namespace kavrel::test;
using gui::Outcome;

// An answer as the tests compare and print it.
struct Said {
    Outcome outcome;
    friend bool operator==(const Said&, const Said&) = default;
    friend void PrintTo(const Said& said, std::ostream* out) {
        *out << (said.outcome ? "ok " + said.outcome->dump() : "error " + said.outcome.error());
    }
};

Said ok(Json result) {
    return {std::move(result)};
}
Said refused(std::string text) {
    return {std::unexpected(std::move(text))};
}

// One call's answer, once it has come.
class CallAnswer {
  public:
    gui::Responder responder(std::string command) {
        return gui::Responder(std::move(command), [this](Outcome outcome) {
            std::lock_guard lock(mutex_);
            if (!outcome_) {
                outcome_ = std::move(outcome);
                promise_.set_value();
            }
        });
    }
    bool given() const {
        std::lock_guard lock(mutex_);
        return outcome_.has_value();
    }
    Said wait() {
        if (future_.wait_for(BOUND) != std::future_status::ready) {
            return refused("no answer in time");
        }
        std::lock_guard lock(mutex_);
        return {*outcome_};
    }

  private:
    mutable std::mutex mutex_;
    std::optional<Outcome> outcome_;
    std::promise<void> promise_;
    std::future<void> future_ = promise_.get_future();
};

// The table over a real manager and updater (a copy that is not installed), on a runtime like
// the app's. Finding units asks a search that answers nothing at once: no broadcast leaves here.
class Table {
  public:
    explicit Table(gui::ManagerOptions options = searching_nothing()) : b(std::move(options)) {}
    Said call(std::string_view name, Json args) { return {b.call(name, std::move(args))}; }

    Backend b;
    const gui::Dispatcher& table = b.table;

    using Found = client::Result<std::vector<client::DiscoveredDevice>>;

    // A search that listens for the time asked and hears nothing.
    static gui::ManagerOptions searching_nothing() {
        auto options = short_options();
        options.discover = [](client::DiscoveryOptions o) -> asio::awaitable<Found> {
            asio::steady_timer listening(co_await asio::this_coro::executor, o.timeout);
            co_await listening.async_wait(asio::use_awaitable);
            co_return std::vector<client::DiscoveredDevice>();
        };
        return options;
    }
};

std::string invalid(std::string_view key, std::string_view command, std::string_view why) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, why);
}
std::string missing(std::string_view key, std::string_view command) {
    return invalid(key, command, fmt::format("command {} missing required key {}", command, key));
}

TEST(CommandTable, EveryCommandReadsItsKeysInOrderAndRefusesAMissingOne) {
    struct Row {
        const char* command;
        Json args;            // every key before the one left out, well typed
        const char* missing;  // the first key left out (none: the command reads no key)
    };
    const Json action = {{"type", "mute"}, {"value", true}};
    // clang-format off
    const std::vector<Row> rows = {
        {"find_units",   Json::object(),                         "seconds"},
        {"add_unit",     Json::object(),                         "address"},
        {"remove_unit",  Json::object(),                         "id"},
        {"apply",        {{"action", action}},                   "id"},
        {"apply",        {{"id", "127.0.0.1:1"}},                "action"},
        {"link_units",   {{"receivers", Json::array()}},         "tx"},
        {"link_units",   {{"tx", "127.0.0.1:1"}},                "receivers"},
        {"rename_unit",  {{"name", "Stage left"}},               "id"},
        {"rename_unit",  {{"id", "127.0.0.1:1"}},                "name"},
        {"wifi_status",  Json::object(),                         "id"},
        {"wifi_scan",    Json::object(),                         "id"},
        {"wifi_apply",   {{"plan", Json::object()}},             "ids"},
        {"wifi_apply",   {{"ids", Json::array()}},               "plan"},
        {"wifi_restart", Json::object(),                         "id"},
    };
    // clang-format on
    Table t;
    for (const auto& row : rows) {
        SCOPED_TRACE(fmt::format("{} {}", row.command, row.args.dump()));
        EXPECT_EQ(t.call(row.command, row.args), refused(missing(row.missing, row.command)));
    }
    // Arguments that are no object hold no key.
    for (const Json& args : {Json(), Json("seconds"), Json::array({3}), Json(3)}) {
        EXPECT_EQ(t.call("find_units", args), refused(missing("seconds", "find_units")))
            << args.dump();
    }
    // Nothing was added, linked or renamed on the way.
    EXPECT_EQ(t.call("list_units", Json::object()), ok(Json::array()));
    EXPECT_TRUE(t.b.host->events().empty());
}

TEST(CommandTable, AValueOfTheWrongTypeIsRefusedInTheReadersWords) {
    // clang-format off
    const struct {
        const char* command;
        Json args;
        const char* key;
        const char* why;
    } rows[] = {
        {"find_units",   {{"seconds", "3"}},                       "seconds",   "invalid type: string \"3\", expected f64"},
        {"find_units",   {{"seconds", nullptr}},                   "seconds",   "invalid type: null, expected f64"},
        {"find_units",   {{"seconds", true}},                      "seconds",   "invalid type: boolean `true`, expected f64"},
        {"add_unit",     {{"address", 10}},                        "address",   "invalid type: integer `10`, expected a string"},
        {"remove_unit",  {{"id", Json::array()}},                  "id",        "invalid type: sequence, expected a string"},
        {"apply",        {{"id", 1.5}},                            "id",        "invalid type: floating point `1.5`, expected a string"},
        {"apply",        {{"id", "x"}, {"action", {{"type", "Mute"}}}}, "action", "unknown variant `Mute`, expected one of `channel`, `tpc`, `delay`, `delayActive`, `mute`, `zone`, `rxAttenuator`, `autoReboot`, `identify`, `unlink`, `linkingMode`, `dravel`, `reboot`"},
        {"link_units",   {{"tx", Json::object()}},                 "tx",        "invalid type: map, expected a string"},
        {"link_units",   {{"tx", "a"}, {"receivers", "b"}},        "receivers", "invalid type: string \"b\", expected a sequence"},
        {"link_units",   {{"tx", "a"}, {"receivers", {"b", 1}}},   "receivers", "invalid type: integer `1`, expected a string"},
        {"rename_unit",  {{"id", "a"}, {"name", false}},           "name",      "invalid type: boolean `false`, expected a string"},
        {"wifi_status",  {{"id", nullptr}},                        "id",        "invalid type: null, expected a string"},
        {"wifi_scan",    {{"id", -4}},                             "id",        "invalid type: integer `-4`, expected a string"},
        {"wifi_apply",   {{"ids", "a"}},                           "ids",       "invalid type: string \"a\", expected a sequence"},
        {"wifi_restart", {{"id", {{"x", 1}}}},                     "id",        "invalid type: map, expected a string"},
    };
    // clang-format on
    Table t;
    for (const auto& row : rows) {
        SCOPED_TRACE(fmt::format("{} {}", row.command, row.args.dump()));
        EXPECT_EQ(t.call(row.command, row.args), refused(invalid(row.key, row.command, row.why)));
    }
    EXPECT_TRUE(t.b.host->events().empty());
}

TEST(CommandTable, ANameOutsideTheTableIsNotFound) {
    Table t;
    for (const char* name : {"list_unit", "List_units", "list_units ", "", "update_statuses"}) {
        CallAnswer answer;
        EXPECT_FALSE(t.table(name, Json::object(), answer.responder(name))) << name;
        EXPECT_EQ(t.call(name, Json::object()), refused(fmt::format("Command {} not found", name)));
    }
    // A name with a byte after the end of a command's.
    const std::string with_nul("list_units\0", 11);
    CallAnswer answer;
    EXPECT_FALSE(t.table(with_nul, Json::object(), answer.responder(with_nul)));
    EXPECT_TRUE(t.b.host->events().empty());
}

// The names in the table are the ones the page's tests and the preview answer to.
TEST(CommandTable, ItsCommandsAreTheOnesTheRecordsName) {
    std::set<std::string> recorded;
    for (const auto& [name, record] : test::records().at("commands").items()) {
        recorded.insert(name);
    }
    const auto names = gui::command_names();
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), recorded);
    EXPECT_EQ(names.size(), recorded.size()) << "a name twice in the table";
}

// The four commands on the back end's own data answer before the call returns; the others
// answer from a task, their arguments read there too.
TEST(CommandTable, FourCommandsAnswerAtOnceAndTheOthersRunAsTasks) {
    const std::set<std::string> at_once = {"list_units", "add_unit", "remove_unit",
                                           "update_status"};
    std::map<std::string, bool> commands;
    for (const auto& name : gui::command_names()) {
        commands[std::string(name)] = at_once.contains(std::string(name));
    }
    // Declared first, so that every call still held by the loop is answered before they go.
    std::map<std::string, std::unique_ptr<CallAnswer>> answers;
    // A loop that is not running yet: a task cannot have answered when the call returns.
    asio::io_context io;
    auto host = std::make_shared<RecordingHost>();
    asio::thread_pool blocking(1);
    const gui::AppHandle app(host, io.get_executor(), blocking.get_executor());
    const auto manager = std::make_shared<gui::Manager>(app, short_options());
    const auto table =
        gui::command_table({.manager = manager, .updater = gui::update::Updater::create(app)});
    for (const auto& [name, at_once] : commands) {
        auto& answer = answers[name] = std::make_unique<CallAnswer>();
        EXPECT_TRUE(table(name, {{"unread", true}}, answer->responder(name)));
        EXPECT_EQ(answer->given(), at_once) << name;
    }
    EXPECT_EQ(answers["add_unit"]->wait(), refused(missing("address", "add_unit")));
    // The tasks answer once the loop runs; their arguments were read there. (The loop must not
    // stop while a task waits for the blocking pool.)
    const auto work = asio::make_work_guard(io);
    const auto all_given = [&] {
        return std::ranges::all_of(answers, [](const auto& a) { return a.second->given(); });
    };
    const auto until = std::chrono::steady_clock::now() + BOUND;
    while (!all_given() && std::chrono::steady_clock::now() < until) {
        io.run_one_for(std::chrono::milliseconds(50));
    }
    for (const auto& [name, answer] : answers) {
        EXPECT_TRUE(answer->given()) << name;
    }
    ASSERT_TRUE(all_given());
    EXPECT_EQ(answers["apply"]->wait(), refused(missing("id", "apply")));
    EXPECT_EQ(answers["update_restart"]->wait(),
              refused("This copy wasn't installed, so it can't update itself."));
    // The demo may have started after it was stopped.
    CallAnswer stopped;
    table("stop_demo", Json::object(), stopped.responder("stop_demo"));
    while (!stopped.given() && std::chrono::steady_clock::now() < until) {
        io.run_one_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(stopped.wait(), ok(Json(nullptr)));
    blocking.join();
}

TEST(CommandTable, TheBodiesAnswerThroughTheTable) {
    Table t;
    EXPECT_EQ(t.call("list_units", Json::object()), ok(Json::array()));
    EXPECT_EQ(t.call("add_unit", {{"address", " 127.0.0.1:1 "}}), ok(Json("127.0.0.1:1")));
    EXPECT_EQ(t.call("add_unit", {{"address", "stage"}}),
              refused("\"stage\" is not an IP address"));
    const auto listed = t.call("list_units", Json::object()).outcome;
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0]["id"], "127.0.0.1:1");
    // Nothing listens on port 1.
    EXPECT_EQ(t.call("apply", {{"id", "127.0.0.1:1"}, {"action", {{"type", "identify"}}}}),
              refused("127.0.0.1:1 is offline"));
    EXPECT_EQ(t.call("rename_unit", {{"id", "127.0.0.9:1"}, {"name", "Spare"}}),
              refused("unknown unit 127.0.0.9:1"));
    EXPECT_EQ(t.call("remove_unit", {{"id", "127.0.0.1:1"}}), ok(Json(nullptr)));
    EXPECT_EQ(t.call("remove_unit", {{"id", "127.0.0.1:1"}}), ok(Json(nullptr)));
    EXPECT_EQ(t.call("find_units", {{"seconds", 1}}),
              ok(Json{{"answered", 0}, {"leftOut", 0}, {"why", nullptr}}));

    const auto status = t.call("update_status", Json::object()).outcome;
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["managed"], false);
    EXPECT_EQ(t.call("update_check", Json::object()), Said{status});
    EXPECT_EQ(t.call("update_restart", Json::object()),
              refused("This copy wasn't installed, so it can't update itself."));

    // The demo, started and stopped through the table; extra keys are not looked at.
    EXPECT_EQ(t.call("start_demo", {{"extra", 1}}), ok(Json(nullptr)));
    const auto demo = t.call("list_units", Json::object()).outcome;
    ASSERT_TRUE(demo);
    EXPECT_EQ(demo->size(), 7u);
    std::map<std::string, std::string> ids;
    for (const auto& view : *demo) {
        ids[view["name"]] = view["id"];
        ASSERT_TRUE(t.b.wait_view(view["id"], online)) << view["id"];
    }
    EXPECT_EQ(t.call("link_units", {{"tx", ids["Stage left"]}, {"receivers", Json::array()}}),
              ok(Json::array()));
    EXPECT_EQ(t.call("stop_demo", Json::object()), ok(Json(nullptr)));
    EXPECT_EQ(t.call("list_units", Json::object()), ok(Json::array()));
}

// A message of the page's bridge through the one entry the window uses, and the text of its
// answer: [true, result] or [false, "error text"].
std::string message(const gui::Dispatcher& table, std::string_view text) {
    std::promise<std::string> answered;
    auto answer = answered.get_future();
    gui::handle_message(table, text,
                        [&answered](std::string reply) { answered.set_value(std::move(reply)); });
    if (answer.wait_for(BOUND) != std::future_status::ready) {
        return "no answer in time";
    }
    return answer.get();
}

std::string error_text(std::string_view text) {
    return fmt::format("[false,{}]", Json(text).dump());
}

// Nesting is counted as the message is read; a message nested past the limit reaches nothing,
// whatever its command.
TEST(BridgeMessage, NestingPastTheLimitIsRefusedBeforeItIsBuilt) {
    const auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    const auto too_deep = error_text("the page sent a call nested deeper than 64 levels");
    // The call's array and the arguments' object are two of the 64 levels.
    // clang-format off
    const std::vector<std::pair<std::string, std::string>> rows = {
        {R"(["apply",{"id":"x","action":)" + nested(88'000) + "}]", too_deep},
        {R"(["wifi_apply",{"ids":[],"plan":)" + nested(88'000) + "}]", too_deep},
        {R"(["no_such",{"a":)" + nested(63) + "}]", too_deep},
        {nested(65), too_deep},
        {R"(["apply",{"id":"x","action":)" + nested(62) + "}]", error_text(invalid("action", "apply", "invalid length 1, expected the type and the value"))},
        {R"(["no_such",{"a":)" + nested(62) + "}]", error_text("Command no_such not found")},
    };
    // clang-format on
    Table t;
    for (const auto& [text, answer] : rows) {
        EXPECT_EQ(message(t.table, text), answer) << text.substr(0, 60);
    }
    EXPECT_TRUE(t.b.host->events().empty());
}

// A value the reader cannot hold is the argument's fault, said in the reader's words; a message
// that is no call stays refused as such.
TEST(BridgeMessage, AnArgumentThatDoesNotReadSaysWhy) {
    const auto no_command = error_text("the page sent a call that is no command");
    // clang-format off
    const std::vector<std::pair<std::string, std::string>> rows = {
        {R"(["find_units",{"seconds":1e400}])",                      error_text(invalid("seconds", "find_units", "number out of range"))},
        {R"(["find_units",{"seconds":-1e400}])",                     error_text(invalid("seconds", "find_units", "number out of range"))},
        {R"(["rename_unit",{"id":"x","name":"a\ud800b"}])",          error_text(invalid("name", "rename_unit", "lone leading surrogate in hex escape"))},
        {R"(["rename_unit",{"name":"\udc00","id":"x"}])",            error_text(invalid("name", "rename_unit", "lone trailing surrogate in hex escape"))},
        {R"(["apply",{"id":"x","action":{"type":"delay","value":1e999}}])", error_text(invalid("action", "apply", "number out of range"))},
        {R"(["wifi_apply",{"ids":["\ud83d"],"plan":{}}])",           error_text(invalid("ids", "wifi_apply", "lone leading surrogate in hex escape"))},
        // A key the command does not read is still the page's fault.
        {R"(["list_units",{"extra":1e400}])",                        error_text(invalid("extra", "list_units", "number out of range"))},
        {R"(["list_unit",{"seconds":1e400}])",                       error_text("Command list_unit not found")},
        // Paired surrogates are one character.
        {R"(["add_unit",{"address":"\ud83d\ude00"}])",               error_text("\"\U0001F600\" is not an IP address")},
        // Not in a value of the arguments.
        {R"(["\ud800",{}])",                                         no_command},
        {R"(["find_units",{"\ud800":1}])",                           no_command},
        {R"(["find_units",[1e400]])",                                no_command},
        {R"([1e400,{}])",                                            no_command},
        {R"(["find_units",{"seconds":1},1e400])",                    no_command},
        {R"({"find_units":{}})",                                     no_command},
        {R"(["find_units"])",                                        no_command},
        {R"(["find_units",{},{}])",                                  no_command},
        {R"([3,{}])",                                                no_command},
        {R"(["find_units",{"seconds":"\x"}])",                       no_command},
        {R"(["find_units",{"seconds":3})",                           no_command},
        {R"(["list_units",{}] x)",                                   no_command},
        {"",                                                         no_command},
    };
    // clang-format on
    Table t;
    for (const auto& [text, answer] : rows) {
        EXPECT_EQ(message(t.table, text), answer) << text;
    }
    // Well-formed calls go through as before.
    EXPECT_EQ(message(t.table, R"(["list_units",{}])"), "[true,[]]");
    EXPECT_EQ(message(t.table, R"(["add_unit",{"address":"127.0.0.1:1"}])"),
              R"([true,"127.0.0.1:1"])");
}

// What the page sent comes back in an error as an excerpt: 200 characters and "…". Ordinary
// inputs come back whole.
TEST(BridgeMessage, ErrorsQuoteAtMostAShortPrefixOfWhatThePageSent) {
    const std::string huge(1'000'000, 'x');
    const std::string cut = std::string(200, 'x') + "\u2026";
    // clang-format off
    const std::vector<std::pair<Json, std::string>> rows = {
        {Json::array({huge, Json::object()}),                                               fmt::format("Command {} not found", cut)},
        {Json::array({"add_unit", {{"address", huge}}}),                                    fmt::format("\"{}\" is not an IP address", cut)},
        {Json::array({"remove_unit", {{"id", 5}}}),                                         invalid("id", "remove_unit", "invalid type: integer `5`, expected a string")},
        {Json::array({"find_units", {{"seconds", huge}}}),                                  invalid("seconds", "find_units", fmt::format("invalid type: string \"{}\", expected f64", cut))},
        {Json::array({"apply", {{"id", huge}, {"action", {{"type", "identify"}}}}}),        fmt::format("unknown unit {}", cut)},
        {Json::array({"apply", {{"id", "x"}, {"action", {{"type", huge}}}}}),               invalid("action", "apply", fmt::format("unknown variant `{}`, expected one of `channel`, `tpc`, `delay`, `delayActive`, `mute`, `zone`, `rxAttenuator`, `autoReboot`, `identify`, `unlink`, `linkingMode`, `dravel`, `reboot`", cut))},
        {Json::array({"rename_unit", {{"id", huge}, {"name", "Stage"}}}),                   fmt::format("unknown unit {}", cut)},
        {Json::array({"wifi_status", {{"id", huge}}}),                                      fmt::format("unknown unit {}", cut)},
        {Json::array({"wifi_apply", {{"ids", {"x"}}, {"plan", {{huge, 1}}}}}),              invalid("plan", "wifi_apply", fmt::format("unknown field `{}`, expected one of `networks`, `add`, `forget`, `apPassphrase`, `apOpen`, `apSsid`, `restart`", cut))},
        {Json::array({"wifi_apply", {{"ids", {"x"}}, {"plan", {{"add", {{"ssid", huge}, {"open", true}}}}}}}), fmt::format("network name \"{}\" must be 1 to 32 bytes long", cut)},
        {Json::array({"wifi_apply", {{"ids", {"x"}}, {"plan", {{"add", {{"ssid", huge}}}}}}}), fmt::format("\"{}\" needs a password (or mark it as an open network)", cut)},
        {Json::array({"link_units", {{"tx", huge}, {"receivers", Json::array()}}}),         fmt::format("unknown unit {}", cut)},
        {Json::array({"rename_unit", {{"id", "127.0.0.1:1"}, {"name", "Stage left"}}}),     "unknown unit 127.0.0.1:1"},
        {Json::array({"wifi_apply", {{"ids", {"x"}}, {"plan", {{"add", {{"ssid", "Backstage"}}}}}}}), "\"Backstage\" needs a password (or mark it as an open network)"},
    };
    // clang-format on
    Table t;
    for (const auto& [call, text] : rows) {
        EXPECT_EQ(message(t.table, call.dump()), error_text(text)) << call.dump().substr(0, 80);
    }
}

// A message of any size or shape is answered or refused well within a second: objects are read
// in time that grows with their keys, and a message longer than any command needs is refused
// before it is read. (Reading an object of 60,000 keys took seconds when each key was placed by
// looking at every key before it.)
TEST(BridgeMessage, AMessageOfAnySizeOrShapeIsAnsweredAtOnce) {
    const auto object = [](std::size_t keys) {
        std::string text = "{";
        for (std::size_t i = 0; i < keys; ++i) {
            text += fmt::format(R"({}"k{}":{})", i > 0 ? "," : "", i, i);
        }
        return text + "}";
    };
    const auto array = [](std::size_t count) {
        std::string text = "[0";
        for (std::size_t i = 1; i < count; ++i) {
            text += ",0";
        }
        return text + "]";
    };
    const auto too_long = error_text("the page sent a call longer than 1048576 bytes");
    const std::string at_limit(gui::MAX_MESSAGE - 27, 'x');
    // clang-format off
    const std::vector<std::pair<std::string, std::string>> rows = {
        {R"(["list_units",)" + object(60'000) + "]",                       "[true,[]]"},
        {R"(["apply",{"id":"x","action":)" + object(60'000) + "}]",        error_text(invalid("action", "apply", "missing field `type`"))},
        {R"(["list_units",{"a":)" + array(500'000) + "}]",                 "[true,[]]"},
        {R"(["add_unit",{"address":")" + at_limit + R"("}])",             error_text(fmt::format("\"{}\" is not an IP address", client::excerpt(at_limit)))},
        {R"(["add_unit",{"address":")" + at_limit + R"(x"}])",            too_long},
        {R"(["add_unit",{"address":")" + std::string(100'000'000, 'x') + R"("}])", too_long},
        {R"(["list_units",{"a":)" + array(5'000'000) + "}]",               too_long},
        {R"(["list_units",)" + object(1'000'000) + "]",                    too_long},
        // A key given twice keeps its first place and its last value.
        {R"(["find_units",{"seconds":"x","seconds":1e400}])",              error_text(invalid("seconds", "find_units", "number out of range"))},
        {R"(["add_unit",{"address":5,"address":"x"}])",                    error_text("\"x\" is not an IP address")},
    };
    // clang-format on
    Table t;
    for (const auto& [text, answer] : rows) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(message(t.table, text), answer) << text.substr(0, 60);
        // A guard against a stall (such a call once took 8 s), not a speed goal: the sanitizer
        // builds on a busy machine need well over the plain build's few milliseconds.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3))
            << text.substr(0, 60);
    }
}

// Calls of the same command run at the same time: a slow one does not hold up the next.
TEST(CommandTable, TaskCommandsRunConcurrently) {
    Table t;
    CallAnswer slow;
    gui::dispatch(t.table, "find_units", {{"seconds", 2.5}}, slow.responder("find_units"));
    EXPECT_EQ(t.call("apply", {{"id", "127.0.0.9:1"}, {"action", {{"type", "reboot"}}}}),
              refused("unknown unit 127.0.0.9:1"));
    EXPECT_FALSE(slow.given());
    EXPECT_EQ(slow.wait(), ok(Json{{"answered", 0}, {"leftOut", 0}, {"why", nullptr}}));
}

// A command's task owns the module's stream and its deadline: were two threads of the runtime to
// run the deadline's handler and the read's completion at once, a time-out could come back as
// some other failure ("Operation canceled"). Many calls at once, so that a race has its chance.
TEST(CommandTable, TaskCommandsOnASilentModuleAllTimeOutInTheirOwnWords) {
    HttpTestServer module([](const HttpRequest&) { return test::Answer::silent(); });
    auto options = Table::searching_nothing();
    options.xpico.name_file_timeout = 300ms;
    options.xpico.export_timeout = 300ms;
    Table t(std::move(options));
    const auto loopback = asio::ip::address_v4::loopback();
    // A demo unit: its module is only reached by the commands, never by a name fetch.
    const auto id = t.b.manager->add(client::Endpoint(loopback, refusing_port()), true,
                                     client::Endpoint(loopback, module.port()), "silent");
    const auto timed_out = [&](std::string_view doing, std::string_view path) {
        return refused(
            fmt::format("{} failed: timed out waiting for HTTP response (reading the "
                        "reply from http://127.0.0.1:{}{}: operation timed out)",
                        doing, module.port(), path));
    };
    struct Row {
        const char* command;
        Json args;
        Said answer;
    };
    // clang-format off
    const std::vector<Row> rows = {
        {"wifi_restart", {{"id", id}},                    timed_out("restarting the Wi-Fi module", "/reboot")},
        {"rename_unit",  {{"id", id}, {"name", "Booth"}}, timed_out("reading the name", "/ajax/fs/config.xml")},
        {"wifi_scan",    {{"id", id}},                    timed_out("scanning", "/export/status")},
    };
    // clang-format on
    constexpr int CALLS = 6;
    std::vector<std::pair<const Row*, std::unique_ptr<CallAnswer>>> answers;
    for (int i = 0; i < CALLS; ++i) {
        for (const auto& row : rows) {
            auto& [asked, answer] = answers.emplace_back(&row, std::make_unique<CallAnswer>());
            gui::dispatch(t.table, row.command, row.args, answer->responder(row.command));
        }
    }
    for (auto& [row, answer] : answers) {
        EXPECT_EQ(answer->wait(), row->answer) << row->command;
    }
}

}  // namespace
