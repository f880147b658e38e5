// What the update tests share: a signing key made at run time, releases signed with it, a feed
// and its releases served on 127.0.0.1, a temporary folder, and a managed install whose
// executable is a stand-in script that records each time it runs.
//
//     TestKey key;
//     UpdateServer server;
//     server.publish(key.release("0.2.0", "new release bytes"), "new release bytes");
//     TempFolder temp;
//     auto install = make_install(temp.path() / "app", "old");
//     ... UpdateOptions with feed server.feed(), executable install.executable, key.public_key()
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/backend/update/feed.hpp"
#include "gui/backend/update/install.hpp"
#include "gui/backend/update/transport.hpp"
#include "tests/support/http_test_server.hpp"

namespace kavrel::test {

using namespace std::chrono_literals;

// Bounds for what happens within milliseconds; they only keep a fault from hanging the suite.
inline constexpr auto BOUND = std::chrono::milliseconds(20s);

// Transfers from 127.0.0.1: a stalled one ends after a second.
inline gui::update::TransportOptions quick() {
    gui::update::TransportOptions options;
    options.connect_timeout = 5s;
    options.stall_timeout = 1s;
    return options;
}

// An Ed25519 key pair made for one test; the private half never leaves the process.
class TestKey {
  public:
    TestKey();
    TestKey(const TestKey&) = delete;
    TestKey& operator=(const TestKey&) = delete;
    ~TestKey();

    gui::update::PublicKey public_key() const;
    std::string public_hex() const;
    gui::update::Signature sign(std::string_view message) const;
    // A release of these bytes, signed with this key; its file is "kavrel-<version>".
    gui::update::Release release(std::string version, std::string_view bytes) const;

  private:
    void* key_;  // EVP_PKEY
};

// The bytes' SHA-256.
gui::update::Sha256 sha256_of(std::string_view bytes);

// A feed listing these releases.
std::string feed_json(const std::vector<gui::update::Release>& releases);

// A folder of its own under the test's temporary folder, removed with the object.
class TempFolder {
  public:
    TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder();

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

std::string read_text(const std::filesystem::path& path);
void write_text(const std::filesystem::path& path, std::string_view text);

// A shell script that appends "<label> <its arguments>" as one line to `record`.
std::string stand_in(std::string_view label, const std::filesystem::path& record);

// A managed install in `folder` whose executable is stand_in(label, folder/"ran.log"). The
// record of runs is ran_log(install).
gui::update::Install make_install(const std::filesystem::path& folder, std::string_view label);
std::filesystem::path ran_log(const gui::update::Install& install);
// Every line of the record of runs, in order; empty when nothing ran.
std::vector<std::string> runs(const gui::update::Install& install);

// Puts `bytes` in the install's update folder as the downloaded release that waits.
void put_pending(const gui::update::Install& install, const gui::update::Release& release,
                 std::string_view bytes);

// Serves "/updates" and release files on 127.0.0.1. Every path answers from what the test put
// there; the rest is 404. Requests are counted per path.
class UpdateServer {
  public:
    using Handler = std::function<Answer(const HttpRequest&)>;

    UpdateServer();

    std::uint16_t port() const { return server_.port(); }
    std::string url(std::string_view path) const;
    std::string feed() const { return url("/updates"); }

    // The feed lists these releases and serves each release's bytes at its url.
    void publish(const std::vector<std::pair<gui::update::Release, std::string>>& releases);
    // Any answer at one path.
    void serve(const std::string& path, Handler handler);
    void serve(const std::string& path, Answer answer);

    std::size_t requests(const std::string& path) const;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, Handler> paths_;
    std::map<std::string, std::size_t> counts_;
    HttpTestServer server_;
};

}  // namespace kavrel::test
