// Runs a fuzz target over saved inputs: each argument is a file, or a folder of them. An input that
// breaks an invariant stops the run with the signal the target raised, after its name is printed.
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// The input under way, for the signal handler, which may only write what is already there.
std::string g_strCurrent;

void SayWhichInput(int sig) {
    const char prefix[] = "this input broke the target: ";
    [[maybe_unused]] ssize_t n = write(STDERR_FILENO, prefix, sizeof prefix - 1);
    n = write(STDERR_FILENO, g_strCurrent.data(), g_strCurrent.size());
    n = write(STDERR_FILENO, "\n", 1);
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

int main(int argc, char** argv) {
    // An invariant traps (checks.h); a bad access is left to the sanitizer's own report.
    for (int sig : {SIGILL, SIGTRAP, SIGABRT}) signal(sig, SayWhichInput);
    int runs = 0;
    for (int i = 1; i < argc; ++i) {
        std::vector<std::filesystem::path> files;
        if (std::filesystem::is_directory(argv[i])) {
            for (const auto& e : std::filesystem::directory_iterator(argv[i]))
                if (e.is_regular_file()) files.push_back(e.path());
        } else if (std::filesystem::is_regular_file(argv[i])) {
            files.emplace_back(argv[i]);
        } else {
            // A name that is not there would otherwise pass as an input that ran clean.
            std::fprintf(stderr, "no such input: %s\n", argv[i]);
            return 1;
        }
        for (const auto& f : files) {
            std::ifstream in(f, std::ios::binary);
            const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                             std::istreambuf_iterator<char>());
            g_strCurrent = f.string();
            LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
            ++runs;
        }
    }
    std::printf("%d inputs ran clean\n", runs);
    return 0;
}
