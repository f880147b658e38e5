#include "gui/backend/private_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "gui/backend/update/files.hpp"

namespace kavrel::gui {

namespace fs = std::filesystem;

namespace {

using Kind = FolderProblem::Kind;

// What anyone but the owner may do in a folder.
constexpr mode_t OTHERS = S_IRWXG | S_IRWXO;

std::unexpected<FolderProblem> failed(Kind kind, int error) {
    return std::unexpected(FolderProblem{kind, std::strerror(error)});
}

// Makes a file in the folder and lets it go again; the error number when it cannot. Where the
// file system allows it the file never has a name, so a crash leaves nothing behind.
int write_check(int folder) {
    update::Fd file(openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (file) {
        return 0;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR) {
        return errno;
    }
    const std::string name = fmt::format(".kavrel-write-check-{}", getpid());
    unlinkat(folder, name.c_str(), 0);
    file = update::Fd(
        openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) {
        return errno;
    }
    unlinkat(folder, name.c_str(), 0);
    return 0;
}

}  // namespace

std::expected<void, FolderProblem> prepare_private_folder(const fs::path& folder) {
    struct stat entry {};
    if (lstat(folder.c_str(), &entry) != 0) {
        if (errno != ENOENT) {
            return failed(Kind::cannot_make, errno);
        }
        std::error_code ec;
        fs::create_directories(folder.parent_path(), ec);
        if (ec) {
            return std::unexpected(FolderProblem{Kind::cannot_make, ec.message()});
        }
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            return failed(Kind::cannot_make, errno);
        }
        if (lstat(folder.c_str(), &entry) != 0) {
            return failed(Kind::cannot_make, errno);
        }
    }
    const bool link = S_ISLNK(entry.st_mode);
    if (!link && !S_ISDIR(entry.st_mode)) {
        return std::unexpected(FolderProblem{Kind::not_a_folder, {}});
    }
    // Opened once and changed through the descriptor: what is checked is what is changed, even
    // when something else is put in the folder's place meanwhile.
    const update::Fd fd(
        open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (link ? 0 : O_NOFOLLOW)));
    if (!fd) {
        const int error = errno;
        if (error == ENOTDIR || error == ELOOP) {
            return std::unexpected(FolderProblem{Kind::not_a_folder, {}});
        }
        // A link that leads nowhere.
        return failed(error == ENOENT ? Kind::cannot_make : Kind::cannot_write, error);
    }
    if (const int error = write_check(fd.get()); error != 0) {
        return failed(Kind::cannot_write, error);
    }
    struct stat opened {};
    if (fstat(fd.get(), &opened) != 0) {
        return failed(Kind::cannot_close, errno);
    }
    // A folder of someone else's, shared on purpose through a link, stays as its owner made it.
    if ((opened.st_mode & OTHERS) != 0 && opened.st_uid == geteuid() &&
        fchmod(fd.get(), opened.st_mode & 07777 & ~OTHERS) != 0) {
        return failed(Kind::cannot_close, errno);
    }
    return {};
}

bool make_private_folder(const fs::path& folder) {
    std::error_code ec;
    if (fs::is_directory(folder, ec)) {
        return true;
    }
    fs::create_directories(folder.parent_path(), ec);
    return mkdir(folder.c_str(), 0700) == 0 || fs::is_directory(folder, ec);
}

}  // namespace kavrel::gui
