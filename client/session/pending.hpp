// One request on its way from a session's handle to its connection task: only the session's own
// files (and their tests) see it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "client/channel/oneshot.hpp"
#include "client/session/handle.hpp"
#include "proto/command.hpp"

namespace kavrel::client {

struct Pending {
    std::optional<OneShot<Reply>::Sender> reply;  // absent for the actor's own battery query
    std::vector<std::uint8_t> expect;             // message codes that complete it
    bool stops_polling = false;                   // ToggleDravel, Reboot
    bool unlinks = false;                         // Unlink
    std::array<std::uint8_t, 5> bytes{};

    // The request that asks `command`, with nobody waiting for its answer yet.
    static Pending of(const proto::Command& command);

    // Delivers the result; dropped silently when nobody waits for it.
    void complete(Reply result);
};

}  // namespace kavrel::client
