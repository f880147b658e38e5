// The module operations the Wi-Fi procedures are made of: replacing, adding and forgetting saved
// networks, and changing the access point.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "client/text.hpp"
#include "client/xpico/client.hpp"

namespace kavrel::client::xpico {

namespace asio = boost::asio;

namespace {

bool listed(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

asio::awaitable<Result<void>> XpicoClient::set_networks(std::vector<WlanNetwork> networks) const {
    std::optional<std::vector<WlanNetwork>> list(std::move(networks));
    AccessPointSettings keep;
    co_return co_await configure(std::move(list), std::move(keep));
}

asio::awaitable<Result<void>> XpicoClient::add_network(WlanNetwork network) const {
    if (auto valid = network.validate(); !valid) {
        co_return fail(std::move(valid.error()));
    }
    auto saved = co_await wlan_profiles();
    if (!saved) {
        co_return fail(std::move(saved.error()));
    }
    // Saving under a name the module has overwrites that profile, so a full module takes it.
    if (!listed(*saved, network.ssid) && saved->size() >= MAX_NETWORKS) {
        co_return fail(
            Error::other(fmt::format("the module already has {} saved networks ({}); forget one "
                                     "first",
                                     saved->size(), listed_names(*saved, Listed::Plain))));
    }
    // No delete-all control: every other saved profile stays.
    auto record = profile_group(network);
    record += RECORD_END;
    co_return co_await import_config(std::move(record));
}

asio::awaitable<Result<void>> XpicoClient::forget_network(std::string name) const {
    auto saved = co_await wlan_profiles();
    if (!saved) {
        co_return fail(std::move(saved.error()));
    }
    if (!listed(*saved, name)) {
        co_return fail(Error::other(fmt::format("no saved network is called {}", quoted(name))));
    }
    auto record = forget_record(name);
    if (auto removed = co_await import_config(std::move(record)); !removed) {
        co_return fail(std::move(removed.error()));
    }
    // Some firmware accepts the delete control and ignores it.
    auto after = co_await wlan_profiles();
    if (!after) {
        co_return fail(std::move(after.error()));
    }
    if (listed(*after, name)) {
        co_return fail(Error::other(
            fmt::format("the module accepted the request but still lists {}; its firmware may "
                        "not support deleting one network (use `wifi apply` to rewrite the list)",
                        quoted(name))));
    }
    co_return Result<void>{};
}

asio::awaitable<Result<void>> XpicoClient::set_access_point(
    const AccessPointSettings& settings) const {
    std::optional<std::vector<WlanNetwork>> keep_networks;
    AccessPointSettings change = settings;
    co_return co_await configure(std::move(keep_networks), std::move(change));
}

bool connection_failed(const Error& error) {
    if (error.is<Error::Timeout>() || error.is<Error::Io>() || error.is<Error::Disconnected>()) {
        return true;
    }
    const auto* http = error.get<Error::Http>();
    if (http == nullptr) {
        return false;
    }
    // The steps of a request, once connected, that fail without a status from the module; a
    // refused status reads "POST /path: 401 Unauthorized" instead. A failed connect is not
    // among them: the request never left, so the module cannot have acted on it.
    constexpr std::array<std::string_view, 2> CUT_OFF_STEPS{"sending the request to ",
                                                            "reading the reply from "};
    return std::any_of(CUT_OFF_STEPS.begin(), CUT_OFF_STEPS.end(),
                       [&](std::string_view step) { return http->text.starts_with(step); });
}

}  // namespace kavrel::client::xpico
