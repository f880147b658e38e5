// What a build fixes about updates: its own version, the feed it reads when KAVREL_UPDATE_URL is
// not set, and the key its releases must be signed with. Build settings, defined in one file.
#pragma once

#include <string_view>

namespace kavrel::gui::update {

// The running version, "0.1.1".
extern const std::string_view APP_VERSION;

// "https://<host>/updates".
extern const std::string_view BUILTIN_FEED;

// The Ed25519 public key of released updates as 64 hex digits; empty when the build has none.
extern const std::string_view BUILTIN_UPDATE_KEY;

}  // namespace kavrel::gui::update
