// The app's own folders (its log files, the page's storage) hold unit names, addresses and saved
// setups: only their owner may read them, and the app has to know when it cannot write in them.
//
//     if (auto ready = prepare_private_folder(folder); !ready) {
//         log(ready.error().why);        // FolderProblem::Kind says what the user can do
//     }
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace kavrel::gui {

struct FolderProblem {
    enum class Kind {
        not_a_folder,   // something else (a file) stands where the folder belongs
        cannot_make,    // the folder is missing and cannot be made
        dangling_link,  // a link on the way (the folder's own place, or one above it) leads nowhere
        link_loop,      // a link on the way leads round in a loop, or through too many links
        cannot_write,   // the folder is there, but no file can be made in it
        cannot_close,   // the folder works, but others may still read it
    };
    Kind kind;
    std::string why;  // the system's words ("Permission denied"), or empty
    // For dangling_link: the link, and the path it leads to in the end, which is not there; for
    // link_loop, the link.
    std::filesystem::path link = {};
    std::filesystem::path leads_to = {};
};

// Makes the folder with mode 0700 when it is missing (the folders above it as the umask says),
// checks that a file can be made in it, and takes away what others may do in a folder that was
// there. A symbolic link in the folder's place is followed, and the folder it leads to is
// changed only when it belongs to the user; a link there or above that leads nowhere is
// `dangling_link` (`link_loop` when its links go round), since making folders cannot help. A
// `cannot_close` folder is usable.
std::expected<void, FolderProblem> prepare_private_folder(const std::filesystem::path& folder);

// Makes the folder with mode 0700 when it is missing; one that is there is left as it is. False
// when it is not there afterwards.
bool make_private_folder(const std::filesystem::path& folder);

}  // namespace kavrel::gui
