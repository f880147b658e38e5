// Simulated Wi-Fi modules live on 127.0.0.1: the real client against them, requests on the
// wire, and modules started with the simulator.
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>

#include "client/log.hpp"
#include "client/sim.hpp"
#include "client/sim/web.hpp"
#include "client/xpico.hpp"
#include "client/xpico/login.hpp"
#include "simweb_support.hpp"
#include "tests/support/sim_units.hpp"
#include "xpico_test_util.hpp"

namespace {

namespace asio = boost::asio;
using namespace kavrel::client;
using namespace kavrel::client::simweb;
using namespace std::chrono_literals;
using asio::ip::tcp;
using kavrel::proto::DeviceType;
using namespace kavrel::test::module_texts;
using kavrel::test::xpico_client::run;
using sim::Simulator;
using sim::SimUnitConfig;
using xpico::AccessPointSettings;
using xpico::WlanNetwork;
using xpico::XpicoClient;

// Generous bounds for things that happen within milliseconds; they only keep a broken server
// from hanging the suite.
constexpr std::chrono::milliseconds SERVER_BOUND = 5s;

// ---- Live modules on 127.0.0.1

// What came back on one connection, and whether the server closed it.
struct Heard {
    std::string bytes;
    // Stays false when the bound runs out or the poll fails; an end of stream and a reset both set
    // it.
    bool closed = false;
};

// Reads until the peer closes or resets the connection, or the bound runs out.
Heard hear(tcp::socket& socket) {
    Heard heard;
    // One deadline covers the whole conversation, so a peer that keeps sending a few bytes cannot
    // extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + SERVER_BOUND;
    for (;;) {
        // Rounded down to whole milliseconds: with less than one left this is zero and the loop
        // ends. The check for zero or less must come before poll, which takes a negative timeout
        // as waiting forever.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{socket.native_handle(), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0)
            return heard;
        std::array<char, 4096> buf{};
        const auto r = ::recv(socket.native_handle(), buf.data(), buf.size(), 0);
        // Zero is the peer's orderly end and a negative result an error such as a reset; either
        // way nothing more will come.
        if (r <= 0) {
            heard.closed = true;
            return heard;
        }
        heard.bytes.append(buf.data(), std::size_t(r));
    }
}

// Sends `request` on a new connection, closes the sending side when asked, and listens.
Heard talk(const Endpoint& at, std::string_view request, bool half_close = false) {
    // The context is never run, as the calls here are all synchronous. It is declared first so
    // that it outlives the socket that belongs to it.
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(at, ec);
    EXPECT_FALSE(ec) << ec.message();
    // The server may close early on a request it refuses; what it said is what counts.
    asio::write(socket, asio::buffer(request), ec);
    // Only the sending side ends: the server sees that no more bytes will come, while its answer
    // can still be read.
    if (half_close)
        socket.shutdown(tcp::socket::shutdown_send, ec);
    return hear(socket);
}

// The expected bytes of a successful answer. The head comes from response(), so the tests below
// spell out bodies only.
std::string ok(std::string_view body) {
    return response(std::string(body));
}

// The fixture for every test here. Units start with port 0, the address really bound is read back
// from the unit's info, and a test then talks to it through the real client or a bare socket.
class Module : public ::testing::Test {
  protected:
    // Every task ends once the simulator is dropped and its peers have closed.
    ~Module() override {
        // The clients and sockets local to a test body are gone by the time this runs, while sims_
        // still exists, because members are destroyed after the destructor's body.
        EXPECT_TRUE(sims_.drain(SERVER_BOUND))
            << "tasks still running after the simulator and its peers are gone";
    }

    // Port 0 lets the system choose a free port, so tests can't collide on a fixed one. With `web`
    // false the address stays unset and the unit gets no module.
    static SimUnitConfig unit(DeviceType type, std::string name = "Stage left", bool web = true) {
        SimUnitConfig c;
        c.device_type = type;
        c.name = std::move(name);
        if (web)
            c.web = Endpoint(asio::ip::address_v4::loopback(), 0);
        return c;
    }

    // A failed start is recorded but does not stop the test, since the fatal assertions can't be
    // used in a function that returns a value. Callers therefore check the list before they index
    // it.
    const std::vector<sim::SimUnitInfo>& start(const std::vector<SimUnitConfig>& configs) {
        EXPECT_TRUE(sims_.start(configs)) << sims_.error();
        return sims_.units();
    }

    // One transmitter with a module; its address.
    Endpoint start_one() {
        const auto& units = start({unit(DeviceType::Tx)});
        // Reached after a failed start too. The default endpoint returned here only lets the
        // caller go on to its own failing checks; this failure is already recorded.
        if (units.empty() || !units[0].web) {
            ADD_FAILURE() << "no module started";
            return {};
        }
        return *units[0].web;
    }

    // The password can be anything because the module asks for no login, which FreshUnitReads
    // confirms.
    static XpicoClient client_of(const Endpoint& at) {
        return XpicoClient::with_credentials(at.address(), at.port(), "admin", "any-password");
    }

    kavrel::test::SimUnits sims_{4};
};

// ---- The real client against the module

TEST_F(Module, FreshUnitReads) {
    const auto client = client_of(start_one());

    const auto config = run(client.config());
    ASSERT_TRUE(config.has_value()) << config.error().message();
    EXPECT_EQ(*config, (xpico::DeviceConfig{"Stage left", "ms"}));

    const auto module = run(client.module_status());
    ASSERT_TRUE(module.has_value()) << module.error().message();
    EXPECT_EQ(*module, (xpico::ModuleStatus{"Aug 12 2016", "1"}));
    // The login probe before that export found a module that asks for no login.
    {
        // The result is looked at through two layers: the handle, then the optional inside it,
        // which must hold a value before its kind can be asked. The braces end the handle before
        // the next request.
        const auto login = xpico::LoginAccess::login(client);
        ASSERT_TRUE(login->has_value());
        EXPECT_TRUE((*login)->is<xpico::Login::Open>());
    }

    const auto station = run(client.station_status());
    ASSERT_TRUE(station.has_value()) << station.error().message();
    EXPECT_EQ(*station, (xpico::StationStatus{"Disconnected", "", ""}));

    const auto ap = run(client.access_point_config());
    ASSERT_TRUE(ap.has_value()) << ap.error().message();
    // The network name is built from the device type and the unit's place in the list, counted
    // from one: the first unit, a transmitter, gives KAVREL-TX-0001.
    EXPECT_EQ(*ap, (xpico::AccessPointConfig{"KAVREL-TX-0001", "None", "CCMP", "Always Up", true}));
    EXPECT_EQ(ap->secured(), false);

    const auto profiles = run(client.wlan_profiles());
    ASSERT_TRUE(profiles.has_value()) << profiles.error().message();
    EXPECT_TRUE(profiles->empty());
}

TEST_F(Module, ScanAndScanResults) {
    const auto client = client_of(start_one());
    // The networks every module pretends to see. The restart test relies on the same entries:
    // joining Office must report 02:00:00:00:01:02 and channel 11. The order matters, as the whole
    // list is compared.
    const std::vector<xpico::ScannedNetwork> expected{
        {"Venue Wi-Fi", "02:00:00:00:01:01", 6, -48, "WPA2"},
        {"Office", "02:00:00:00:01:02", 11, -63, "WPA2"},
        {"Guest", "02:00:00:00:01:03", 1, -79, ""},
    };
    const auto scanned = run(client.scan(10ms));
    ASSERT_TRUE(scanned.has_value()) << scanned.error().message();
    EXPECT_EQ(*scanned, expected);
    // Asks for the stored results without a new scan; they must match what the scan itself
    // returned.
    const auto results = run(client.scan_results());
    ASSERT_TRUE(results.has_value()) << results.error().message();
    EXPECT_EQ(*results, expected);
}

TEST_F(Module, Exports) {
    const auto client = client_of(start_one());
    struct Row {
        const char* name;
        bool status;
        // Without a value no group list is given at all, which differs on the wire from an empty
        // one; the last row shows that both yield the whole status.
        std::optional<std::string> groups;
        std::string expected;
    };
    const auto fresh_ap = ap_config_group("KAVREL-TX-0001", "Enabled", "None", "");
    // Groups are separated by semicolons and may name an instance after a colon. The second row
    // asks for profiles as well, but a fresh unit has none, so only the access point comes back.
    // An unknown group gives an empty record, not an error.
    const Row rows[] = {
        {"whole configuration", false, std::nullopt, config_record(fresh_ap)},
        {"configuration groups", false, "Access Point:ap0;WLAN Profile", config_record(fresh_ap)},
        {"no such group", false, "a=b&c", config_record("")},
        {"whole status", true, std::nullopt,
         status_record(std::string(DEVICE_GROUP) + ap_status_group("1") +
                       wlan_group("Disconnected", "", ""))},
        {"status group", true, "Device", status_record(DEVICE_GROUP)},
        {"given but empty", true, "",
         status_record(std::string(DEVICE_GROUP) + ap_status_group("1") +
                       wlan_group("Disconnected", "", ""))},
    };
    for (const auto& row : rows) {
        const auto text =
            run(row.status ? client.export_status(row.groups) : client.export_config(row.groups));
        ASSERT_TRUE(text.has_value()) << row.name << ": " << text.error().message();
        EXPECT_EQ(text->bytes(), row.expected) << row.name;
    }
}

TEST_F(Module, ImportReplacesTheNetworksAndRestartJoinsOne) {
    const auto client = client_of(start_one());
    // The assertion leaves only this lambda, not the test, so after a failed request the later
    // expectations still run and may fail as well.
    const auto set = [&](std::vector<WlanNetwork> networks) {
        const auto done = run(client.configure(std::move(networks), {}));
        ASSERT_TRUE(done.has_value()) << done.error().message();
    };
    const auto restart = [&] {
        const auto done = run(client.reboot());
        ASSERT_TRUE(done.has_value()) << done.error().message();
    };
    const auto profiles = [&] {
        const auto got = run(client.wlan_profiles());
        EXPECT_TRUE(got.has_value()) << got.error().message();
        return got.value_or(std::vector<std::string>{"(failed)"});
    };
    const auto station = [&] {
        const auto got = run(client.station_status());
        EXPECT_TRUE(got.has_value()) << got.error().message();
        return got.value_or(xpico::StationStatus{});
    };
    const auto channel = [&] {
        const auto got = run(client.module_status());
        EXPECT_TRUE(got.has_value()) << got.error().message();
        return got.value_or(xpico::ModuleStatus{}).channel;
    };

    set({WlanNetwork::wpa2("Home", "passphrase-1"), WlanNetwork::wpa2("Office", "passphrase-2")});
    EXPECT_EQ(profiles(), (std::vector<std::string>{"Home", "Office"}));
    // Saved, but not joined before the restart.
    EXPECT_EQ(station(), (xpico::StationStatus{"Disconnected", "", ""}));

    restart();
    // Home is saved first but is not among the scanned networks, so the module joins Office. The
    // address and the channel both come from that scan entry.
    EXPECT_EQ(station(), (xpico::StationStatus{"Connected", "Office", "02:00:00:00:01:02"}));
    EXPECT_EQ(channel(), "11");

    // A new list replaces the old one.
    set({open_network("Venue Wi-Fi")});
    EXPECT_EQ(profiles(), (std::vector<std::string>{"Venue Wi-Fi"}));
    restart();
    // Office was joined until now; its profile is gone, so the restart moves the station to the
    // only one left.
    EXPECT_EQ(station(), (xpico::StationStatus{"Connected", "Venue Wi-Fi", "02:00:00:00:01:01"}));
    EXPECT_EQ(channel(), "6");

    set({WlanNetwork::wpa2("Far away", "passphrase-3")});
    restart();
    // No scanned network has this name. The restart must also drop the earlier connection, and the
    // channel falls back from 6 to 1, the value of a fresh unit.
    EXPECT_EQ(station(), (xpico::StationStatus{"Disconnected", "", ""}));
    EXPECT_EQ(channel(), "1");
}

TEST_F(Module, AccessPointChanges) {
    const auto at = start_one();
    const auto client = client_of(at);
    AccessPointSettings settings{"Stage AP", std::string("stage-passphrase")};
    auto done = run(client.configure(std::nullopt, settings));
    ASSERT_TRUE(done.has_value()) << done.error().message();
    // A second, separate change: it must hide the name without undoing the network name and pass
    // phrase set just before, which the comparison below checks together.
    done = run(client.set_ssid_visible(false));
    ASSERT_TRUE(done.has_value()) << done.error().message();

    const auto ap = run(client.access_point_config());
    ASSERT_TRUE(ap.has_value()) << ap.error().message();
    EXPECT_EQ(*ap, (xpico::AccessPointConfig{"Stage AP", "WPA2", "CCMP", "Always Up", false}));
    EXPECT_EQ(ap->secured(), true);
    // The pass phrase never goes out.
    const auto text = run(client.export_config(std::nullopt));
    ASSERT_TRUE(text.has_value()) << text.error().message();
    // In place of the pass phrase stands a fixed marker, its angle brackets escaped for XML.
    // Comparing the entire record also shows that the phrase appears nowhere else in it.
    EXPECT_EQ(text->bytes(),
              config_record(ap_config_group("Stage AP", "Disabled", "WPA2", "&lt;Configured&gt;")));
}

TEST_F(Module, NameFileRoundTrip) {
    const auto client = client_of(start_one());
    struct Row {
        xpico::DeviceConfig written;
        xpico::DeviceConfig read;
    };
    // The sequence ]]> ends a CDATA section in XML, so names that contain it, end with it or
    // consist of it are the hard cases. Blanks around a name are lost on the way, the one row
    // where written and read differ.
    const Row rows[] = {
        {{"Front of house", "ms"}, {"Front of house", "ms"}},
        {{"Odd ]]> name]]>", "ms"}, {"Odd ]]> name]]>", "ms"}},
        {{"]]>", "ms"}, {"]]>", "ms"}},
        {{"  blanks  ", "ms"}, {"blanks", "ms"}},
        {{"Quotes \"'<&>", "a&b"}, {"Quotes \"'<&>", "a&b"}},
        {{"", ""}, {"", ""}},
    };
    // All rows write to one module, so each must fully replace the one before. The last row proves
    // that empty values are stored rather than ignored, since otherwise the quoted name would
    // still be read.
    for (const auto& row : rows) {
        const auto written = run(client.set_config(row.written));
        ASSERT_TRUE(written.has_value()) << written.error().message();
        const auto read = run(client.config());
        ASSERT_TRUE(read.has_value()) << read.error().message();
        EXPECT_EQ(*read, row.read) << xpico::debug(row.written);
    }
}

TEST_F(Module, RefusalsThroughTheClient) {
    const auto client = client_of(start_one());
    struct Row {
        xpico::Method method;
        std::string path;
        std::string expected;
    };
    // The last three paths exist, but not for these methods: the status export answers to POST,
    // and the name file is read under /ajax/fs but written under /fs.
    const Row rows[] = {
        {xpico::Method::Get, "/nope", "HTTP: GET /nope: 404 Not Found: not found"},
        {xpico::Method::Get, "/export/status",
         "HTTP: GET /export/status: 404 Not Found: not found"},
        {xpico::Method::Post, "/ajax/fs/config.xml",
         "HTTP: POST /ajax/fs/config.xml: 404 Not Found: not found"},
        {xpico::Method::Put, "/ajax/fs/config.xml",
         "HTTP: PUT /ajax/fs/config.xml: 404 Not Found: not found"},
    };
    for (const auto& row : rows) {
        const auto got = run(client.request(row.method, row.path, "x", std::string("text/plain"),
                                            std::chrono::seconds(5)));
        ASSERT_FALSE(got.has_value()) << row.path;
        // The client's message joins the method, the path, the status line and the body of the
        // refusal.
        EXPECT_EQ(got.error().message(), row.expected);
    }
}

TEST_F(Module, ConcurrentReadsOfOneClient) {
    using namespace asio::experimental::awaitable_operators;
    const auto client = client_of(start_one());
    // The closure is a temporary, but it lives until the end of the full expression, and so until
    // run() has returned. The references it captured stay valid while the coroutine is suspended.
    const auto all = run([&]() -> asio::awaitable<bool> {
        // Asio awaitables are lazy: these four lines send nothing yet. The requests start together
        // when the combined awaitable is awaited.
        auto a = client.module_status();
        auto b = client.wlan_profiles();
        auto c = client.station_status();
        auto d = client.access_point_config();
        // Combined outside the co_await expression: GCC 12 destroys temporaries made inside one
        // twice.
        auto together = std::move(a) && std::move(b) && std::move(c) && std::move(d);
        // The operator yields one tuple with the results in the order of the operands. A failed
        // request comes back as a value, not an exception, so it doesn't cancel the other three.
        auto [module, profiles, station, ap] = co_await std::move(together);
        co_return module.has_value() && profiles.has_value() && station.has_value() &&
            ap.has_value() && module->channel == "1" && profiles->empty() &&
            station->connection_state == "Disconnected" && ap->ssid == "KAVREL-TX-0001";
    }());
    EXPECT_TRUE(all);
}

TEST_F(Module, ImportOfALargeRecord) {
    const auto client = client_of(start_one());
    // Far beyond one read: the body arrives in many chunks.
    const auto padding = "<!--" + std::string(300000, 'x') + "-->";
    // The padding is an XML comment of 300,007 bytes placed before the profile, so Office is found
    // only if the body was gathered to its end.
    const auto done = run(client.import_config(padding + with_end(profile("Office"))));
    ASSERT_TRUE(done.has_value()) << done.error().message();
    const auto profiles = run(client.wlan_profiles());
    ASSERT_TRUE(profiles.has_value()) << profiles.error().message();
    EXPECT_EQ(*profiles, std::vector<std::string>{"Office"});
}

// ---- Requests on the wire

TEST_F(Module, RequestsOnTheWire) {
    const auto at = start_one();
    // The name file of a fresh unit. No row changes the settings, so all of them can share one
    // module and expect this same answer.
    const auto name = ok(name_file(fresh()));
    struct Row {
        const char* name;
        std::string request;
        // Needed where the head or body stays incomplete below the limits: the server would
        // otherwise keep waiting for the rest.
        bool half_close;
        std::string expected;  // empty: closed without a word
    };
    // The form body is exactly 28 bytes, the short one 24 of the 99 announced. The request line is
    // split at white space across line ends: in "GET\r\nHost: x" the second word is "Host:", an
    // unknown path, whereas a lone GET has no second word and gets no answer. The head too long
    // reaches HEAD_LIMIT + 19 bytes without a blank line; the long one totals HEAD_LIMIT - 59 with
    // it.
    const Row rows[] = {
        {"a read", "GET /ajax/fs/config.xml HTTP/1.1\r\nHost: x\r\n\r\n", false, name},
        {"a read, bare", "GET /ajax/fs/config.xml\r\n\r\n", false, name},
        {"a scan start", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nScan=", false,
         ok("<html></html>")},
        {"a form export",
         "POST /export/status HTTP/1.1\r\nContent-Length: 28\r\n\r\n"
         "optionalGroupList=WLAN:wlan0",
         false, ok(status_record(wlan_group("Disconnected", "", "")))},
        {"a body without its length is not read", "POST /export/status HTTP/1.1\r\n\r\n", false,
         ok(export_status(std::nullopt, {}))},
        {"a short body, then the end",
         "POST /export/status HTTP/1.1\r\nContent-Length: 99\r\n\r\n"
         "optionalGroupList=Device",
         true, ok(status_record(DEVICE_GROUP))},
        {"an unknown path", "GET /nope HTTP/1.1\r\n\r\n", false, std::string(NOT_FOUND_RESPONSE)},
        {"a status export by GET", "GET /export/status HTTP/1.1\r\n\r\n", false,
         std::string(NOT_FOUND_RESPONSE)},
        {"a POST of the name file", "POST /ajax/fs/config.xml HTTP/1.1\r\n\r\n", false,
         std::string(NOT_FOUND_RESPONSE)},
        {"a path that is not UTF-8", "GET /\xFF\xFE HTTP/1.1\r\n\r\n", false,
         std::string(NOT_FOUND_RESPONSE)},
        {"a header taken for the path", "GET\r\nHost: x\r\n\r\n", false,
         std::string(NOT_FOUND_RESPONSE)},
        {"no path", "GET\r\n\r\n", false, ""},
        {"nothing at all", "\r\n\r\n", false, ""},
        {"no blank line before the end", "GET /ajax/fs/config.xml HTTP/1.1\r\nHost: x\r\n", true,
         ""},
        {"bare line feeds never end the head", "GET /ajax/fs/config.xml HTTP/1.1\n\n", true, ""},
        {"a head too long", "GET / HTTP/1.1\r\nX: " + std::string(HEAD_LIMIT, 'a'), false, ""},
        {"a long head within the limit",
         "GET /ajax/fs/config.xml HTTP/1.1\r\nX: " + std::string(HEAD_LIMIT - 100, 'a') +
             "\r\n\r\n",
         false, name},
    };
    for (const auto& row : rows) {
        const auto heard = talk(at, row.request, row.half_close);
        // Checked apart from the bytes, because a server that hangs would also leave them empty.
        EXPECT_TRUE(heard.closed) << row.name;
        EXPECT_EQ(heard.bytes, row.expected) << row.name;
    }
}

TEST_F(Module, TheHeadMayArriveInPieces) {
    const auto at = start_one();
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(at);
    // Pauses between the writes, so that the blank line is likely split across reads; the
    // answer is the same either way.
    for (const std::string_view piece :
         {"GET /ajax/quick", "connect/results HTTP/1.1\r\n", "Host: x\r\n\r", "\n"}) {
        // The pieces cut the path in two and the final blank line before its last byte. A search
        // for the blank line in only the newest chunk would miss it.
        asio::write(socket, asio::buffer(piece));
        std::this_thread::sleep_for(20ms);
    }
    const auto heard = hear(socket);
    EXPECT_TRUE(heard.closed);
    EXPECT_EQ(heard.bytes, ok(SCAN_LIST));
}

TEST_F(Module, BodiesAreCutAtTheirLimit) {
    const auto at = start_one();
    const auto client = client_of(at);
    const auto name = [&] {
        const auto got = run(client.config());
        EXPECT_TRUE(got.has_value()) << got.error().message();
        return got.value_or(xpico::DeviceConfig{}).name;
    };
    // The length is a parameter of its own, so that the head can announce something other than the
    // size of the body.
    const auto put = [](std::string_view length, std::string_view body) {
        return fmt::format("PUT /fs/config.xml HTTP/1.1\r\nContent-Length: {}\r\n\r\n{}", length,
                           body);
    };

    // A length beyond the limit, and a peer that stops early: what arrived is taken.
    auto heard = talk(at, put("5000000", xpico::name_file({"Early", "ms"})), true);
    EXPECT_EQ(heard.bytes, ok("ok"));
    EXPECT_EQ(name(), "Early");

    // The same with the limit's worth of body: answered without waiting for the rest.
    auto body = xpico::name_file({"Capped", "ms"});
    // Fills the document up to the limit with blanks, which follow its end and leave the name as
    // it is.
    body.resize(BODY_LIMIT, ' ');
    // The length is the largest unsigned 64-bit number, 2^64 - 1, so it must be cut to the limit
    // without overflowing. The sending side stays open, hence an answer proves that the server
    // stopped reading at the limit by itself.
    heard = talk(at, put("18446744073709551615", body), false);
    EXPECT_TRUE(heard.closed);
    EXPECT_EQ(heard.bytes, ok("ok"));
    EXPECT_EQ(name(), "Capped");
}

TEST_F(Module, LogsEachRequest) {
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    // Level and message only, so that the text compared below holds no time.
    sink->set_pattern("%l %v");
    kavrel::log::set_sinks({sink});
    // Everything else is silent below warnings, which leaves the module's own debug lines as the
    // expected output.
    kavrel::log::set_filter(kavrel::log::Filter(spdlog::level::warn)
                                .set("kavrel_client::simweb", spdlog::level::debug));

    const auto at = start_one();
    EXPECT_EQ(talk(at, "GET /nope?a=b HTTP/1.1\r\n\r\n").bytes, NOT_FOUND_RESPONSE);
    // A request without a path is closed before it is logged, so only the first one leaves a line.
    EXPECT_EQ(talk(at, "GET\r\n\r\n").bytes, "");
    sink->flush();
    // Read as soon as both connections have closed, which relies on the module logging a request
    // before it closes the connection.
    const auto text = out.str();

    // The old sink writes into the local stream, so it has to be replaced before that stream goes
    // away. This comes before the expectation, and the later tests log as usual again.
    kavrel::log::set_sinks({std::make_shared<spdlog::sinks::stderr_sink_mt>()});
    kavrel::log::set_filter(kavrel::log::Filter());
    EXPECT_EQ(text, "debug sim web: GET /nope?a=b\n");
}

// ---- Started with the simulator

TEST_F(Module, OneModulePerUnitThatAsksForIt) {
    const auto& units = start({unit(DeviceType::Tx, "Stage left"), unit(DeviceType::Rx, "Desk"),
                               unit(DeviceType::Rp, "No module", false), unit(DeviceType::Rp, "")});
    ASSERT_EQ(units.size(), 4u);
    // Fatal, because the addresses are dereferenced from here on.
    ASSERT_TRUE(units[0].web && units[1].web && units[3].web);
    EXPECT_FALSE(units[2].web.has_value());
    EXPECT_NE(units[0].web->port(), 0);
    EXPECT_NE(units[0].web->port(), units[1].web->port());
    // The module listens on a port apart from the unit's own.
    EXPECT_NE(units[0].web->port(), units[0].addr.port());

    struct Row {
        std::size_t index;
        std::string_view name;
        std::string_view ap;
    };
    // The number in the network name counts all units, also the one without a module: index 3
    // gives 0004, not 0003. An empty unit name is kept as it is and not replaced by a default.
    const Row rows[] = {
        {0, "Stage left", "KAVREL-TX-0001"},
        {1, "Desk", "KAVREL-RX-0002"},
        {3, "", "KAVREL-RP-0004"},
    };
    for (const auto& row : rows) {
        const auto client = client_of(*units[row.index].web);
        const auto config = run(client.config());
        ASSERT_TRUE(config.has_value()) << config.error().message();
        EXPECT_EQ(config->name, row.name);
        const auto ap = run(client.access_point_config());
        ASSERT_TRUE(ap.has_value()) << ap.error().message();
        EXPECT_EQ(ap->ssid, row.ap);
    }

    // Each module keeps its own state.
    const auto first = client_of(*units[0].web);
    ASSERT_TRUE(run(first.set_config({"Renamed", "ms"})).has_value());
    const auto second = run(client_of(*units[1].web).config());
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->name, "Desk");
}

TEST_F(Module, ModuleAddressInUseFailsTheStart) {
    asio::io_context io;
    // Binds and listens at once, and holds the port until the end of the test.
    tcp::acceptor taken(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto config = unit(DeviceType::Tx);
    config.web = taken.local_endpoint();
    // Started directly, since the fixture's start() would record the expected failure as one of
    // the test. The first unit could start by itself, yet one module without its port fails the
    // whole simulator.
    auto sim =
        Simulator::start(sims_.pool().get_executor(), std::vector{unit(DeviceType::Rx), config});
    ASSERT_FALSE(sim.has_value());
    EXPECT_EQ(sim.error(), std::errc::address_in_use);
}

TEST_F(Module, DropRefusesNewConnectionsAndAnswersOpenOnes) {
    const auto at = start_one();
    asio::io_context io;
    tcp::socket open(io);
    open.connect(at);
    // The head lacks its blank line, so the server is left in the middle of a request when the
    // simulator is dropped.
    asio::write(open, asio::buffer(std::string_view("GET /ajax/fs/config.xml HTTP/1.1\r\n")));
    // Time for the server to take the connection off its queue before the listener closes.
    std::this_thread::sleep_for(200ms);

    sims_.drop();
    bool refused = false;
    const auto deadline = std::chrono::steady_clock::now() + SERVER_BOUND;
    // The listener may close a little after drop() returns, so connecting is tried again until it
    // is refused. Each probe socket closes at the end of its round, and none is left for the drain
    // to wait for.
    while (!refused && std::chrono::steady_clock::now() < deadline) {
        asio::io_context probe_io;
        tcp::socket probe(probe_io);
        boost::system::error_code ec;
        probe.connect(at, ec);
        // Other errors don't count: only a refusal shows that nothing listens on the port any
        // more.
        refused = ec == asio::error::connection_refused;
        if (!refused)
            std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(refused);

    // Completes the head after the simulator is gone. The full answer shows that an open
    // connection still reaches the module's state.
    asio::write(open, asio::buffer(std::string_view("\r\n")));
    const auto heard = hear(open);
    EXPECT_TRUE(heard.closed);
    EXPECT_EQ(heard.bytes, ok(name_file(fresh())));
}

}  // namespace
