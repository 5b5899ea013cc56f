// Small fixtures shared by the engine tests: temporary images, command runs, recording sinks.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/fat32.h"
#include "engine/sinks.h"

namespace qvtest {

inline bool IsRoot() {
    return geteuid() == 0;
}

// A folder under the build's temporary area, removed with everything in it.
class TempDir {
  public:
    // base: the folder to make it in; /dev/shm (memory) for tests whose flushes would otherwise
    // wait for a busy disk.
    explicit TempDir(const std::string& base = "/tmp") {
        std::string tmpl = base + "/qvtest-XXXXXX";
        m_path = mkdtemp(tmpl.data());
    }
    ~TempDir() { std::filesystem::remove_all(m_path); }
    std::string File(const std::string& name) const { return m_path + "/" + name; }
    const std::string& path() const { return m_path; }

  private:
    std::string m_path;
};

// A sparse file of the given size, optionally filled with a byte pattern that shows what a write
// did not touch (offset-dependent, so a shifted write shows too).
inline void MakeImage(const std::string& path, uint64_t bytes, bool pattern = false) {
    std::filesystem::remove(path);
    const int fd = open(path.c_str(), O_CREAT | O_RDWR, 0644);
    if (ftruncate(fd, off_t(bytes)) != 0) perror("ftruncate");
    if (pattern) {
        std::vector<uint8_t> buf(1 << 20);
        for (uint64_t off = 0; off < bytes; off += buf.size()) {
            for (size_t i = 0; i < buf.size(); ++i) buf[i] = uint8_t((off + i) * 131 / 7 + 1);
            const size_t n = size_t(std::min<uint64_t>(buf.size(), bytes - off));
            if (pwrite(fd, buf.data(), n, off_t(off)) != ssize_t(n)) perror("pwrite");
        }
    }
    close(fd);
}

// Writes MakeImage's pattern over [offset, offset + bytes) of an existing file.
inline void MakePattern(const std::string& path, uint64_t offset, size_t bytes) {
    std::vector<uint8_t> buf(bytes);
    for (size_t i = 0; i < bytes; ++i) buf[i] = uint8_t((offset + i) * 131 / 7 + 1);
    const int fd = open(path.c_str(), O_WRONLY);
    if (pwrite(fd, buf.data(), bytes, off_t(offset)) != ssize_t(bytes)) perror("pwrite");
    close(fd);
}

inline std::vector<uint8_t> ReadBytes(const std::string& path, uint64_t offset, size_t n) {
    std::vector<uint8_t> buf(n);
    const int fd = open(path.c_str(), O_RDONLY);
    const ssize_t r = pread(fd, buf.data(), n, off_t(offset));
    close(fd);
    buf.resize(r < 0 ? 0 : size_t(r));
    return buf;
}

// A digest of every byte of a file outside [start, end): what a write to that extent must keep.
inline uint64_t HashOutside(const std::string& path, uint64_t start, uint64_t end) {
    const int fd = open(path.c_str(), O_RDONLY);
    std::vector<char> buf(4 << 20);
    uint64_t h = 1469598103934665603ull, off = 0;
    for (;;) {
        const ssize_t got = pread(fd, buf.data(), buf.size(), off_t(off));
        if (got <= 0) break;
        // Hash the parts of this block that lie outside the excluded extent.
        const uint64_t lo = off, hi = off + uint64_t(got);
        auto mix = [&](uint64_t a, uint64_t b) {
            if (a >= b) return;
            const std::string_view part(buf.data() + (a - lo), size_t(b - a));
            h = (h ^ std::hash<std::string_view>{}(part)) * 1099511628211ull + (b - a);
        };
        mix(lo, std::min(hi, std::max(lo, start)));
        mix(std::max(lo, std::min(hi, end)), hi);
        off = hi;
    }
    close(fd);
    return h;
}

struct RunResult {
    int status = -1;
    std::string output;  // stdout and stderr together
};
inline RunResult RunCommand(const std::string& command) {
    RunResult r;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

class RecordingMessages : public qv::MessageSink {
  public:
    void ShowMessage(qv::MsgIcon icon, const std::string& text) override { chain.emplace_back(icon, text); }
    std::vector<std::string> Texts() const {
        std::vector<std::string> t;
        for (const auto& [icon, text] : chain) t.push_back(text);
        return t;
    }
    std::vector<std::pair<qv::MsgIcon, std::string>> chain;
};

class RecordingProgress : public qv::ProgressSink {
  public:
    void SetRange32(int lower, int upper) override {
        this->lower = lower;
        this->upper = upper;
    }
    void SetStep(int s) override { step = s; }
    void SetPos(int p) override {
        pos = p;
        positions.push_back(p);
        if (onPos) onPos(p);
    }
    int lower = 0, upper = 0, step = 0, pos = -1;
    std::vector<int> positions;
    std::function<void(int)> onPos;
};

inline qv::SystemTime FixedClock() {
    return {2024, 5, 17, 13, 45, 30, 250};
}

}  // namespace qvtest
