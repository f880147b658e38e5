// The unit view: everything the page learns about a unit, as one JSON object whose keys are all
// always there, in a fixed order, null where nothing is known.
//
//     {"id": "192.168.1.20:10001", "address": "192.168.1.20", "demo": false, "online": true,
//      "connecting": false, "error": null, "name": "Wedge 1", "kind": "RX", ...,
//      "delay": {"samples": 144000, "active": true, "ms": 3000.0}, ..., "channels": [...]}
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/session.hpp"
#include "gui/backend/json_read.hpp"
#include "proto/version.hpp"

namespace kavrel::gui {

// A unit's status as the user sees it.
struct Meta {
    std::optional<std::string> error;  // why the last attempt failed or the last session ended
    std::optional<std::string> name;
    bool online = false;
    bool connecting = true;
};

// What a session showed of its unit.
struct Snapshot {
    proto::Handshake handshake;
    proto::Dialect dialect = proto::Dialect::V1;
    client::DeviceState state;
};

namespace view {

// The view of one unit; without a snapshot everything the unit reports is unknown. Pure: the
// view shares nothing with its inputs.
Json build(std::string_view id, std::string_view address, bool demo, const Meta& meta,
           const std::optional<Snapshot>& snapshot);

}  // namespace view
}  // namespace kavrel::gui
