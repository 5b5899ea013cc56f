#include "engine/text/tr.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/text/language.h"
#include "engine/text/mo.h"

// Set by the build: the locale folder relative to each folder of installed programs (bin, and the
// folder of programs users do not start by name, given relative to the prefix or absolute), the
// build tree's own locale folder, and the build tree itself.
#ifndef QV_LOCALE_FROM_BINDIR
#define QV_LOCALE_FROM_BINDIR "../share/locale"
#endif
#ifndef QV_LOCALE_FROM_PROGRAMDIR
#define QV_LOCALE_FROM_PROGRAMDIR "../../share/locale"
#endif
#ifndef QV_INSTALL_PROGRAMDIR
#define QV_INSTALL_PROGRAMDIR "libexec/quorvane"
#endif
#ifndef QV_BUILD_LOCALE_DIR
#define QV_BUILD_LOCALE_DIR ""
#endif
#ifndef QV_BUILD_DIR
#define QV_BUILD_DIR ""
#endif

namespace qv {

namespace {

constexpr const char kDomain[] = "quorvane";

struct State {
    std::mutex mutex;
    // nullopt: follow the environment; otherwise the name SelectLanguage was given.
    std::optional<std::string> request;
    std::string testDirectory;
    std::string language;
    // Every catalogue ever loaded, by path. None is ever freed: texts handed out by Tr stay valid
    // when the language changes.
    std::map<std::string, std::unique_ptr<text::MoCatalogue>> loaded;
    // Paths already reported as unusable, so each is reported once.
    std::vector<std::string> reported;
};

State& TheState() {
    static State* state = new State;  // never destroyed: Tr may run while static objects are torn down
    return *state;
}

std::atomic<const text::MoCatalogue*> g_active{nullptr};
std::atomic<bool> g_ready{false};

std::string ExecutableDirectory() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.parent_path().string();
}

// Where an installed program in exeDir finds the locale folder: the window and the helpers run
// from the folder of programs, which lies deeper than bin.
std::string InstalledLocaleDirectory(const std::string& exeDir) {
    const std::string programs = QV_INSTALL_PROGRAMDIR;
    const bool inPrograms =
        !programs.empty() && programs.front() == '/'
            ? exeDir == programs
            : exeDir.size() > programs.size() + 1 &&
                  exeDir.compare(exeDir.size() - programs.size() - 1, std::string::npos, "/" + programs) == 0;
    return exeDir + "/" + (inPrograms ? QV_LOCALE_FROM_PROGRAMDIR : QV_LOCALE_FROM_BINDIR);
}

// A program inside the build tree uses the build's catalogues when none are installed beside it;
// an installed program never reads a build folder.
bool RunsFromBuildTree(const std::string& exeDir) {
    const std::string build = QV_BUILD_DIR;
    if (build.empty() || exeDir.empty()) return false;
    std::error_code ec;
    const std::string b = std::filesystem::weakly_canonical(build, ec).string();
    if (ec || b.empty()) return false;
    return exeDir == b || exeDir.compare(0, b.size() + 1, b + "/") == 0;
}

std::vector<std::string> DirectoriesLocked(const State& s) {
    if (!s.testDirectory.empty()) return {s.testDirectory};
    std::vector<std::string> dirs;
    const std::string exeDir = ExecutableDirectory();
    if (!exeDir.empty()) dirs.push_back(InstalledLocaleDirectory(exeDir));
    if (RunsFromBuildTree(exeDir) && *QV_BUILD_LOCALE_DIR) dirs.push_back(QV_BUILD_LOCALE_DIR);
    return dirs;
}

std::string FileLocked(const State& s, const std::string& language) {
    for (const std::string& dir : DirectoriesLocked(s)) {
        const std::string path = dir + "/" + language + "/LC_MESSAGES/" + kDomain + ".mo";
        struct stat st {};
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
    }
    return {};
}

void ApplyLocked(State& s) {
    const auto has = [&s](const std::string& language) { return !FileLocked(s, language).empty(); };
    const std::string language = s.request ? text::ChooseLanguage({*s.request, "", "", *s.request}, has)
                                           : text::ChooseLanguage(text::ProcessEnvironment(), has);
    const text::MoCatalogue* active = nullptr;
    if (!language.empty()) {
        const std::string path = FileLocked(s, language);
        auto it = s.loaded.find(path);
        if (it == s.loaded.end()) {
            std::string why;
            std::unique_ptr<text::MoCatalogue> c = text::MoCatalogue::Load(path, &why);
            if (!c) {
                if (std::find(s.reported.begin(), s.reported.end(), path) == s.reported.end()) {
                    s.reported.push_back(path);
                    std::fprintf(stderr, "%s: the catalogue %s is not used: %s\n", kDomain, path.c_str(),
                                 why.c_str());
                }
            } else {
                it = s.loaded.emplace(path, std::move(c)).first;
            }
        }
        if (it != s.loaded.end()) active = it->second.get();
    }
    s.language = active ? language : std::string();
    g_active.store(active, std::memory_order_release);
    g_ready.store(true, std::memory_order_release);
}

const text::MoCatalogue* Active() {
    if (!g_ready.load(std::memory_order_acquire)) {
        State& s = TheState();
        const std::lock_guard<std::mutex> lock(s.mutex);
        if (!g_ready.load(std::memory_order_relaxed)) ApplyLocked(s);
    }
    return g_active.load(std::memory_order_acquire);
}

}  // namespace

const char* Tr(const char* msgid) {
    if (!msgid || !*msgid) return msgid;
    const text::MoCatalogue* c = Active();
    const char* t = c ? c->Find(msgid) : nullptr;
    return t ? t : msgid;
}

std::string FormatArgs(std::string_view pattern, const std::string* args, size_t count) {
    std::string out;
    out.reserve(pattern.size());
    for (size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        size_t j = i + 1;
        if (c == '%' && j < pattern.size() && pattern[j] == 'L') ++j;
        if (c != '%' || j >= pattern.size() || pattern[j] < '0' || pattern[j] > '9') {
            out += c;
            continue;
        }
        size_t n = size_t(pattern[j++] - '0');
        if (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9')
            n = n * 10 + size_t(pattern[j++] - '0');
        if (n >= 1 && n <= count)
            out += args[n - 1];
        else
            out.append(pattern.substr(i, j - i));
        i = j - 1;
    }
    return out;
}

namespace text {

void SelectLanguage(const std::string& name) {
    State& s = TheState();
    const std::lock_guard<std::mutex> lock(s.mutex);
    s.request = name;
    ApplyLocked(s);
}

void SelectFromEnvironment() {
    State& s = TheState();
    const std::lock_guard<std::mutex> lock(s.mutex);
    s.request.reset();
    ApplyLocked(s);
}

std::string CurrentLanguage() {
    Active();
    State& s = TheState();
    const std::lock_guard<std::mutex> lock(s.mutex);
    return s.language;
}

void SetCatalogueDirectoryForTesting(const std::string& dir) {
    State& s = TheState();
    const std::lock_guard<std::mutex> lock(s.mutex);
    s.testDirectory = dir;
    ApplyLocked(s);
}

std::string CatalogueFile(const std::string& language) {
    State& s = TheState();
    const std::lock_guard<std::mutex> lock(s.mutex);
    return FileLocked(s, language);
}

}  // namespace text

}  // namespace qv
