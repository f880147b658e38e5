// Finding units on the network, and renaming a unit in its Wi-Fi module's name file.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "client/text.hpp"
#include "gui/backend/manager.hpp"

namespace kavrel::gui {

namespace asio = boost::asio;

namespace {

constexpr double SHORTEST_SEARCH = 1.0;  // seconds
constexpr double LONGEST_SEARCH = 15.0;
constexpr auto RESEND_INTERVAL = std::chrono::seconds(1);
// Answers from more addresses than this are not even counted: a host that answers for every
// address it can make up would otherwise make the search keep them all.
constexpr std::size_t MOST_HEARD = 32 * MOST_FOUND;

}  // namespace

Json to_json(const FindOutcome& outcome) {
    Json out = Json::object();
    out["answered"] = outcome.answered;
    out["leftOut"] = outcome.left_out;
    out["why"] = outcome.left_out > 0
                     ? Json(fmt::format("a search adds units only while the board holds fewer "
                                        "than {}; remove units to make room",
                                        MOST_FOUND))
                     : Json(nullptr);
    return out;
}

asio::awaitable<std::expected<FindOutcome, std::string>> Manager::find(double seconds) {
    // Two searches at once would listen on the same port for the same answers, and each would
    // hear only part of them; the page runs one at a time.
    if (searching_.exchange(true)) {
        co_return std::unexpected(
            std::string("a search for units is already running; try again when it has ended"));
    }
    struct Searched {
        std::atomic<bool>& flag;
        ~Searched() { flag.store(false); }
    } searched{searching_};

    // Written so that a NaN, which compares false to everything, listens the shortest time.
    const double limited =
        seconds >= SHORTEST_SEARCH ? std::min(seconds, LONGEST_SEARCH) : SHORTEST_SEARCH;
    client::DiscoveryOptions search;
    search.timeout = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(limited));
    search.resend_interval = RESEND_INTERVAL;
    search.most = MOST_HEARD;
    auto searching = options_->discover(std::move(search));
    auto found = co_await std::move(searching);
    if (!found) {
        co_return std::unexpected(found.error().message());
    }
    // The name and the rest come from the unit's own supervision. The first in address order
    // are taken, so that searching again finds the same ones. The bound is the board's, not the
    // search's: a host that answers from new addresses every time would otherwise add as many
    // with every search.
    FindOutcome outcome{.answered = found->size()};
    for (const auto& device : *found) {
        if (!admit(client::Endpoint(device.ip, client::CONTROL_PORT), false, std::nullopt,
                   std::nullopt, MOST_FOUND)) {
            ++outcome.left_out;
        }
    }
    co_return outcome;
}

asio::awaitable<std::expected<void, std::string>> Manager::rename(std::string id,
                                                                  std::string name) {
    auto found = unit(id);
    if (!found) {
        co_return std::unexpected(std::move(found.error()));
    }
    const auto unit = std::move(*found);
    if (auto refusal = client::unit_name_refusal(name)) {
        co_return std::unexpected(std::move(*refusal));
    }
    // The unit need not be online: only its Wi-Fi module is asked.
    const auto client = unit->xpico();
    if (!client) {
        co_return std::unexpected(client.error());
    }
    auto reading = client->config();
    auto config = co_await std::move(reading);
    if (!config) {
        co_return std::unexpected(fmt::format("reading the name failed: {}", config.error()));
    }
    // The file's other setting is the module's own: it goes back as it was read.
    config->name = name;
    auto writing = client->set_config(std::move(*config));
    if (auto written = co_await std::move(writing); !written) {
        co_return std::unexpected(fmt::format("saving the name failed: {}", written.error()));
    }
    unit->set_meta(change::Named{std::move(name)});
    emit(unit);
    co_return std::expected<void, std::string>();
}

}  // namespace kavrel::gui
