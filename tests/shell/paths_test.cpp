/*
 * Checks how the per-user folders are chosen and prepared, with made-up environments and scratch
 * folders in place of the user's own. The first test only turns variables into paths. The second
 * lays out a state of the disk for each row, calls prepare_app_folders, then compares the returned
 * folders, the messages, the log lines and the modes left on disk. Order matters there: the
 * scratch folder comes before the variables that point into it, and the thread gives up its extra
 * powers for the call alone, since set-up and clean-up may need them.
 */
#include "gui/shell/paths.hpp"

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"

namespace kavrel::gui {
namespace {

using Vars = std::map<std::string, std::string>;

// Looks names up in a map in the manner of getenv: null for a missing name, an empty string for an
// empty value, so the two stay distinct. The result keeps a reference to the map and hands out
// pointers into its strings, so the map must outlive each lookup. A temporary map, as in
// prepare_app_folders(from({})), lasts just until that whole expression ends.
Environment from(const Vars& vars) {
    return [&vars](const char* name) -> const char* {
        const auto it = vars.find(name);
        return it == vars.end() ? nullptr : it->second.c_str();
    };
}

TEST(Paths, PerUserFolders) {
    struct Row {
        Vars vars;
        // Without a value where neither the folder's own variable nor HOME holds an absolute path:
        // with XDG_STATE_HOME alone, the log folder is found and the other two are not.
        std::optional<std::string> log, data, cache;
    };
    // clang-format off
    const Row rows[] = {
        {{{"HOME", "/home/a"}},
         "/home/a/.local/state/kavrel", "/home/a/.local/share/kavrel", "/home/a/.cache/kavrel"},
        {{{"HOME", "/home/a"}, {"XDG_STATE_HOME", "/s"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CACHE_HOME", "/c"}},
         "/s/kavrel", "/d/kavrel", "/c/kavrel"},
        // Empty or relative values do not count.
        {{{"HOME", "/home/a"}, {"XDG_STATE_HOME", ""}, {"XDG_DATA_HOME", "rel/d"}, {"XDG_CACHE_HOME", "./c"}},
         "/home/a/.local/state/kavrel", "/home/a/.local/share/kavrel", "/home/a/.cache/kavrel"},
        {{{"XDG_STATE_HOME", "/s"}}, "/s/kavrel", std::nullopt, std::nullopt},
        {{}, std::nullopt, std::nullopt, std::nullopt},
        {{{"HOME", ""}}, std::nullopt, std::nullopt, std::nullopt},
        {{{"HOME", "home"}}, std::nullopt, std::nullopt, std::nullopt},
    };
    // clang-format on
    for (const auto& row : rows) {
        const auto env = from(row.vars);
        // Compares as text, byte for byte, because two paths count as equal even when one has a
        // doubled slash.
        const auto text = [](const std::optional<std::filesystem::path>& p) {
            return p ? std::optional<std::string>(p->string()) : std::nullopt;
        };
        EXPECT_EQ(text(log_folder(env)), row.log);
        EXPECT_EQ(text(data_folder(env)), row.data);
        EXPECT_EQ(text(cache_folder(env)), row.cache);
    }
}

// A folder of the test's own, removed with everything in it afterwards.
class ScratchFolder {
  public:
    ScratchFolder() {
        std::string name =
            (std::filesystem::temp_directory_path() / "kavrel-paths-XXXXXX").string();
        // mkdtemp writes the chosen name over the six X in place, so it needs a buffer of its own.
        // When it fails the constructor throws, the destructor does not run, and nothing is
        // removed.
        if (mkdtemp(name.data()) == nullptr) {
            throw std::runtime_error("cannot make a temporary folder");
        }
        path_ = name;
    }
    ~ScratchFolder() {
        // Read-only folders of a case are opened up first, so that they can go.
        std::error_code ec;
        // A folder is visited before the iterator steps into it, so it is opened up in time for
        // its own contents to be listed. The error codes keep the walk's failures from throwing
        // out of the destructor.
        for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            // Links are passed over because chmod follows them and would change the folder at the
            // other end.
            if (it->is_directory(ec) && !it->is_symlink(ec)) {
                chmod(it->path().c_str(), 0700);
            }
        }
        std::filesystem::remove_all(path_, ec);
    }
    // A copy would remove the same folder a second time, or while the other object still uses it.
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Root may write in any folder: for a while the test's thread goes without that power, so that
// a folder's mode counts for it as it counts for a user.
class WithoutOverride {
  public:
    WithoutOverride() {
        // Version 3 of this interface spreads the capabilities over two 32-bit words, hence arrays
        // of two. The saved set is what the destructor puts back.
        syscall(SYS_capget, &header_, saved_);
        __user_cap_data_struct fewer[2] = {saved_[0], saved_[1]};
        // Only the effective set loses the two bits; the permitted set keeps them, and that is
        // what lets the destructor raise them again. They are numbers 1 and 2, so the mask clears
        // 0b110 in the first word. Dropping the first alone would still leave the power to read
        // and search closed folders.
        fewer[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        syscall(SYS_capset, &header_, fewer);
    }
    ~WithoutOverride() { syscall(SYS_capset, &header_, saved_); }
    WithoutOverride(const WithoutOverride&) = delete;
    WithoutOverride& operator=(const WithoutOverride&) = delete;

  private:
    // Process id 0 means the calling thread, so the object must be made and destroyed on the same
    // thread.
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
};

// Follows links, so a linked folder reports the mode of its target. A path that cannot be read
// gives 0, which then fails a comparison with 0700 instead of passing unnoticed.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The mode is set in a second step, as the umask would take bits away from a new folder. It
// reaches the last folder only; parents made on the way keep their default.
void make_folder(const std::filesystem::path& path, mode_t mode) {
    std::filesystem::create_directories(path);
    chmod(path.c_str(), mode);
}

// Leaves a plain file where a folder is expected, making the folders above it first.
void make_file(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "in the way";
}

TEST(Paths, AppFoldersAreTheOwnersAlone) {
    struct Row {
        const char* what;
        std::function<void(const std::filesystem::path& top)> before;
        // What the page is told, and the warnings about the log and cache folders; "{top}"
        // stands for the test's folder. Empty: nothing.
        std::string storage_lost, log_warning, cache_warning;
        // Folders that must be 0700 afterwards, below the test's folder.
        std::vector<std::string> closed;
    };
    using P = const std::filesystem::path&;
    const std::string lost =
        "Saved setups, remembered units and settings will be lost when "
        "Kavrel closes. ";
    // clang-format off
    const Row rows[] = {
        {"nothing there yet", [](P) {}, "", "", "", {"data/kavrel", "data/kavrel/webview", "state/kavrel", "cache/kavrel", "cache/kavrel/webview"}},
        {"folders open to all", [](P t) {
             make_folder(t / "data/kavrel/webview", 0777);
             // The call above set the mode of webview alone, so its parent needs its own.
             chmod((t / "data/kavrel").c_str(), 0755);
             make_folder(t / "state/kavrel", 0775);
         }, "", "", "", {"data/kavrel", "data/kavrel/webview", "state/kavrel", "cache/kavrel", "cache/kavrel/webview"}},
        {"a file in the data folder's place", [](P t) { make_file(t / "data/kavrel"); },
         lost + "{top}/data/kavrel is a file, not a folder. Move that file away, then restart Kavrel.",
         "", "", {"state/kavrel", "cache/kavrel", "cache/kavrel/webview"}},
        {"a file in the web view's place", [](P t) { make_file(t / "data/kavrel/webview"); },
         lost + "{top}/data/kavrel/webview is a file, not a folder. Move that file away, then restart Kavrel.",
         "", "", {"data/kavrel", "state/kavrel", "cache/kavrel", "cache/kavrel/webview"}},
        {"a file in the data home's place", [](P t) { make_file(t / "data"); },
         lost + "Kavrel cannot make the folder {top}/data/kavrel (Not a directory). Make sure you can "
                "write in {top}/data, then restart Kavrel.", "", "", {"state/kavrel", "cache/kavrel", "cache/kavrel/webview"}},
        {"a folder that cannot be written", [](P t) { make_folder(t / "data/kavrel", 0555); },
         lost + "Kavrel cannot write in the folder {top}/data/kavrel (Permission denied). Make it "
                "writable for you, then restart Kavrel.", "", "", {"state/kavrel", "cache/kavrel", "cache/kavrel/webview"}},
        {"a data home that cannot be written", [](P t) { make_folder(t / "data", 0555); },
         lost + "Kavrel cannot make the folder {top}/data/kavrel (Permission denied). Make sure you "
                "can write in {top}/data, then restart Kavrel.", "", "", {"state/kavrel", "cache/kavrel", "cache/kavrel/webview"}},
        {"a link to a folder of the user's", [](P t) {
             // The link is followed: the target is closed to 0700 and webview is made inside it,
             // while the returned path still goes through the link.
             make_folder(t / "elsewhere", 0755);
             make_folder(t / "data", 0755);
             std::filesystem::create_directory_symlink(t / "elsewhere", t / "data/kavrel");
         }, "", "", "", {"elsewhere", "elsewhere/webview", "state/kavrel", "cache/kavrel", "cache/kavrel/webview"}},
        {"a link to a file", [](P t) {
             make_file(t / "elsewhere");
             make_folder(t / "data", 0755);
             std::filesystem::create_symlink(t / "elsewhere", t / "data/kavrel");
         }, lost + "{top}/data/kavrel is a file, not a folder. Move that file away, then restart Kavrel.",
         "", "", {"state/kavrel", "cache/kavrel", "cache/kavrel/webview"}},
        {"a link to nowhere in the data folder's place", [](P t) {
             make_folder(t / "data", 0755);
             // A link may be made before its target exists, and this target is never made.
             std::filesystem::create_directory_symlink(t / "nowhere", t / "data/kavrel");
         }, lost + "{top}/data/kavrel is a link to {top}/nowhere, which does not exist. Make that "
                   "folder, or remove the link, then restart Kavrel.",
         "", "", {"state/kavrel", "cache/kavrel", "cache/kavrel/webview"}},
        {"a relative link to a link to nowhere", [](P t) {
             make_folder(t / "data", 0755);
             // Followed step by step: data/kavrel leads to "../hop", which seen from data is
             // {top}/hop; that leads to "gone/deeper", which seen from {top} is {top}/gone/deeper.
             // The message has to name this end of the chain, not the first stop.
             std::filesystem::create_directory_symlink("../hop", t / "data/kavrel");
             std::filesystem::create_directory_symlink("gone/deeper", t / "hop");
         }, lost + "{top}/data/kavrel is a link to {top}/gone/deeper, which does not exist. Make "
                   "that folder, or remove the link, then restart Kavrel.",
         "", "", {"state/kavrel", "cache/kavrel", "cache/kavrel/webview"}},
        {"a data home that is a link to nowhere", [](P t) {
             // Here the parent is the broken link, so the message names both the folder that was
             // wanted and the link above it.
             std::filesystem::create_directory_symlink(t / "nowhere", t / "data");
         }, lost + "Kavrel cannot make the folder {top}/data/kavrel: {top}/data is a link to "
                   "{top}/nowhere, which does not exist. Make that folder, or remove the link, then "
                   "restart Kavrel.",
         "", "", {"state/kavrel", "cache/kavrel", "cache/kavrel/webview"}},
        {"a link to nowhere in the log folder's place", [](P t) {
             make_folder(t / "state", 0755);
             std::filesystem::create_directory_symlink(t / "nowhere", t / "state/kavrel");
         }, "", "Kavrel cannot keep its log files. {top}/state/kavrel is a link to {top}/nowhere, "
                "which does not exist. Make that folder, or remove the link, then restart Kavrel.",
         "", {"data/kavrel", "data/kavrel/webview", "cache/kavrel", "cache/kavrel/webview"}},
        {"a link to nowhere in the web view's cache folder's place", [](P t) {
             // The cache folder itself is sound and stays in the list of closed folders; only
             // webview below it is broken, yet the whole cache counts as lost and the web view's
             // cache moves into its data folder.
             make_folder(t / "cache/kavrel", 0700);
             std::filesystem::create_directory_symlink(t / "nowhere", t / "cache/kavrel/webview");
         }, "", "", "Kavrel cannot keep its cache. {top}/cache/kavrel/webview is a link to "
                    "{top}/nowhere, which does not exist. Make that folder, or remove the link, "
                    "then restart Kavrel.",
         {"data/kavrel", "data/kavrel/webview", "state/kavrel", "cache/kavrel"}},
        {"a loop of links in the data folder's place", [](P t) {
             make_folder(t / "data", 0755);
             std::filesystem::create_directory_symlink(t / "other", t / "data/kavrel");
             // The two links point at each other, so following either one never reaches a folder.
             std::filesystem::create_directory_symlink(t / "data/kavrel", t / "other");
         }, lost + "{top}/data/kavrel is a link that leads round in a loop of links, or through more "
                   "than can be followed. Make it lead to a folder, or remove it, then restart Kavrel.",
         "", "", {"state/kavrel", "cache/kavrel", "cache/kavrel/webview"}},
        {"a data home that is a loop of links", [](P t) {
             std::filesystem::create_directory_symlink(t / "other", t / "data");
             std::filesystem::create_directory_symlink(t / "data", t / "other");
         }, lost + "Kavrel cannot make the folder {top}/data/kavrel: {top}/data is a link that leads "
                   "round in a loop of links, or through more than can be followed. Make it lead to "
                   "a folder, or remove it, then restart Kavrel.",
         "", "", {"state/kavrel", "cache/kavrel", "cache/kavrel/webview"}},
        {"a relative link out of a data home that is a link", [](P t) {
             make_folder(t / "real/home", 0755);
             make_folder(t / "hop", 0755);
             // "../hop" counts from where the second link really lies, {top}/real/home, and so
             // means {top}/real/hop, which is missing. Joining it to the path as written,
             // {top}/data, would give {top}/hop instead. That folder is made above so that such a
             // mistake finds something there and shows.
             std::filesystem::create_directory_symlink(t / "real/home", t / "data");
             std::filesystem::create_directory_symlink("../hop", t / "real/home/kavrel");
         }, lost + "{top}/data/kavrel is a link to {top}/real/hop, which does not exist. Make that "
                   "folder, or remove the link, then restart Kavrel.",
         "", "", {"state/kavrel", "cache/kavrel", "cache/kavrel/webview"}},
        {"a file in the log folder's place", [](P t) { make_file(t / "state/kavrel"); }, "",
         "Kavrel cannot keep its log files. {top}/state/kavrel is a file, not a folder. Move that "
         "file away, then restart Kavrel.", "", {"data/kavrel", "data/kavrel/webview", "cache/kavrel",
         "cache/kavrel/webview"}},
        {"a file in the cache folder's place", [](P t) { make_file(t / "cache/kavrel"); }, "", "",
         "Kavrel cannot keep its cache. {top}/cache/kavrel is a file, not a folder. Move that "
         "file away, then restart Kavrel.", {"data/kavrel", "data/kavrel/webview", "state/kavrel"}},
        {"a cache home that cannot be written", [](P t) { make_folder(t / "cache", 0555); }, "", "",
         "Kavrel cannot keep its cache. Kavrel cannot make the folder {top}/cache/kavrel (Permission "
         "denied). Make sure you can write in {top}/cache, then restart Kavrel.",
         {"data/kavrel", "data/kavrel/webview", "state/kavrel"}},
    };
    // clang-format on
    const auto at = [](std::string text, const std::filesystem::path& top) {
        // The search starts over from the front after each replacement, so it ends only because
        // the folder's path does not contain the mark itself. The 5 is the length of "{top}".
        for (auto mark = text.find("{top}"); mark != std::string::npos; mark = text.find("{top}")) {
            text.replace(mark, 5, top.string());
        }
        return text;
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // A new folder for each row, declared first so that it is removed last, after everything
        // that points into it.
        const ScratchFolder scratch;
        const auto& top = scratch.path();
        const Vars vars{{"HOME", (top / "home").string()},
                        {"XDG_DATA_HOME", (top / "data").string()},
                        {"XDG_STATE_HOME", (top / "state").string()},
                        {"XDG_CACHE_HOME", (top / "cache").string()}};
        row.before(top);
        // Starts after the set-up and keeps warnings and above, so lesser lines do not disturb the
        // comparison below.
        test::LogCapture log{log::Filter(spdlog::level::warn)};
        // The lambda bounds the guard's life: the powers are back as soon as the result is
        // returned, before the modes are read and the scratch folder is removed.
        const auto folders = [&] {
            const WithoutOverride as_a_user;
            return prepare_app_folders(from(vars));
        }();
        const auto lost = at(row.storage_lost, top);
        EXPECT_EQ(folders.storage_lost.value_or(""), lost);
        // The web view gets a data folder exactly when no loss is reported; one without the other
        // would mislead the page.
        EXPECT_EQ(folders.web_data,
                  lost.empty() ? std::optional(top / "data/kavrel/webview") : std::nullopt);
        const auto log_warning = at(row.log_warning, top);
        EXPECT_EQ(folders.log,
                  log_warning.empty() ? std::optional(top / "state/kavrel") : std::nullopt);
        // The web view's cache stays private: in the cache folder, else inside its data.
        const auto cache_warning = at(row.cache_warning, top);
        // With the cache broken and the data folder sound, the answer is
        // data/kavrel/webview/cache. With both lost there is no private place left, so no path is
        // given.
        EXPECT_EQ(folders.web_cache,
                  cache_warning.empty() ? std::optional(top / "cache/kavrel/webview")
                  : lost.empty()        ? std::optional(top / "data/kavrel/webview/cache")
                                        : std::nullopt);
        // Each problem is logged once, as the page is told it.
        std::vector<std::string> expected_lines;
        // An empty text adds no line, so a row without problems expects an empty log and a stray
        // warning fails it.
        for (const auto& line : {log_warning, lost, cache_warning}) {
            if (!line.empty()) {
                expected_lines.push_back("kavrel warning " + line);
            }
        }
        EXPECT_EQ(log.lines(), expected_lines);
        for (const auto& folder : row.closed) {
            // A folder that was not made reads as mode 0, so this checks that it exists as well.
            EXPECT_EQ(mode_of(top / folder), 0700u) << folder;
        }
    }
    // Without HOME nor XDG_DATA_HOME there is nowhere to keep anything.
    const auto folders = prepare_app_folders(from({}));
    EXPECT_EQ(folders.storage_lost,
              "Saved setups, remembered units and settings will be lost when Kavrel closes. "
              "Neither XDG_DATA_HOME nor HOME names a folder to keep them in: set HOME, then "
              "restart Kavrel.");
    EXPECT_EQ(folders.web_data, std::nullopt);
}

// A folder of another user's, reached through a link, stays as its owner made it.
TEST(Paths, AnotherUsersFolderStaysAsItIs) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root can give a folder to another user";
    }
    const ScratchFolder scratch;
    const auto& top = scratch.path();
    // Open to all, so that closing it to 0700 would show.
    make_folder(top / "shared", 0777);
    ASSERT_EQ(chown((top / "shared").c_str(), 65534, 65534), 0);
    make_folder(top / "data", 0755);
    std::filesystem::create_directory_symlink(top / "shared", top / "data/kavrel");
    // The call keeps root's powers here: a chmod would succeed, so the mode can only survive if
    // the code leaves the folder alone.
    const auto folders = prepare_app_folders(
        from({{"XDG_DATA_HOME", (top / "data").string()}, {"HOME", (top / "home").string()}}));
    // The folder can be used, so nothing is lost. The table's link to the user's own folder
    // differs in the owner, and there the target is closed to 0700.
    EXPECT_EQ(folders.storage_lost, std::nullopt);
    EXPECT_EQ(mode_of(top / "shared"), 0777u);
}

}  // namespace
}  // namespace kavrel::gui
