#include "update_support.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "gui/backend/update/download.hpp"
#include "gui/backend/update/files.hpp"

namespace kavrel::test {

namespace fs = std::filesystem;
using gui::update::Release;

TestKey::TestKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
    if (key_ == nullptr) {
        throw std::runtime_error("cannot make an Ed25519 key");
    }
}

TestKey::~TestKey() {
    EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

gui::update::PublicKey TestKey::public_key() const {
    gui::update::PublicKey out{};
    std::size_t size = out.size();
    EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(key_), out.data(), &size);
    return out;
}

std::string TestKey::public_hex() const {
    return fmt::format("{:02x}", fmt::join(public_key(), ""));
}

gui::update::Signature TestKey::sign(std::string_view message) const {
    gui::update::Signature out{};
    std::size_t size = out.size();
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    if (EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr,
                           static_cast<EVP_PKEY*>(key_)) != 1 ||
        EVP_DigestSign(context.get(), out.data(), &size,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
        throw std::runtime_error("cannot sign");
    }
    return out;
}

Release TestKey::release(std::string version, std::string_view bytes) const {
    Release release;
    release.url = "kavrel-" + version;
    release.version = std::move(version);
    release.size = bytes.size();
    release.sha256 = sha256_of(bytes);
    release.signature = sign(gui::update::release_statement(release));
    return release;
}

gui::update::Sha256 sha256_of(std::string_view bytes) {
    gui::update::Sha256Stream hash;
    hash.add(bytes);
    return hash.finish();
}

std::string feed_json(const std::vector<Release>& releases) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& release : releases) {
        list.push_back(gui::update::release_json(release));
    }
    return nlohmann::ordered_json{{"releases", list}}.dump();
}

TempFolder::TempFolder() {
    std::string pattern = (fs::path(::testing::TempDir()) / "kavrel-update-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a temporary folder");
    }
    path_ = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_text(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string stand_in(std::string_view label, const fs::path& record) {
    return fmt::format("#!/bin/sh\necho \"{} $*\" >> '{}'\n", label, record.string());
}

gui::update::Install make_install(const fs::path& folder, std::string_view label) {
    const auto executable = folder / "kavrel";
    write_text(executable, stand_in(label, folder / "ran.log"));
    fs::permissions(executable, fs::perms(0755));
    write_text(folder / gui::update::MANAGED_MARKER, "managed\n");
    auto install = gui::update::find_install(executable);
    if (!install) {
        throw std::runtime_error(install.error());
    }
    return *install;
}

fs::path ran_log(const gui::update::Install& install) {
    return install.folder() / "ran.log";
}

std::vector<std::string> runs(const gui::update::Install& install) {
    std::vector<std::string> lines;
    std::istringstream in(read_text(ran_log(install)));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

void put_pending(const gui::update::Install& install, const Release& release,
                 std::string_view bytes) {
    write_text(gui::update::release_file(install.updates(), release.version), bytes);
    auto record = release;
    record.url = gui::update::release_file(install.updates(), release.version).filename().string();
    write_text(install.updates() / "pending.json", gui::update::release_json(record).dump());
}

UpdateServer::UpdateServer()
    : server_([this](const HttpRequest& request) {
          Handler handler;
          {
              std::lock_guard lock(mutex_);
              ++counts_[request.target];
              if (const auto it = paths_.find(request.target); it != paths_.end()) {
                  handler = it->second;
              }
          }
          return handler ? handler(request) : Answer::reply(404, "");
      }) {}

std::string UpdateServer::url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", server_.port(), path);
}

void UpdateServer::publish(const std::vector<std::pair<Release, std::string>>& releases) {
    std::vector<Release> listed;
    for (const auto& [release, bytes] : releases) {
        listed.push_back(release);
        serve("/" + release.url, Answer::reply(200, bytes));
    }
    serve("/updates", Answer::reply(200, feed_json(listed)));
}

void UpdateServer::serve(const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    paths_[path] = std::move(handler);
}

void UpdateServer::serve(const std::string& path, Answer answer) {
    serve(path, [answer](const HttpRequest&) { return answer; });
}

std::size_t UpdateServer::requests(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto it = counts_.find(path);
    return it == counts_.end() ? 0 : it->second;
}

}  // namespace kavrel::test
