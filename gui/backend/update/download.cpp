/*
 * Fetches a release into a partial file, hashing the bytes as they are written, and gives it its
 * final name only after size, checksum and signature have passed. A JSON record written after that
 * rename makes the release the waiting one. Reading the record back checks it against the file on
 * disk, and dropping it uses the same reading to find which file to delete.
 */
#include "gui/backend/update/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/std.h>
#include <openssl/evp.h>

#include "gui/backend/update/files.hpp"

namespace kavrel::gui::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view PENDING_RECORD = "pending.json";
constexpr std::string_view RELEASE_PREFIX = "kavrel-";
constexpr std::size_t RECORD_LIMIT = 64 * 1024;

// Rounds down, so 100 appears only when every byte is in: 1500 of 4000 bytes gives 37.
std::int16_t percent_of(std::uint64_t received, std::uint64_t size) {
    return static_cast<std::int16_t>(received * 100 / size);
}

// Earlier downloads and whatever a crash left behind; only the release that waits stays.
void remove_other_releases(const fs::path& folder, const fs::path& keep) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const auto name = entry.path().filename().string();
        // The prefix also matches leftover .part files, while pending.json does not match and
        // stays.
        if (name.starts_with(RELEASE_PREFIX) && entry.path() != keep) {
            fs::remove(entry.path(), ec);
        }
    }
}

}  // namespace

bool verify_signature(const PublicKey& key, std::string_view message, const Signature& signature) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
        &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    // Ed25519 hashes the message itself, so the digest argument must be null and the message goes
    // in one call.
    if (!pkey || !context ||
        EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
        return false;
    }
    // Only 1 means a match; 0 and negative results both count as refusal.
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

std::expected<void, std::string> check_release(const Release& release, std::uint64_t size,
                                               const Sha256& sha256,
                                               const std::optional<PublicKey>& key) {
    // The signature covers the release statement, not the file's bytes, so size and checksum must
    // first tie the file to this release.
    if (size != release.size) {
        return std::unexpected(
            fmt::format("the download has {} bytes where the feed gives {}", size, release.size));
    }
    if (sha256 != release.sha256) {
        return std::unexpected("the download does not match its SHA-256 checksum");
    }
    if (!key) {
        return std::unexpected("this build has no key to check releases with");
    }
    if (!verify_signature(*key, release_statement(release), release.signature)) {
        return std::unexpected("the release's signature does not match this build's key");
    }
    return {};
}

fs::path release_file(const fs::path& folder, std::string_view version) {
    return folder / fmt::format("{}{}", RELEASE_PREFIX, version);
}

std::expected<void, std::string> download_release(
    const fs::path& folder, const Release& release, std::string_view location,
    const std::optional<PublicKey>& key, const TransportOptions& transport,
    const std::function<void(std::int16_t percent)>& progress) {
    // Nothing could ever pass the checks; downloading would only waste the user's bandwidth.
    if (!key) {
        return std::unexpected("this build has no key to check releases with");
    }
    // The version becomes part of the file name below, so it has to parse before any path is built
    // from it.
    if (!parse_version(release.version)) {
        return std::unexpected("the release has no valid version");
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        return std::unexpected(
            fmt::format("cannot create the update folder {}: {}", folder, ec.message()));
    }
    const auto final_path = release_file(folder, release.version);
    auto part = final_path;
    part += ".part";
    ::unlink(part.c_str());
    // A partial file from an interrupted run was just unlinked, so O_EXCL fails only if something
    // new took the name in between.
    Fd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
        return std::unexpected(system_error("create", part));
    }
    // Every failure until the rename has succeeded goes through here, so no partial file stays
    // behind.
    auto fail = [&](std::string why) -> std::expected<void, std::string> {
        fd.close();
        ::unlink(part.c_str());
        return std::unexpected(std::move(why));
    };

    Sha256Stream hash;
    std::uint64_t received = 0;
    auto fetched = fetch(
        location,
        [&](std::string_view chunk) -> std::expected<void, std::string> {
            // Comparing with the remainder cannot wrap, because received never passes
            // release.size. With 1000 expected and 900 received, a chunk of 100 is taken and one
            // of 101 ends the download before it is written.
            if (chunk.size() > release.size - received) {
                return std::unexpected(fmt::format(
                    "the download is larger than the {} bytes the feed gives", release.size));
            }
            if (auto written = write_all(fd.get(), chunk, part); !written) {
                return written;
            }
            hash.add(chunk);
            received += chunk.size();
            progress(percent_of(received, release.size));
            return {};
        },
        transport);
    if (!fetched) {
        return fail(fetched.error());
    }
    // The hash was fed the same chunks as the file, so nothing is read back from disk.
    if (auto checked = check_release(release, received, hash.finish(), key); !checked) {
        return fail(checked.error());
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (::fsync(fd.get()) != 0) {
        return fail(system_error("flush", part));
    }
    if (!fd.close()) {
        return fail(system_error("close", part));
    }
    if (::rename(part.c_str(), final_path.c_str()) != 0) {
        return fail(system_error("rename", part));
    }
    // The record keeps the local file name in place of the download address.
    auto record = release;
    record.url = final_path.filename().string();
    if (auto written =
            write_file_atomically(folder / PENDING_RECORD, release_json(record).dump(2), 0644);
        !written) {
        ::unlink(final_path.c_str());
        return written;
    }
    // Runs only once the new record is in place; earlier, a failed write would leave the old
    // record naming a deleted file.
    remove_other_releases(folder, final_path);
    return {};
}

std::optional<Release> read_pending(const fs::path& folder) {
    const auto text = read_file(folder / PENDING_RECORD, RECORD_LIMIT);
    if (!text) {
        return std::nullopt;
    }
    // With exceptions off, broken JSON yields a discarded value instead of throwing.
    const auto json = nlohmann::json::parse(*text, nullptr, false);
    auto release = parse_release(json);
    if (!release) {
        return std::nullopt;
    }
    std::error_code ec;
    const auto file = release_file(folder, release->version);
    // symlink_status does not follow links, so a symlink under the release's name is refused even
    // if its target has the right size. The checksum and signature are not checked again here.
    if (!fs::is_regular_file(fs::symlink_status(file, ec)) ||
        fs::file_size(file, ec) != release->size || ec) {
        return std::nullopt;
    }
    return std::move(*release);
}

void drop_pending(const fs::path& folder) {
    // Read before the record is removed, since only the record tells which version's file to
    // delete.
    const auto waiting = read_pending(folder);
    std::error_code ec;
    fs::remove(folder / PENDING_RECORD, ec);
    if (waiting) {
        fs::remove(release_file(folder, waiting->version), ec);
    }
}

}  // namespace kavrel::gui::update
