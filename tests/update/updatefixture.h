// The world an update run meets, made real for each test: a download server on 127.0.0.1 serving
// a folder, a publisher key pair made with the openssl command, releases signed the way the
// README tells a publisher to sign them, and a program folder holding a copy of "the program".
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "update/autoupdater.h"

namespace updatetest {

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline void Run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

inline std::set<std::string> Listing(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// A folder that is removed with everything in it when the test ends.
class ScratchFolder {
  public:
    ScratchFolder() {
        const char* env = std::getenv("TMPDIR");
        std::string templ = std::string(env && *env ? env : "/tmp") + "/qv-update-test-XXXXXX";
        if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
        m_path = templ;
    }
    ~ScratchFolder() {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    const fs::path& path() const { return m_path; }

  private:
    fs::path m_path;
};

// python3 update_server.py FOLDER [ARGS...], stopped when the object goes. With "--silent" as
// the only argument, a server that accepts connections and never answers.
class UpdateServer {
  public:
    explicit UpdateServer(const fs::path& folder, std::vector<std::string> args = {}) : m_folder(folder) {
        m_https = args.size() == 3 && args[0] == "--tls";
        std::vector<std::string> words{"python3", UPDATE_SERVER_SCRIPT};
        if (!folder.empty()) words.push_back(folder.string());
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        int pipeFds[2];
        // Close-on-exec: a server started by another thread at the same time must not hold this
        // pipe open.
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(pipeFds[1], 1);
            ::execvp("python3", argv.data());
            ::_exit(127);
        }
        ::close(pipeFds[1]);
        // The server prints its port once it listens; reading it is the wait for it to be ready.
        std::string line;
        char c;
        while (::read(pipeFds[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(pipeFds[0]);
        if (line.empty()) throw std::runtime_error("the test server did not start");
        m_port = std::stoi(line);
    }
    ~UpdateServer() {
        ::kill(m_pid, SIGTERM);
        int status;
        ::waitpid(m_pid, &status, 0);
    }
    UpdateServer(const UpdateServer&) = delete;
    UpdateServer& operator=(const UpdateServer&) = delete;

    std::string Base() const {
        return std::string(m_https ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port) +
               "/download/Quorvane/";
    }
    // The paths asked for so far, in order.
    std::vector<std::string> Requests() const {
        std::vector<std::string> paths;
        std::istringstream in(ReadFile(m_folder / ".requests"));
        for (std::string line; std::getline(in, line);) paths.push_back(line);
        return paths;
    }
    void ClearRequests() const { fs::remove(m_folder / ".requests"); }
    // Steers how the server answers for name (see update_server.py): control is "drop",
    // "delay", "stall", "redirect" or "nolength"; value is the delay or the redirect's target.
    void Set(const std::string& control, const std::string& name, const std::string& value = {}) const {
        std::ofstream(m_folder / ("." + control), std::ios::app) << name << " " << value << "\n";
    }
    // The server closes the connection without any reply when name is asked for.
    void Drop(const std::string& name) const { Set("drop", name); }
    // Forgets every Set.
    void Reset() const {
        for (const char* control : {".drop", ".delay", ".stall", ".redirect", ".nolength"})
            fs::remove(m_folder / control);
    }

  private:
    fs::path m_folder;
    pid_t m_pid = -1;
    int m_port = 0;
    bool m_https = false;
};

// A throwaway certificate for 127.0.0.1 and its key, made with the openssl command, for an
// https server that the client is told to trust (CAutoUpdater::Options::caFile).
struct TestCertificate {
    explicit TestCertificate(const fs::path& folder) : cert(folder / "cert.pem"), key(folder / "cert.key") {
        Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj "
            "/CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
            key.string() + "' -out '" + cert.string() + "' 2>/dev/null");
    }
    fs::path cert;
    fs::path key;
};

// A publisher key pair made with the openssl command.
struct KeyPair {
    explicit KeyPair(const fs::path& folder)
        : privateKey(folder / "signing.key"), publicKey(folder / "signing.pub") {
        Run("openssl genpkey -algorithm ed25519 -out '" + privateKey.string() + "' 2>/dev/null");
        Run("openssl pkey -in '" + privateKey.string() + "' -pubout -out '" + publicKey.string() + "'");
    }
    std::string PublicPem() const { return ReadFile(publicKey); }
    fs::path privateKey;
    fs::path publicKey;
};

// Signs the published version text followed by the executable, as a release is signed:
//   cat update.txt EXE > message && openssl pkeyutl -sign -inkey KEY -rawin -in message -out EXE.sig
inline void Sign(const fs::path& privateKey, const fs::path& updateTxt, const fs::path& executable,
                 const fs::path& sigFile) {
    const fs::path message = sigFile.parent_path() / ".message";
    Run("cat '" + updateTxt.string() + "' '" + executable.string() + "' > '" + message.string() + "'");
    Run("openssl pkeyutl -sign -inkey '" + privateKey.string() + "' -rawin -in '" + message.string() +
        "' -out '" + sigFile.string() + "'");
    fs::remove(message);
}
inline void Sign(const KeyPair& key, const fs::path& updateTxt, const fs::path& executable,
                 const fs::path& sigFile) {
    Sign(key.privateKey, updateTxt, executable, sigFile);
}

// Everything one update test needs: server folder and server, keys, the program's executables
// with the "running" one among them, and a temporary folder the run may use. The executables lie
// in one folder under their release names (as in the build tree), or, for Installed, where an
// install under a prefix puts them (the folders and names this build installs to).
class UpdateWorld {
  public:
    explicit UpdateWorld(const std::string& exeName = "quorvane", std::vector<std::string> siblings = {})
        : m_exeName(exeName),
          m_serverFolder(m_root.path() / "server"),
          m_programFolder(m_root.path() / "program"),
          m_tempFolder(m_root.path() / "tmp"),
          m_keys(SharedKeys()) {
        m_programs.push_back({exeName, m_programFolder / exeName});
        for (const std::string& name : siblings) m_programs.push_back({name, m_programFolder / name});
        Lay();
    }

    struct Installed {};
    // An installation under <root>/prefix holding the executables named (by release name) in
    // present, running; the running one lies in the folder of programs.
    UpdateWorld(Installed, const std::string& running, const std::vector<std::string>& present)
        : m_exeName(running),
          m_serverFolder(m_root.path() / "server"),
          m_programFolder(m_root.path() / "prefix" / qv::CAutoUpdater::InstalledProgramFolder()),
          m_tempFolder(m_root.path() / "tmp"),
          m_keys(SharedKeys()) {
        std::vector<std::string> order{running};
        for (const std::string& name : present)
            if (name != running) order.push_back(name);
        for (const std::string& name : order)
            for (const auto& p : qv::CAutoUpdater::ProgramExecutables())
                if (p.releaseName == name)
                    m_programs.push_back(
                        {name, (m_programFolder / p.folder / p.installedName).lexically_normal()});
        if (m_programs.size() != order.size()) throw std::runtime_error("no such program in this build");
        Lay();
    }
    ~UpdateWorld() { SetFolderReadOnly(false); }

    static constexpr const char* kOldProgram = "#!/bin/sh\necho old program 1.1\n";

    fs::path Executable() const { return m_programs.front().second; }
    // The release names of the program's executables, the running program's first.
    std::vector<std::string> Programs() const {
        std::vector<std::string> names;
        for (const auto& p : m_programs) names.push_back(p.first);
        return names;
    }
    // Where the executable with this release name is installed.
    fs::path ProgramPath(const std::string& name) const {
        for (const auto& p : m_programs)
            if (p.first == name) return p.second;
        return m_programFolder / name;
    }
    // What the program called name holds in a release whose running program holds text: each
    // executable differs from the others.
    std::string ProgramText(const std::string& name, const std::string& text) const {
        return name == m_exeName ? text : text + "# " + name + "\n";
    }
    // The folder of the running program.
    const fs::path& ProgramFolder() const { return m_programFolder; }
    const fs::path& TempFolder() const { return m_tempFolder; }
    const fs::path& ServerFolder() const { return m_serverFolder; }
    const UpdateServer& Server() const { return *m_server; }
    const KeyPair& Keys() const { return m_keys; }

    // Publishes update.txt and, when program is given, every executable, its signature and a
    // readme.
    void Publish(const std::string& version, const std::string& program = {},
                 const std::string& readme = "read me\n") {
        WriteFile(m_serverFolder / "update.txt", version);
        if (program.empty()) return;
        for (const std::string& name : Programs()) {
            WriteFile(m_serverFolder / name, ProgramText(name, program));
            Sign(m_keys, m_serverFolder / "update.txt", m_serverFolder / name,
                 m_serverFolder / (name + ".sig"));
        }
        WriteFile(m_serverFolder / "readme.txt", readme);
    }

    // Options that point a run at this world: its program, its temporary folder, its key, a
    // connection that is there, and a question answered with answer (counted in questions).
    qv::CAutoUpdater::Options Options(bool answer = true) {
        qv::CAutoUpdater::Options options;
        options.executablePath = Executable().string();
        options.tempFolder = m_tempFolder.string();
        options.publicKeyPem = m_keys.PublicPem();
        options.connected = [] { return true; };
        options.question = [this, answer](const std::string& text) {
            questions.push_back(text);
            return answer;
        };
        return options;
    }

    // A folder nobody can change. Root ignores permission bits, so root gets the immutable flag.
    bool SetFolderReadOnly(bool readOnly) {
        if (::geteuid() != 0) return ::chmod(m_programFolder.c_str(), readOnly ? 0555 : 0755) == 0;
        const int fd = ::open(m_programFolder.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0) return false;
        int flags = 0;
        bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (ok) {
            flags = readOnly ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return ok;
    }

    std::vector<std::string> questions;

  private:
    void Lay() {
        fs::create_directories(m_serverFolder);
        fs::create_directories(m_programFolder);
        fs::create_directories(m_tempFolder);
        for (const auto& [name, path] : m_programs) {
            fs::create_directories(path.parent_path());
            WriteFile(path, ProgramText(name, kOldProgram));
            ::chmod(path.c_str(), 0751);
        }
        m_server = std::make_unique<UpdateServer>(m_serverFolder);
    }

    ScratchFolder m_root;
    std::string m_exeName;
    std::vector<std::pair<std::string, fs::path>> m_programs;  // release name, installed path
    fs::path m_serverFolder;
    fs::path m_programFolder;
    fs::path m_tempFolder;
    // One publisher key pair serves every world of a test run.
    static const KeyPair& SharedKeys() {
        static ScratchFolder folder;
        static KeyPair keys(folder.path());
        return keys;
    }

    const KeyPair& m_keys;
    std::unique_ptr<UpdateServer> m_server;
};

}  // namespace updatetest
