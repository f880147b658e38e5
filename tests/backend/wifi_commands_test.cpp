// The page's Wi-Fi commands end to end: through the manager to the demo's simulated Wi-Fi
// modules and to scripted ones, all on 127.0.0.1.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>

#include "client/sim/web.hpp"
#include "client/xpico.hpp"
#include "client/xpico/digest.hpp"
#include "gui/backend/command_table.hpp"
#include "gui/backend/wifi_commands.hpp"
#include "tests/backend/backend_support.hpp"
#include "tests/support/http_test_server.hpp"

namespace {

using namespace kavrel;
using namespace kavrel::test;
using Clock = std::chrono::steady_clock;

// How a scripted module differs from a simulated one.
struct Script {
    bool refuse_reboot = false;          // /reboot answers 500
    std::chrono::milliseconds delay{0};  // before every answer
    bool basic_login = false;            // a request without credentials gets 401
};

// A module that answers as the demo's simulated ones do, with the differences of its script,
// and keeps every request it was sent and when.
class ScriptedModule {
  public:
    // The script is captured by value, since the argument may be a temporary that is gone before
    // the first request arrives.
    explicit ScriptedModule(Script script = {})
        : unit_(std::make_shared<client::simweb::SharedWebUnit>(
              client::simweb::WebUnit::create("Scripted", "KAVREL-RX-00FF"))),
          server_([this, script](const HttpRequest& r) { return answer(script, r); }) {}

    std::uint16_t port() const { return server_.port(); }
    std::vector<HttpRequest> requests() const { return server_.requests(); }
    // When each request of that method and path arrived.
    std::vector<Clock::time_point> arrivals(const std::string& line) const {
        // answer() adds to this map as requests come in, so it is read under the same mutex and
        // handed out as a copy.
        std::lock_guard lock(mutex_);
        // The key is the method, a space and the target, as in "GET /ajax/quickconnect/results". A
        // request that never came gives an empty list, which lets tests check the count.
        const auto found = arrivals_.find(line);
        return found == arrivals_.end() ? std::vector<Clock::time_point>{} : found->second;
    }

  private:
    // Works in a fixed order: note the arrival, wait, ask for the login, refuse the reboot, and
    // only then let the simulated unit answer. A request turned away early is still noted but
    // leaves the unit's settings untouched.
    Answer answer(const Script& script, const HttpRequest& r) {
        {
            // Held only for this block, so the wait below does not keep arrivals() or other
            // requests from the map.
            std::lock_guard lock(mutex_);
            arrivals_[r.method + " " + r.target].push_back(Clock::now());
        }
        std::this_thread::sleep_for(script.delay);
        // Only the presence of the header counts: any credentials are let through.
        if (script.basic_login && !r.header("Authorization")) {
            // The challenge tells the client which kind of login to send when it tries again.
            return Answer::reply(401, "", {{"WWW-Authenticate", "Basic realm=\"module\""}});
        }
        if (script.refuse_reboot && r.target == "/reboot") {
            return Answer::reply(500, "");
        }
        // This is the simulated unit's own mutex, not mutex_: it guards the settings that the
        // handler reads and changes, while mutex_ guards the arrival times.
        std::lock_guard lock(unit_->mutex);
        const auto body = client::simweb::handle(unit_->unit, r.method, r.target, r.body);
        // The handler returns no body for a request it does not know, and that becomes a 404.
        return body ? Answer::reply(200, *body) : Answer::reply(404, "not found");
    }

    std::shared_ptr<client::simweb::SharedWebUnit> unit_;
    // Mutable so that the const arrivals() can lock it.
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<Clock::time_point>> arrivals_;
    // Declared last, so the unit, the mutex and the map exist before a request can reach answer().
    // Members are destroyed in reverse order, so the server also goes before the things its
    // handler uses.
    HttpTestServer server_;
};

// A module that takes connections and never answers; it counts those the client closed.
class SilentModule {
  public:
    SilentModule() {
        // The first accept has to be queued before the thread starts, because run() returns at
        // once when the context has no work.
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~SilentModule() {
        // A pending accept would keep run() going for ever, so the context is stopped first and
        // the thread joined next. A std::thread destroyed while still joinable ends the program.
        io_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return port_; }
    int accepted() const { return accepted_; }
    int closed() const { return closed_; }

  private:
    // Takes one connection and then queues itself again, so any number of clients can connect. An
    // error ends the chain.
    void accept() {
        acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket s) {
            if (ec) {
                return;
            }
            ++accepted_;
            // The shared pointer is kept by the pending read. Without an owner the socket would
            // close from this side, and the client would see a hang-up instead of silence.
            read(std::make_shared<asio::ip::tcp::socket>(std::move(s)));
            accept();
        });
    }
    // Whatever arrives is thrown away; reading goes on only because that is how the end of a
    // connection is noticed. The handler holds both the socket and the buffer, so they last as
    // long as the read does.
    void read(std::shared_ptr<asio::ip::tcp::socket> socket) {
        auto buffer = std::make_shared<std::array<char, 4096>>();
        socket->async_read_some(asio::buffer(*buffer),
                                [this, socket, buffer](boost::system::error_code ec, std::size_t) {
                                    // A client that closes its end shows up here as end of file.
                                    // Each connection reaches this once, since no further read is
                                    // queued, so closed_ can be compared with accepted_.
                                    if (ec) {
                                        ++closed_;
                                        return;
                                    }
                                    read(socket);
                                });
    }

    asio::io_context io_;
    // Port 0 lets the system choose a free port, which the next member reads back. That makes the
    // order of declaration matter: io_, then the acceptor, then the port.
    asio::ip::tcp::acceptor acceptor_{io_, {asio::ip::address_v4::loopback(), 0}};
    std::uint16_t port_ = acceptor_.local_endpoint().port();
    // The counters are atomic because the thread running io_ changes them while the test reads
    // them.
    std::atomic<int> accepted_{0};
    std::atomic<int> closed_{0};
    std::thread thread_;
};

asio::ip::address loopback() {
    return asio::ip::address_v4::loopback();
}

class WifiCommands : public ::testing::Test {
  protected:
    // Takes the options so that a derived fixture can run the same helpers against a manager with
    // other limits.
    explicit WifiCommands(gui::ManagerOptions options = short_options()) : b_(std::move(options)) {}

    // A unit like a demo one whose module listens on `web_port`; its control port has no unit
    // behind it, so it stays offline and only its module is reached.
    std::string add_unit(std::uint16_t web_port, std::string name = "scripted") {
        return b_.manager->add(client::Endpoint(loopback(), refusing_port()), true,
                               client::Endpoint(loopback(), web_port), std::move(name));
    }
    // The demo's units by name.
    std::map<std::string, std::string> start_demo() {
        // The command answers with JSON null when it succeeds. A failure here is recorded without
        // stopping the test.
        EXPECT_EQ(b_.call("start_demo"), Json(nullptr));
        std::map<std::string, std::string> ids;
        for (const auto& view : b_.manager->views()) {
            ids[view["name"]] = view["id"];
        }
        return ids;
    }

    // These helpers go through the named command with JSON arguments, as the page does, so
    // argument checking is tested along with the work. Each gives either a JSON result or an error
    // text.
    gui::Outcome status(const std::string& id) { return b_.call("wifi_status", {{"id", id}}); }
    gui::Outcome scan(const std::string& id) { return b_.call("wifi_scan", {{"id", id}}); }
    gui::Outcome restart(const std::string& id) { return b_.call("wifi_restart", {{"id", id}}); }
    gui::Outcome apply(std::vector<std::string> ids, const std::string& plan) {
        // The plan is parsed here, so it must be well-formed JSON. Wrong fields or types inside it
        // are left for the command to refuse.
        return b_.call("wifi_apply", {{"ids", ids}, {"plan", Json::parse(plan)}});
    }

    Backend b_;
};

TEST_F(WifiCommands, StatusAndScanOfADemoUnit) {
    const auto ids = start_demo();
    const auto shown = status(ids.at("Stage left"));
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ(shown->dump(),
              R"({"moduleFirmware":"Aug 12 2016","apSsid":"KAVREL-TX-0001","apChannel":"1",)"
              R"("apVisible":true,"apSecured":false,"connectedTo":null,"saved":[],"maxSaved":4,)"
              R"("viaOwnAp":false})");
    const auto nearby = scan(ids.at("Wedge 1"));
    ASSERT_TRUE(nearby) << nearby.error();
    EXPECT_EQ(nearby->dump(), R"([{"ssid":"Venue Wi-Fi","channel":6,"rssi":-48,"secured":true},)"
                              R"({"ssid":"Office","channel":11,"rssi":-63,"secured":true},)"
                              R"({"ssid":"Guest","channel":1,"rssi":-79,"secured":false}])");
}

TEST_F(WifiCommands, AppliedPlansAreReadBackWithEachRestartWordReachableHere) {
    const auto ids = start_demo();
    const auto& wedge = ids.at("Wedge 1");
    // Applies a plan to one unit and returns that unit's outcome as text. On failure it returns an
    // empty string, so the comparison at the call fails too instead of reading a result that is
    // not there.
    const auto outcome = [&](const std::string& id, const std::string& plan) {
        const auto applied = apply({id}, plan);
        // The message is only built when the check fails, so error() is not called on a success.
        EXPECT_TRUE(applied) << plan << ": " << applied.error();
        return applied && applied->size() == 1 ? (*applied)[0].dump() : std::string();
    };

    // Saved, read back, restarted: the module joins the network it can see.
    EXPECT_EQ(outcome(wedge, R"({"add":{"ssid":"Venue Wi-Fi","passphrase":"stage lock tip"}})"),
              fmt::format(R"({{"id":"{}","error":null,"saved":["Venue Wi-Fi"],"leaving":null,)"
                          R"("apChecked":false,"disconnected":false,"restart":"restarted",)"
                          R"("restartError":null}})",
                          wedge));
    auto shown = status(wedge);
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ((*shown)["connectedTo"], "Venue Wi-Fi");
    // The access point has moved to the channel of the network just joined: the scan lists Venue
    // Wi-Fi on channel 6.
    EXPECT_EQ((*shown)["apChannel"], "6");

    // The list replaced without the joined network, and no restart.
    EXPECT_EQ(outcome(wedge, R"({"networks":[["Office","front desk 7"]],"restart":false})"),
              fmt::format(R"({{"id":"{}","error":null,"saved":["Office"],"leaving":"Venue Wi-Fi",)"
                          R"("apChecked":false,"disconnected":false,"restart":"skipped",)"
                          R"("restartError":null}})",
                          wedge));

    // Only the access point: checked, and nothing to restart for.
    const auto& stage = ids.at("Stage left");
    // No network list is sent, so "saved" is null rather than an empty list, and the name goes out
    // with blanks around it on purpose.
    EXPECT_EQ(outcome(stage, R"({"apSsid":" Stage AP ","apPassphrase":"backstage pass"})"),
              fmt::format(R"({{"id":"{}","error":null,"saved":null,"leaving":null,)"
                          R"("apChecked":true,"disconnected":false,"restart":"notNeeded",)"
                          R"("restartError":null}})",
                          stage));
    shown = status(stage);
    ASSERT_TRUE(shown) << shown.error();
    // The blanks around the name were trimmed before it reached the module.
    EXPECT_EQ((*shown)["apSsid"], "Stage AP");
    EXPECT_EQ((*shown)["apSecured"], true);

    // A module that refuses to restart after the change.
    ScriptedModule refusing(Script{.refuse_reboot = true});
    const auto id = add_unit(refusing.port());
    // The networks were saved before the restart was tried, so the outcome has no error and still
    // lists Office; only the two restart fields tell of the refusal. The network is given here as
    // a pair, the short form of the object used for the first plan.
    EXPECT_EQ(outcome(id, R"({"add":["Office","front desk 7"]})"),
              fmt::format(R"({{"id":"{}","error":null,"saved":["Office"],"leaving":null,)"
                          R"("apChecked":false,"disconnected":false,"restart":"failed",)"
                          R"("restartError":"HTTP: POST /reboot: 500 Internal Server Error"}})",
                          id));
}

TEST_F(WifiCommands, RefusalsReachNoModule) {
    // Both modules are live and reachable, so a request sent by mistake would be answered and
    // counted.
    ScriptedModule first, second;
    const auto a = add_unit(first.port());
    const auto b = add_unit(second.port());
    const std::string add = R"({"add":["Office","front desk 7"]})";
    struct Row {
        std::vector<std::string> ids;
        std::string plan;
        std::string refusal;
    };
    // clang-format off
    const std::vector<Row> rows = {
        {{},                   add,                    "choose at least one unit"},
        {{},                   "{}",                   "nothing to change"},
        {{a, "127.0.0.1:1"},   add,                    "unknown unit 127.0.0.1:1"},
        {{a, a},               add,                    "unit " + a + " is listed twice"},
        {{b, a, b},            add,                    "unit " + b + " is listed twice"},
        {{a, b},               R"({"apSsid":"Stage"})", "an access point name is for one unit at a time"},
        {{a},                  R"({"forget":""})",     "say which network to forget"},
        {{a},                  R"({"reboot":true})",
         "invalid args `plan` for command `wifi_apply`: unknown field `reboot`, expected one of "
         "`networks`, `add`, `forget`, `apPassphrase`, `apOpen`, `apSsid`, `restart`"},
        {{a},                  R"({"add":{"ssid":"A","open":"stage lock tip"}})",
         "invalid args `plan` for command `wifi_apply`: invalid type: a string, expected a boolean"},
    };
    // clang-format on
    for (const auto& row : rows) {
        // The rows also fix which check comes first: with no ids and an empty plan the answer is
        // "nothing to change", so the plan is judged before the ids. For b, a, b the refusal names
        // b, the id that repeats. A whole call is refused even when some of its ids are good, as
        // with the unknown unit listed after a.
        const auto applied = apply(row.ids, row.plan);
        ASSERT_FALSE(applied) << row.plan;
        EXPECT_EQ(applied.error(), row.refusal);
    }
    EXPECT_TRUE(first.requests().empty());
    EXPECT_TRUE(second.requests().empty());

    // These three commands take a single id and refuse an unknown one with the same words as
    // wifi_apply.
    for (const auto& refused :
         {status("127.0.0.1:1"), scan("127.0.0.1:1"), restart("127.0.0.1:1")}) {
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "unknown unit 127.0.0.1:1");
    }
}

// Every unit's outcome comes back in the order of the ids, whichever finished first, and one
// that fails stops no other.
TEST_F(WifiCommands, AllUnitsAtOnceAnsweredInTheOrderOfTheIds) {
    const auto ids = start_demo();
    // The wait comes before every answer, so this unit needs several times 100 ms in all. It is
    // listed first, so results given in order of finishing would put it in the wrong place.
    ScriptedModule slow(Script{.delay = std::chrono::milliseconds(100)});
    const auto slow_id = add_unit(slow.port());
    // Nothing listens on this unit's module port, so its part of the plan fails while the two
    // around it go on.
    const auto gone_id = add_unit(refusing_port());
    const auto& spare = ids.at("Spare");
    // A blank access-point name counts as none, so several units may share this plan.
    const auto applied =
        apply({slow_id, gone_id, spare},
              R"({"add":["Office","front desk 7"],"apSsid":"  ","restart":false})");
    ASSERT_TRUE(applied) << applied.error();
    ASSERT_EQ(applied->size(), 3u);
    const auto done = [](const std::string& id) {
        return fmt::format(R"({{"id":"{}","error":null,"saved":["Office"],"leaving":null,)"
                           R"("apChecked":false,"disconnected":false,"restart":"skipped",)"
                           R"("restartError":null}})",
                           id);
    };
    EXPECT_EQ((*applied)[0].dump(), done(slow_id));
    EXPECT_EQ((*applied)[2].dump(), done(spare));
    // The failing unit keeps its place in the middle. The call as a whole still succeeds, and the
    // failure stands in this entry's own error field.
    const auto& failed = (*applied)[1];
    EXPECT_EQ(failed["id"], gone_id);
    // The wording is left open and only has to be a non-empty string.
    EXPECT_TRUE(failed["error"].is_string() && !failed["error"].get<std::string>().empty())
        << failed.dump();
    EXPECT_EQ(failed["saved"], nullptr);
    EXPECT_EQ(failed["leaving"], nullptr);
    // The other two say "skipped" because the plan forbids a restart after a change. Here nothing
    // was changed, so there is nothing to restart for.
    EXPECT_EQ(failed["restart"], "notNeeded");
    EXPECT_EQ(failed["restartError"], nullptr);
    // The slow module was still at work when the others had finished.
    ASSERT_FALSE(slow.arrivals("POST /import/config").empty());
}

TEST_F(WifiCommands, FailuresOfTheModuleSayWhichStep) {
    // Only the opening words are compared for a module that cannot be reached; what follows them
    // is the text of the connection error.
    const auto gone = add_unit(refusing_port());
    const auto read = status(gone);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().starts_with("reading the Wi-Fi settings failed: ")) << read.error();
    const auto scanned = scan(gone);
    ASSERT_FALSE(scanned);
    EXPECT_TRUE(scanned.error().starts_with("scanning failed: ")) << scanned.error();

    ScriptedModule refusing(Script{.refuse_reboot = true});
    // When the restart is the whole command, a refusal is the command's error. In wifi_apply the
    // same refusal is only noted in the outcome of the unit.
    const auto refused = restart(add_unit(refusing.port()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "restarting the Wi-Fi module failed: HTTP: POST /reboot: 500 Internal Server Error");

    const auto ids = start_demo();
    EXPECT_EQ(restart(ids.at("Drum riser")), Json(nullptr));
}

TEST_F(WifiCommands, ASimulatedModulesScanWaitsFourTenthsOfASecond) {
    ScriptedModule module;
    const auto scanned = scan(add_unit(module.port()));
    ASSERT_TRUE(scanned) << scanned.error();
    EXPECT_EQ(scanned->size(), 3u);
    // A scan takes two requests: the POST starts it and the GET fetches the list.
    const auto started = module.arrivals("POST /");
    const auto read = module.arrivals("GET /ajax/quickconnect/results");
    // Exactly one of each also shows that the client waits once and does not keep asking for
    // results.
    ASSERT_EQ(started.size(), 1u);
    ASSERT_EQ(read.size(), 1u);
    // Both times are taken on the module's side as the requests arrive. Only a lower bound is
    // checked, because a busy machine can stretch the wait but not shorten it.
    EXPECT_GE(read[0] - started[0], std::chrono::milliseconds(400));
}

class WifiStatusLimit : public WifiCommands {
  protected:
    // Static because it runs to make the argument for the base constructor, before there is an
    // object to call it on.
    static gui::ManagerOptions limited() {
        auto options = short_options();
        // Short, so that the test sees the limit expire without a long wait.
        options.wifi_status_limit = std::chrono::milliseconds(300);
        return options;
    }
    WifiStatusLimit() : WifiCommands(limited()) {}
};

TEST_F(WifiStatusLimit, ASilentModuleIsLeftWithNothingRunning) {
    SilentModule module;
    const auto begun = Clock::now();
    const auto read = status(add_unit(module.port()));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "the Wi-Fi module did not answer");
    // Far above the 300 ms limit, to leave room for a slow machine while still catching a read
    // that hangs.
    EXPECT_LT(Clock::now() - begun, std::chrono::seconds(5));
    // Every request the reads had open was dropped with them.
    EXPECT_GE(module.accepted(), 1);
    // The closings are counted on the module's own thread and may trail the answer, so the check
    // is repeated until the numbers agree. The check before it rules out a match of 0 with 0.
    EXPECT_TRUE(eventually([&] { return module.closed() == module.accepted(); }))
        << module.closed() << " of " << module.accepted() << " closed";
}

// A run with every log target at trace level sees the pass phrases of a plan and the module's
// login go by, and never writes one down.
TEST_F(WifiCommands, NoPassPhraseNorModulePasswordInAnyLogLine) {
    // Set up before the module and the calls, so that their log lines are captured from the start.
    LogCapture capture{log::Filter(spdlog::level::trace)};
    // Asking for the login makes the client send the password, which would otherwise not pass
    // through the code being logged.
    ScriptedModule module(Script{.basic_login = true});
    const auto id = add_unit(module.port());
    // The first three belong to a plan that is accepted. The last is sent where a boolean belongs,
    // in a plan that is refused.
    const std::vector<std::string> secrets = {"stage lock tip", "front desk 7", "backstage pass",
                                              "wrong-place phrase"};
    const auto applied =
        apply({id}, R"({"networks":[["Venue Wi-Fi","stage lock tip"],["Office","front desk 7"]],)"
                    R"("apPassphrase":"backstage pass"})");
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ((*applied)[0]["error"], nullptr) << applied->dump();
    EXPECT_TRUE(status(id));
    EXPECT_TRUE(restart(id));
    // A refused plan is a path of its own: an error that quoted the bad value would carry the
    // phrase into the log.
    EXPECT_FALSE(apply({id}, R"({"add":{"ssid":"A","open":"wrong-place phrase"}})"));
    // The module asked for its login and got it.
    const auto requests = module.requests();
    // Without this the search for the password below could pass simply because it was never sent.
    ASSERT_TRUE(std::ranges::any_of(
        requests, [](const HttpRequest& r) { return r.header("Authorization").has_value(); }));

    const std::string password(client::xpico::DEFAULT_PASSWORD);
    // Basic authentication sends the user and password joined by a colon in base64. That form is
    // easily turned back, so it is searched for as well as the plain password.
    const auto login =
        client::xpico::digest::base64(std::string(client::xpico::DEFAULT_USER) + ":" + password);
    // Read after the last call, so the lines of the refused plan are included. The marker looked
    // for next shows that the records holding pass phrases did reach the log, so finding no secret
    // is not just the result of logging nothing.
    const auto lines = capture.lines();
    // The records that carried them were logged, with the pass phrases hidden.
    EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& line) {
        return line.find("(password)") != std::string::npos;
    }));
    // Each line is searched for every phrase, the plain password and its encoded form, and a
    // failure prints the line at fault.
    for (const auto& line : lines) {
        for (const auto& secret : secrets) {
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
        EXPECT_EQ(line.find(password), std::string::npos) << line;
        EXPECT_EQ(line.find(login), std::string::npos) << line;
    }
}

}  // namespace
