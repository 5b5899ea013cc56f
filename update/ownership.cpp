#include "update/ownership.h"

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <string_view>

#include "update/files.h"

namespace qv::update {

std::string OwningPackage(const std::string& infoFolder, const std::vector<std::string>& paths) {
    struct Wanted {
        std::string tail;  // "/<name>": only list lines that end in it can name the file
        dev_t dev;
        ino_t ino;
    };
    std::vector<Wanted> wanted;
    for (const std::string& path : paths) {
        struct stat st {};
        // The tail is built by appending: GCC 12 at -O3 takes "/" + a temporary string for an
        // overlapping copy (a false -Wrestrict).
        std::string tail = "/";
        tail += NameOf(path);
        if (::stat(path.c_str(), &st) == 0) wanted.push_back({std::move(tail), st.st_dev, st.st_ino});
    }
    if (wanted.empty() || infoFolder.empty()) return {};
    DIR* dir = ::opendir(infoFolder.c_str());
    if (!dir) return {};
    std::string owner;
    while (owner.empty()) {
        const dirent* entry = ::readdir(dir);
        if (!entry) break;
        const std::string file = entry->d_name;
        constexpr std::string_view kList = ".list";
        if (file.size() <= kList.size() || file.compare(file.size() - kList.size(), kList.size(), kList) != 0)
            continue;
        std::ifstream list(infoFolder + "/" + file);
        for (std::string line; owner.empty() && std::getline(list, line);) {
            for (const Wanted& w : wanted) {
                if (line.size() < w.tail.size() ||
                    line.compare(line.size() - w.tail.size(), w.tail.size(), w.tail) != 0)
                    continue;
                struct stat st {};
                if (::stat(line.c_str(), &st) == 0 && st.st_dev == w.dev && st.st_ino == w.ino) {
                    // "<package>.list", or "<package>:<arch>.list" for a package of several
                    // architectures.
                    owner = file.substr(0, file.size() - kList.size());
                    owner = owner.substr(0, owner.find(':'));
                    break;
                }
            }
        }
    }
    ::closedir(dir);
    return owner;
}

}  // namespace qv::update
