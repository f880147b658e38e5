/*
 * Wraps POSIX file calls so that failures come back as text with the path and the reason, and
 * descriptors close on every way out. Replacing a file and copying one both send their bytes
 * through write_all() and flush them before reporting success. The checksum of a copy is fed from
 * the same buffer that is written. Error texts are taken from errno, so each is built right after
 * the call that failed, before any cleanup.
 */
#include "gui/backend/update/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/std.h>
#include <openssl/evp.h>

namespace kavrel::gui::update {

namespace fs = std::filesystem;

// Defined here so that the header needs no OpenSSL types.
struct Sha256Stream::Context {
    EVP_MD_CTX* md;
};

// Also runs when the constructor throws, as context_ is complete by then. md may be null in that
// case, which EVP_MD_CTX_free() accepts.
void Sha256Stream::Free::operator()(Context* context) const {
    EVP_MD_CTX_free(context->md);
    delete context;
}

Sha256Stream::Sha256Stream() : context_(new Context{EVP_MD_CTX_new()}) {
    if (context_->md == nullptr || EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) != 1) {
        throw std::bad_alloc();
    }
}

void Sha256Stream::add(std::string_view bytes) {
    EVP_DigestUpdate(context_->md, bytes.data(), bytes.size());
}

// Ends the digest, and nothing starts it again: one stream gives one checksum, and add() must not
// follow.
Sha256 Sha256Stream::finish() {
    Sha256 out{};
    unsigned size = 0;
    EVP_DigestFinal_ex(context_->md, out.data(), &size);
    return out;
}

// The old descriptor is closed before the new one is taken over, and other is left with -1, so no
// descriptor has two owners. Without the self test, an object assigned to itself would close its
// own file.
Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = other.release();
    }
    return *this;
}

Fd::~Fd() {
    close();
}

int Fd::release() {
    return std::exchange(fd_, -1);
}

bool Fd::close() {
    if (fd_ < 0) {
        return true;
    }
    // The number is forgotten before the result is known. Linux frees a descriptor even when close
    // reports an error, and a second close could hit a file opened since under the same number.
    return ::close(std::exchange(fd_, -1)) == 0;
}

std::string system_error(std::string_view what, const fs::path& path) {
    return fmt::format("cannot {} {}: {}", what, path,
                       std::error_code(errno, std::system_category()).message());
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes, const fs::path& path) {
    while (!bytes.empty()) {
        const auto written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(system_error("write", path));
        }
        // A write may take only part of the bytes: if 4 of 10 are taken, the next round starts at
        // the fifth.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

std::expected<void, std::string> write_file_atomically(const fs::path& path,
                                                       std::string_view content, mode_t mode) {
    auto temporary = path;
    // The suffix follows the full name, "a.json.new" for "a.json", which keeps both in one folder,
    // where a rename is atomic.
    temporary += ".new";
    ::unlink(temporary.c_str());
    // A leftover of an interrupted run is gone by now, so O_EXCL fails only if something creates
    // the name in between.
    Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd) {
        return std::unexpected(system_error("create", temporary));
    }
    auto written = write_all(fd.get(), content, temporary);
    // The data must be on disk before the rename, or a power loss could leave the final name on an
    // empty or partial file. Each step runs only if the ones before it succeeded, so written keeps
    // the first failure.
    if (written && ::fsync(fd.get()) != 0) {
        written = std::unexpected(system_error("flush", temporary));
    }
    if (written && !fd.close()) {
        written = std::unexpected(system_error("close", temporary));
    }
    if (written && ::rename(temporary.c_str(), path.c_str()) != 0) {
        written = std::unexpected(system_error("rename", temporary));
    }
    if (!written) {
        ::unlink(temporary.c_str());
        return written;
    }
    // The rename itself is a change to the folder and needs its own flush.
    sync_folder(path.parent_path());
    return {};
}

std::expected<std::string, std::string> read_file(const fs::path& path, std::size_t limit) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        return std::unexpected(system_error("open", path));
    }
    std::string content;
    std::array<char, 16384> chunk{};
    while (true) {
        const auto got = ::read(fd.get(), chunk.data(), chunk.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(system_error("read", path));
        }
        if (got == 0) {
            return content;
        }
        // Tested before appending, so content never outgrows the limit; a file of exactly limit
        // bytes passes.
        if (content.size() + static_cast<std::size_t>(got) > limit) {
            return std::unexpected(fmt::format("{} is larger than {} bytes", path, limit));
        }
        content.append(chunk.data(), static_cast<std::size_t>(got));
    }
}

std::expected<CopiedFile, std::string> copy_file_hashed(const fs::path& from, const fs::path& to,
                                                        mode_t mode) {
    Fd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!source) {
        return std::unexpected(system_error("open", from));
    }
    // A file already at the target is an error and stays untouched, so fail() below only removes
    // what this call created.
    Fd target(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!target) {
        return std::unexpected(system_error("create", to));
    }
    auto fail = [&](std::string why) -> std::expected<CopiedFile, std::string> {
        target.close();
        ::unlink(to.c_str());
        return std::unexpected(std::move(why));
    };
    // The mode asked for, whatever the process's file-creation mask says.
    if (::fchmod(target.get(), mode) != 0) {
        return fail(system_error("set the mode of", to));
    }
    CopiedFile copied;
    Sha256Stream hash;
    std::array<char, 65536> chunk{};
    while (true) {
        const auto got = ::read(source.get(), chunk.data(), chunk.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(system_error("read", from));
        }
        if (got == 0) {
            break;
        }
        const std::string_view bytes(chunk.data(), static_cast<std::size_t>(got));
        if (auto written = write_all(target.get(), bytes, to); !written) {
            return fail(written.error());
        }
        hash.add(bytes);
        copied.size += bytes.size();
    }
    if (::fsync(target.get()) != 0) {
        return fail(system_error("flush", to));
    }
    // Closing can still report a failed write, so success is not claimed before it. fail() may
    // close again, which then does nothing.
    if (!target.close()) {
        return fail(system_error("close", to));
    }
    copied.sha256 = hash.finish();
    return copied;
}

void sync_folder(const fs::path& folder) {
    // A bare file name has an empty parent path, which stands for the current folder.
    Fd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) {
        ::fsync(fd.get());
    }
}

}  // namespace kavrel::gui::update
