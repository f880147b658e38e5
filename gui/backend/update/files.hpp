// File work of the update layer that must survive a crash or power loss at any moment: every
// file that replaces another is written beside it, flushed, and renamed over it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "gui/backend/update/feed.hpp"

namespace kavrel::gui::update {

// SHA-256 over bytes that arrive piece by piece.
class Sha256Stream {
  public:
    Sha256Stream();
    void add(std::string_view bytes);
    Sha256 finish();

  private:
    struct Context;
    struct Free {
        void operator()(Context* context) const;
    };
    std::unique_ptr<Context, Free> context_;
};

// An open file descriptor, closed with the object.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release();
    // Closes now; false (errno set) when the close reported an error.
    bool close();

  private:
    int fd_;
};

// The text of the last system error, for "cannot <what> <path>: <why>".
std::string system_error(std::string_view what, const std::filesystem::path& path);

// Writes every byte, resuming after interruptions.
std::expected<void, std::string> write_all(int fd, std::string_view bytes,
                                           const std::filesystem::path& path);

// Replaces `path` with a file that holds `content`, never leaving a half-written one.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::string_view content, mode_t mode);

// The whole file, when it has at most `limit` bytes.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path,
                                                  std::size_t limit);

struct CopiedFile {
    std::uint64_t size = 0;
    Sha256 sha256{};
};

// Copies `from` into a new file `to` with mode `mode`, flushed to disk, and tells the size and
// checksum of the bytes written, read once, so no one can swap the file between check and copy.
std::expected<CopiedFile, std::string> copy_file_hashed(const std::filesystem::path& from,
                                                        const std::filesystem::path& to,
                                                        mode_t mode);

// Flushes a folder's entries (renames in it) to disk; failures do not matter to the callers.
void sync_folder(const std::filesystem::path& folder);

}  // namespace kavrel::gui::update
