// Fetching update feeds and releases with libcurl: https with certificate checks anywhere, plain
// http only to a loopback address (a local mirror, a test).
//
//     TransportOptions options;
//     auto body = fetch_text("https://host/updates", 1 << 20, options);
//     auto done = fetch(location, [&](std::string_view chunk) -> std::expected<void, std::string> {
//         ... write the chunk; an error ends the transfer with that text ...
//     }, options);
//
// Redirects are followed here, not by libcurl, and each new location is checked like the first.
// Every call blocks its thread; several may run at once on different threads.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace kavrel::gui::update {

struct TransportOptions {
    std::chrono::milliseconds connect_timeout{15'000};
    // A transfer that receives nothing for this long ends (checked about once a second).
    std::chrono::milliseconds stall_timeout{30'000};
    // A transfer that has not ended this long after it began ends, however its bytes trickle
    // in; redirects count as part of it. A release here is a few megabytes.
    std::chrono::milliseconds deadline{60'000};
    // A transfer ends soon after a stop is asked for here.
    std::stop_token stop;
    int max_redirects = 5;
    // Certificate authorities to trust in place of the system's.
    std::optional<std::filesystem::path> ca_file;
};

// The location in the form libcurl will use, when it may be fetched: https to any host, or http
// to a literal loopback address (127.0.0.0/8, [::1]). Otherwise the text says why not.
std::expected<std::string, std::string> check_location(std::string_view location);

// `reference` (absolute, or relative to `base`) as an absolute location.
std::expected<std::string, std::string> resolve_location(std::string_view base,
                                                         std::string_view reference);

// Receives the body of a successful answer piece by piece; an error stops the transfer.
using BodySink = std::function<std::expected<void, std::string>(std::string_view chunk)>;

// GETs the location, following redirects, and hands the body of the final 2xx answer to `sink`.
std::expected<void, std::string> fetch(std::string_view location, const BodySink& sink,
                                       const TransportOptions& options);

// The whole body, when it has at most `limit` bytes.
std::expected<std::string, std::string> fetch_text(std::string_view location, std::size_t limit,
                                                   const TransportOptions& options);

}  // namespace kavrel::gui::update
