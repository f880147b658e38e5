/*
 * Tests the two directions between an endpoint and its text, each as a table of rows. The first
 * table feeds text to control_addr and compares the result with an endpoint built by v4 or v6, or
 * with no value where the text has to be refused. The second turns endpoints into text with
 * to_string and passes the expected text back through control_addr, so a change to either function
 * that breaks the round trip shows up here. The rows share no state, and their order doesn't
 * matter.
 */
#include "client/address.hpp"

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using kavrel::client::control_addr;
using kavrel::client::Endpoint;
namespace ip = boost::asio::ip;

// make_address_v4 throws on malformed text, so a mistyped expectation ends the test instead of
// passing as a refusal.
Endpoint v4(const char* addr, std::uint16_t port) {
    return Endpoint(ip::make_address_v4(addr), port);
}

// The scope is given as a number and set on the parsed address, so a row's expectation spells out
// the zone apart from the text under test. Zero means no scope.
Endpoint v6(const char* addr, std::uint16_t port, unsigned scope = 0) {
    auto a = ip::make_address_v6(addr);
    a.scope_id(scope);
    return Endpoint(a, port);
}

TEST(ControlAddr, Table) {
    struct Row {
        std::string text;
        // An empty optional means the text must be refused.
        std::optional<Endpoint> expected;
    };
    const Row rows[] = {
        // IPv4, with and without port
        {"192.168.1.20", v4("192.168.1.20", 10001)},
        {"192.168.1.20:5000", v4("192.168.1.20", 5000)},
        {"0.0.0.0", v4("0.0.0.0", 10001)},
        {"255.255.255.255:1", v4("255.255.255.255", 1)},
        {"10.0.0.1:0", v4("10.0.0.1", 0)},
        {"10.0.0.1:65535", v4("10.0.0.1", 65535)},
        {"10.0.0.1:00080", v4("10.0.0.1", 80)},
        {"10.0.0.1:65536", std::nullopt},
        {"10.0.0.1:99999999999999999999", std::nullopt},
        {"10.0.0.1:", std::nullopt},
        {"10.0.0.1:+80", std::nullopt},
        {"10.0.0.1:-1", std::nullopt},
        {"10.0.0.1:8 0", std::nullopt},
        {"10.0.0.1:80:81", std::nullopt},
        // IPv4 parts: decimal only, no leading zeros (they read as octal elsewhere)
        {"192.168.01.20", std::nullopt},
        {"010.0.0.1", std::nullopt},
        {"256.1.1.1", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"1.2.3.", std::nullopt},
        {"1..2.3", std::nullopt},
        {"0x7f.0.0.1", std::nullopt},
        {"2130706433", std::nullopt},
        // IPv6, bare and bracketed
        {"fe80::1", v6("fe80::1", 10001)},
        {"[fe80::1]:7", v6("fe80::1", 7)},
        {"FE80::ABCD", v6("fe80::abcd", 10001)},
        {"::", v6("::", 10001)},
        {"::1", v6("::1", 10001)},
        {"[::1]:0", v6("::1", 0)},
        {"[::1]:65535", v6("::1", 65535)},
        {"[::1]:65536", std::nullopt},
        {"1:2:3:4:5:6:7:8", v6("1:2:3:4:5:6:7:8", 10001)},
        {"1:2:3:4:5:6:7::", v6("1:2:3:4:5:6:7:0", 10001)},
        {"::2:3:4:5:6:7:8", v6("0:2:3:4:5:6:7:8", 10001)},
        {"0001:0db8::0001", v6("1:db8::1", 10001)},
        {"::ffff:192.168.1.20", v6("::ffff:192.168.1.20", 10001)},
        {"::1.2.3.4", v6("::1.2.3.4", 10001)},
        {"1:2:3:4:5:6:1.2.3.4", v6("1:2:3:4:5:6:102:304", 10001)},
        {"fe80::1:7", v6("fe80::1:7", 10001)},
        {"[fe80::1%2]:7", v6("fe80::1", 7, 2)},
        {"[fe80::1%0]:7", v6("fe80::1", 7)},
        {"[fe80::1%4294967295]:7", v6("fe80::1", 7, 4294967295u)},
        {"[fe80::1%4294967296]:7", std::nullopt},
        {"[fe80::1%eth0]:7", std::nullopt},
        {"[fe80::1%]:7", std::nullopt},
        {"fe80::1%2", std::nullopt},
        {"[fe80::1]", std::nullopt},
        {"[fe80::1]:", std::nullopt},
        {"[fe80::1]7", std::nullopt},
        {"[fe80::1:7", std::nullopt},
        {"fe80::1]:7", std::nullopt},
        {"[192.168.1.20]:7", std::nullopt},
        {"1:2:3:4:5:6:7:8:9", std::nullopt},
        {"1:2:3:4:5:6:7:8::", std::nullopt},
        {"1::2::3", std::nullopt},
        {":::", std::nullopt},
        {"1:", std::nullopt},
        {":1", std::nullopt},
        {"12345::", std::nullopt},
        {"g::1", std::nullopt},
        {"1.2.3.4::", std::nullopt},
        {"1.2.3.4::1", std::nullopt},
        {"1:2:3:4:5:6:7:1.2.3.4", std::nullopt},
        {"::ffff:1.2.3.04", std::nullopt},
        // Nothing but addresses: no names, no trimming
        {"unit-3.local", std::nullopt},
        {"localhost", std::nullopt},
        {"localhost:10001", std::nullopt},
        {" 192.168.1.20", std::nullopt},
        {"192.168.1.20 ", std::nullopt},
        {"192.168.1.20\n", std::nullopt},
        {" fe80::1", std::nullopt},
        {"", std::nullopt},
        {":", std::nullopt},
        {":10001", std::nullopt},
        {"[]:1", std::nullopt},
        {std::string("1.2.3.4\0", 8), std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE("text: \"" + row.text + "\"");
        const auto got = control_addr(row.text);
        // A mismatch ends the whole test here, which also keeps the dereferences below from
        // touching an empty optional.
        ASSERT_EQ(got.has_value(), row.expected.has_value());
        if (got) {
            EXPECT_EQ(*got, *row.expected);
            // to_v6() throws for an IPv4 address, so the scope is read from IPv6 ones alone and 0
            // stands in for IPv4 on both sides.
            EXPECT_EQ(
                got->address().is_v6() ? got->address().to_v6().scope_id() : 0,
                row.expected->address().is_v6() ? row.expected->address().to_v6().scope_id() : 0);
        }
    }
}

TEST(EndpointText, Table) {
    struct Row {
        Endpoint ep;
        std::string text;
    };
    // The IPv6 rows fix which zeros "::" replaces. The longest run wins, so 2001:0:0:1:0:0:0:1
    // becomes 2001:0:0:1::1. Of two equal runs the first is shortened, and a single zero group
    // stays written out as 0.
    const Row rows[] = {
        {v4("192.168.1.20", 10001), "192.168.1.20:10001"},
        {v4("0.0.0.0", 0), "0.0.0.0:0"},
        {v4("255.255.255.255", 65535), "255.255.255.255:65535"},
        {v6("fe80::1", 7), "[fe80::1]:7"},
        {v6("::", 1), "[::]:1"},
        {v6("::1", 10001), "[::1]:10001"},
        {v6("1::", 1), "[1::]:1"},
        {v6("1:2:3:4:5:6:7:8", 2), "[1:2:3:4:5:6:7:8]:2"},
        {v6("2001:db8:0:0:1:0:0:1", 5), "[2001:db8::1:0:0:1]:5"},
        {v6("2001:db8:0:1:1:1:1:1", 5), "[2001:db8:0:1:1:1:1:1]:5"},
        {v6("2001:0:0:1:0:0:0:1", 5), "[2001:0:0:1::1]:5"},
        {v6("FE80::ABCD", 9), "[fe80::abcd]:9"},
        {v6("::ffff:192.168.1.20", 10001), "[::ffff:192.168.1.20]:10001"},
        {v6("fe80::1", 7, 3), "[fe80::1%3]:7"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(kavrel::client::to_string(row.ep), row.text);
        // Unit ids are this text, and a unit id must read back as the same unit.
        const auto back = control_addr(row.text);
        // Stops before the dereference below if the text was refused.
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, row.ep);
    }
}

}  // namespace
