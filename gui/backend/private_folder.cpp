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

// Where a link leads in the end: through links to links, each read against the folder that
// holds it, until a path that is no link (or not there).
fs::path end_of_links(fs::path link) {
    // As many as the system follows before it gives up with ELOOP.
    constexpr int MOST_LINKS = 40;
    for (int i = 0; i < MOST_LINKS; ++i) {
        std::error_code ec;
        const auto target = fs::read_symlink(link, ec);
        if (ec) {
            break;
        }
        // The folder that holds the link as the system finds it: a ".." in the target leaves
        // where that folder really is, which is not where its path says when a link leads there.
        auto folder = fs::canonical(link.parent_path(), ec);
        if (ec) {
            folder = link.parent_path();
        }
        link = (folder / target).lexically_normal();
        if (!fs::is_symlink(fs::symlink_status(link, ec))) {
            break;
        }
    }
    return link;
}

// The folder cannot be made: the reason, unless a link on its way leads nowhere or round in a
// loop, which says more of what the user can do. The deepest such link counts: the folder's own
// place first.
std::unexpected<FolderProblem> cannot_make(const fs::path& folder, std::string why) {
    for (auto place = folder;; place = place.parent_path()) {
        struct stat entry {};
        if (lstat(place.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode) &&
            stat(place.c_str(), &entry) != 0) {
            if (errno == ENOENT) {
                return std::unexpected(
                    FolderProblem{Kind::dangling_link, std::move(why), place, end_of_links(place)});
            }
            if (errno == ELOOP) {
                return std::unexpected(FolderProblem{Kind::link_loop, std::move(why), place});
            }
        }
        if (place == place.parent_path() || place.empty()) {
            break;
        }
    }
    return std::unexpected(FolderProblem{Kind::cannot_make, std::move(why)});
}

std::unexpected<FolderProblem> cannot_make(const fs::path& folder, int error) {
    return cannot_make(folder, std::strerror(error));
}

}  // namespace

std::expected<void, FolderProblem> prepare_private_folder(const fs::path& folder) {
    struct stat entry {};
    if (lstat(folder.c_str(), &entry) != 0) {
        if (errno != ENOENT) {
            return cannot_make(folder, errno);
        }
        std::error_code ec;
        fs::create_directories(folder.parent_path(), ec);
        if (ec) {
            return cannot_make(folder, ec.message());
        }
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            return cannot_make(folder, errno);
        }
        if (lstat(folder.c_str(), &entry) != 0) {
            return cannot_make(folder, errno);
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
        if (link && error == ELOOP) {
            return cannot_make(folder, error);
        }
        if (error == ENOTDIR || error == ELOOP) {
            return std::unexpected(FolderProblem{Kind::not_a_folder, {}});
        }
        // A link that leads nowhere.
        return error == ENOENT ? cannot_make(folder, error) : failed(Kind::cannot_write, error);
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
