/*
 * Builds client errors from HTTP failures and turns any Error into text. message gives the
 * sentence for users, source the bare cause where there is one, and debug a structured form that
 * names the alternative and quotes its strings. message and debug each visit the variant with one
 * lambda per alternative, so a new alternative has to be added to both before the code compiles.
 */
#include "client/error.hpp"
#include "client/text.hpp"
#include "proto/overloaded.hpp"

#include <fmt/format.h>

namespace kavrel::client {

namespace {

std::string debug_io(const std::error_code& ec) {
    // Codes of these two categories are operating system or errno values. For others the category
    // name is written too, since a number means something only within its category.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
        return fmt::format("Os {{ code: {}, message: {} }}", ec.value(), quoted(ec.message()));
    }
    return fmt::format("Custom {{ category: {}, code: {}, message: {} }}",
                       quoted(ec.category().name()), ec.value(), quoted(ec.message()));
}

}  // namespace

Error Error::from_http(std::string text, bool is_timeout) {
    if (is_timeout) {
        // message puts "timed out " in front, so the text has to read on from there: "read"
        // becomes "timed out waiting for HTTP response (read)".
        return timeout(fmt::format("waiting for HTTP response ({})", text));
    }
    return Error(Http{std::move(text)});
}

// Other is shown without a prefix, so its text must make sense by itself.
std::string Error::message() const {
    return std::visit(
        Overloaded{
            [](const Io& e) { return fmt::format("I/O error: {}", e.code.message()); },
            [](const Timeout& e) { return fmt::format("timed out {}", e.what); },
            [](const Proto& e) {
                return fmt::format("protocol error: {}", proto::to_string(e.error));
            },
            [](const UnsupportedFirmware& e) {
                return fmt::format(
                    "HMI firmware {} is not one the original app supports (use --dialect to "
                    "force one)",
                    proto::to_string(e.hmi));
            },
            [](const Unsupported& e) {
                return fmt::format("{} needs HMI firmware {} or later; this unit runs protocol {}",
                                   proto::debug(e.cmd), proto::to_string(e.needs),
                                   proto::to_string(e.has));
            },
            [](const Disconnected& e) { return fmt::format("connection closed: {}", e.reason); },
            [](const Http& e) { return fmt::format("HTTP: {}", e.text); },
            [](const Other& e) { return e.text; },
        },
        value);
}

std::optional<std::string> Error::source() const {
    // message already ends with this same text for Io and Proto, so printing both shows the cause
    // twice.
    if (const auto* io = get<Io>()) {
        return io->code.message();
    }
    if (const auto* proto = get<Proto>()) {
        return proto::to_string(proto->error);
    }
    // The remaining alternatives, Timeout and Http among them, carry no separate cause.
    return std::nullopt;
}

std::string debug(const Error& e) {
    using E = Error;
    return std::visit(
        Overloaded{
            [](const E::Io& v) { return fmt::format("Io({})", debug_io(v.code)); },
            [](const E::Timeout& v) { return fmt::format("Timeout({})", quoted(v.what)); },
            [](const E::Proto& v) { return fmt::format("Proto({})", proto::debug(v.error)); },
            [](const E::UnsupportedFirmware& v) {
                return fmt::format("UnsupportedFirmware({})", proto::debug(v.hmi));
            },
            [](const E::Unsupported& v) {
                // Doubled braces are fmt's escape for literal ones.
                return fmt::format("Unsupported {{ cmd: {}, needs: {}, has: {} }}",
                                   proto::debug(v.cmd), proto::debug(v.needs), proto::debug(v.has));
            },
            [](const E::Disconnected& v) {
                return fmt::format("Disconnected({})", quoted(v.reason));
            },
            [](const E::Http& v) { return fmt::format("Http({})", quoted(v.text)); },
            [](const E::Other& v) { return fmt::format("Other({})", quoted(v.text)); },
        },
        e.value);
}

}  // namespace kavrel::client
