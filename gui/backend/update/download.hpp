// Releases in an install's update folder: the download, the checks that make it a release, and
// the record of the one that waits to be applied.
//
//     updates/kavrel-0.2.0.part    while it downloads; deleted on any failure
//     updates/kavrel-0.2.0         checked: exact size, SHA-256 and signature
//     updates/pending.json         the release record of kavrel-0.2.0, written last
//
//     auto done = download_release(folder, release, location, key, transport,
//                                  [](std::int16_t percent) { ... });
//     if (auto waiting = read_pending(folder)) { ... apply *waiting ... }
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "gui/backend/update/feed.hpp"
#include "gui/backend/update/transport.hpp"

namespace kavrel::gui::update {

// Whether a file of `size` bytes with this checksum is the release, signed with `key`. The text
// says what does not match; without a key nothing is accepted.
std::expected<void, std::string> check_release(const Release& release, std::uint64_t size,
                                               const Sha256& sha256,
                                               const std::optional<PublicKey>& key);

// Whether `signature` is the Ed25519 signature of `message` by `key`.
bool verify_signature(const PublicKey& key, std::string_view message, const Signature& signature);

// Where a release's checked file lies in the update folder.
std::filesystem::path release_file(const std::filesystem::path& folder, std::string_view version);

// Downloads the release from `location` into the folder with whole-percent progress, checks it
// and records it as the release that waits, replacing any earlier one.
std::expected<void, std::string> download_release(
    const std::filesystem::path& folder, const Release& release, std::string_view location,
    const std::optional<PublicKey>& key, const TransportOptions& transport,
    const std::function<void(std::int16_t percent)>& progress);

// The recorded release that waits, when its file is there with the recorded size.
std::optional<Release> read_pending(const std::filesystem::path& folder);

// Forgets the waiting release and deletes its file.
void drop_pending(const std::filesystem::path& folder);

}  // namespace kavrel::gui::update
