// Linking receivers and repeaters to a transmitter, for the page's linking flow.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/session/link.hpp"
#include "gui/backend/manager.hpp"

namespace kavrel::gui {

namespace asio = boost::asio;

// The transmitter is looked up first, then the receivers in the order given; the first id that is
// unknown or offline ends the call with its message.
asio::awaitable<std::expected<std::vector<LinkOutcome>, std::string>> Manager::link(
    std::string tx, std::vector<std::string> receivers) {
    // Every unit is looked up before anything is sent to any of them.
    auto transmitter = session(tx);
    if (!transmitter) {
        co_return std::unexpected(std::move(transmitter.error()));
    }
    // These shared handles live in the coroutine's frame until it ends, so the raw pointers in
    // `lent` stay valid across the co_await even if a unit is removed or its session replaced
    // meanwhile.
    std::vector<std::shared_ptr<const client::Session>> held;
    held.reserve(receivers.size());
    for (const auto& id : receivers) {
        auto receiver = session(id);
        if (!receiver) {
            co_return std::unexpected(std::move(receiver.error()));
        }
        held.push_back(std::move(*receiver));
    }
    std::vector<const client::Session*> lent;
    lent.reserve(held.size());
    for (const auto& receiver : held) {
        lent.push_back(receiver.get());
    }

    auto linking = client::link::link(**transmitter, std::move(lent), options_->link_timeout);
    auto linked = co_await std::move(linking);
    if (!linked) {
        co_return std::unexpected(linked.error().message());
    }
    std::vector<LinkOutcome> outcomes;
    outcomes.reserve(linked->size());
    for (const auto& result : *linked) {
        // client::to_string also makes the ids in Manager::admit, so both write an address the
        // same way.
        outcomes.push_back(LinkOutcome{client::to_string(result.addr), result.linked});
    }
    co_return outcomes;
}

}  // namespace kavrel::gui
