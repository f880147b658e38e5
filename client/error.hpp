// Every failure of the client library: sessions, linking, discovery and the Wi-Fi module client.
// The display texts are fixed English sentences that callers show unchanged.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "proto/command.hpp"
#include "proto/error.hpp"
#include "proto/version.hpp"

namespace kavrel::client {

struct Error {
    struct Io {
        std::error_code code;
    };
    struct Timeout {
        std::string what;  // what was awaited: "connecting to 192.168.1.20:10001"
    };
    struct Proto {
        proto::ProtoError error;
    };
    struct UnsupportedFirmware {
        proto::Version hmi;
    };
    struct Unsupported {
        proto::Command cmd;
        proto::Dialect needs;
        proto::Dialect has;
    };
    struct Disconnected {
        std::string reason;
    };
    struct Http {
        std::string text;
    };
    struct Other {
        std::string text;
    };

    using Variant = std::variant<Io, Timeout, Proto, UnsupportedFirmware, Unsupported, Disconnected,
                                 Http, Other>;
    Variant value;

    template <typename T>
    requires std::is_constructible_v<Variant, T> &&
        (!std::is_same_v<std::decay_t<T>, Error>)Error(T alternative)
        : value(std::move(alternative)) {}
    Error(std::error_code ec) : value(Io{ec}) {}  // I/O failures pass through unchanged

    static Error io(std::error_code ec) { return Error(Io{ec}); }
    static Error timeout(std::string what) { return Error(Timeout{std::move(what)}); }
    static Error disconnected(std::string reason) { return Error(Disconnected{std::move(reason)}); }
    static Error other(std::string text) { return Error(Other{std::move(text)}); }
    // A failure of the HTTP client: its time-outs become Timeout, everything else Http.
    static Error from_http(std::string text, bool is_timeout);

    template <typename T>
    const T* get() const {
        return std::get_if<T>(&value);
    }
    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }

    // The display text: "timed out connecting to 192.168.1.20:10001".
    std::string message() const;
    // The display text of the underlying cause: the I/O error for Io, the ProtoError for Proto.
    std::optional<std::string> source() const;
};

template <typename T>
using Result = std::expected<T, Error>;

// Time limits and waits, throughout the library.
using Duration = std::chrono::steady_clock::duration;

inline std::unexpected<Error> fail(Error e) {
    return std::unexpected<Error>(std::move(e));
}

std::string debug(const Error& e);
inline std::string to_string(const Error& e) {
    return e.message();
}

}  // namespace kavrel::client

KAVREL_FORMAT_AS_DISPLAY(kavrel::client::Error);
