/*
 * Implements the pieces every command shares: the option parser that fills Args, readers for whole
 * numbers and sizes, the cluster-size and device options, and the terminal sinks the engine
 * reports through. Args filled by ParseArgs is read through Value and Has, and the option helpers
 * read it the same way. TerminalMessages, TerminalProgress and TerminalStatus send outcomes to
 * stdout and the rest to stderr, mostly escaped through TerminalText. The interrupt handler and
 * FormatExitStatus share file-scope signal state, so InstallCancelOnInterrupt has to run before
 * the format whose stop flag it sets, and FormatExitStatus after that format returns.
 */
#include "cli/common.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <iostream>

#include "cli/textout.h"
#include "engine/device/unmount.h"
#include "engine/operations.h"
#include "engine/physicaldisk.h"
#include "engine/text/tr.h"

namespace qv::cli {

// When an option repeats, the last value wins: "--label A --label B" gives "B". A missing option,
// or one with no values, gives fallback.
std::string Args::Value(const std::string& option, const std::string& fallback) const {
    const auto it = values.find(option);
    return it == values.end() || it->second.empty() ? fallback : it->second.back();
}

// *out is reset first, so nothing from an earlier call survives. Each word is then taken as the
// "--" terminator, a long option, an operand or a cluster of short options.
bool ParseArgs(const std::vector<std::string>& words, const std::set<std::string>& valueOptions,
               const std::set<std::string>& flagOptions, Args* out, std::string* error) {
    *out = Args{};
    const auto takesValue = [&](const std::string& name) { return valueOptions.count(name) != 0; };
    // Every command treats --help as a flag, even when its flagOptions does not list it.
    const auto isFlag = [&](const std::string& name) {
        return name == "--help" || flagOptions.count(name) != 0;
    };
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == "--") {
            // Every word after "--" is an operand, even one that starts with a dash; the "--"
            // itself is dropped.
            out->positional.insert(out->positional.end(), words.begin() + long(i) + 1, words.end());
            break;
        }
        if (w.rfind("--", 0) == 0) {
            const size_t eq = w.find('=');
            // The name is everything before the first '=', so "--label=A=B" gives the name
            // "--label" and the value "A=B".
            const std::string name = w.substr(0, eq);
            if (takesValue(name)) {
                if (eq != std::string::npos) {
                    out->values[name].push_back(w.substr(eq + 1));
                } else if (i + 1 < words.size()) {
                    // The next word becomes the value whatever it looks like: in "--label --yes",
                    // "--yes" is the label.
                    out->values[name].push_back(words[++i]);
                } else {
                    *error = Format(Tr("%1 needs a value"), name);
                    return false;
                }
            } else if (isFlag(name)) {
                // A flag written with a value, such as "--yes=1", is refused rather than having
                // its value ignored.
                if (eq != std::string::npos) {
                    *error = Format(Tr("%1 takes no value"), name);
                    return false;
                }
                out->flags.insert(name);
            } else {
                *error = Format(Tr("unknown option %1"), name);
                return false;
            }
            continue;
        }
        // "-" alone is an operand, as standard input is for other tools.
        if (w.size() < 2 || w[0] != '-') {
            out->positional.push_back(w);
            continue;
        }
        // A cluster of short options; one that takes a value takes the rest of the word, or the
        // next word when it ends the cluster.
        for (size_t k = 1; k < w.size(); ++k) {
            const char* name = nullptr;
            // The letter is matched against kShortOptions, where each letter appears once.
            for (const ShortOption& s : kShortOptions)
                if (s.letter == w[k]) name = s.name;
            // A letter is refused when this command does not take its long option, so -L fails for
            // a command without --label.
            if (!name || (!takesValue(name) && !isFlag(name))) {
                *error = Format(Tr("unknown option %1"), "-" + w.substr(k, 1));
                return false;
            }
            if (isFlag(name)) {
                // A flag lets the loop go on with the next letter of the cluster, so "-yn" sets
                // both --yes and --no-act.
                out->flags.insert(name);
                continue;
            }
            if (k + 1 < w.size()) {
                out->values[name].push_back(w.substr(k + 1));
            } else if (i + 1 < words.size()) {
                out->values[name].push_back(words[++i]);
            } else {
                *error = Format(Tr("%1 needs a value"), "-" + w.substr(k, 1));
                return false;
            }
            // A value option ends the cluster: "-LyJ" sets the label to "yJ" and reads neither -y
            // nor -J.
            break;
        }
    }
    return true;
}

bool ParseSizeMiB(const std::string& text, uint64_t max, uint64_t* outMiB) {
    // The text splits at the first non-digit: "2G" gives the number "2" and the unit "G". "2"
    // alone has an empty unit, which is read as MiB.
    const size_t digits = text.find_first_not_of("0123456789");
    const std::string number = text.substr(0, digits);
    const std::string unit = digits == std::string::npos ? "" : text.substr(digits);
    // Binary units only, as sfdisk reads them: M is MiB, G is GiB.
    struct Unit {
        const char* letter;
        const char* iec;
        uint64_t mib;
    };
    static constexpr Unit kUnits[] = {{"M", "MiB", 1}, {"G", "GiB", 1024}, {"T", "TiB", 1024 * 1024}};
    // factor stays 0 for an unknown unit such as "MB" or "g", and the parse fails. A unit with no
    // number, such as "G", fails in ParseUnsigned on the empty text.
    uint64_t factor = unit.empty() ? 1 : 0;
    for (const Unit& u : kUnits)
        if (unit == u.letter || unit == u.iec) factor = u.mib;
    uint64_t count = 0;
    // Capping the count at max / factor keeps count * factor within max. With max 2048, "3G" is
    // refused because 3 > 2048 / 1024 = 2, while "2G" gives 2048.
    if (factor == 0 || !ParseUnsigned(number, max / factor, &count)) return false;
    *outMiB = count * factor;
    return true;
}

bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* out) {
    // More than 20 digits can never fit in a uint64_t, so such text is refused before the loop.
    if (text.empty() || text.size() > 20) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t d = uint64_t(c - '0');
        // v is bounded before it grows. With max 255 and v 25, the digit 6 gives (255 - 6) / 10 =
        // 24 < 25 and is refused, while 5 gives 25 and is accepted, making 255.
        if (v > (max - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

bool ClusterSizeOption(const Args& args, uint32_t* clusterBytes, std::string* error) {
    *clusterBytes = 0;
    // An absent option, or an empty value such as "--cluster-size=", leaves 0 and succeeds.
    if (args.Value("--cluster-size").empty()) return true;
    uint64_t c = 0;
    // The cap of 1 << 20 refuses long numbers first. c & (c - 1) is zero only for powers of two
    // and zero: 4096 & 4095 is 0, but 3072 & 3071 is 2048, which is refused. Zero is checked on
    // its own for that reason.
    if (!ParseUnsigned(args.Value("--cluster-size"), 1u << 20, &c) || c == 0 || (c & (c - 1)) != 0 ||
        c > 65536) {
        *error = Tr("--cluster-size takes a power of two from one sector to 65536 bytes");
        return false;
    }
    *clusterBytes = uint32_t(c);
    return true;
}

bool DeviceOptions(const Args& args, dev::OpenOptions* options, std::string* error) {
    *options = dev::OpenOptions{};
    // Only the exact words "512" and "4096" pass; "0512" or "4k" is refused.
    const std::string ss = args.Value("--sector-size", "512");
    if (ss != "512" && ss != "4096") {
        *error = Tr("--sector-size takes 512 or 4096");
        return false;
    }
    options->imageSectorBytes = ss == "4096" ? 4096 : 512;
    // zeroOffload stays on unless --write-zeros is given.
    options->zeroOffload = !args.Has("--write-zeros");
    return true;
}

void PrintDryRun(const std::string& target, const std::vector<std::string>& lines) {
    std::cout << TerminalText(Format(Tr("Would write to %1:"), target)) << "\n";
    // The target and each line go through TerminalText before they reach stdout, each line
    // indented by two spaces under the heading.
    for (const std::string& line : lines) std::cout << "  " << TerminalText(line) << "\n";
    std::cout << Tr("Nothing was written (--no-act).") << std::endl;
}

bool UnmountBeforeWrite(const Args& args, const std::string& drivePath, uint64_t startBytes,
                        uint64_t lengthBytes, TerminalMessages& messages) {
    // When MountedVolumesOn finds no volume in the range, there is nothing to unmount or mention.
    const std::vector<dev::MountedVolume> volumes = dev::MountedVolumesOn(drivePath, startBytes, lengthBytes);
    if (volumes.empty()) return true;
    // A single volume with a non-empty systemUse refuses the whole write. This happens before any
    // question or unmount, so no volume is unmounted while another cannot be.
    for (const dev::MountedVolume& v : volumes) {
        if (v.systemUse.empty()) continue;
        messages.ShowMessage(MsgIcon::Warning, Format(Tr("%1 cannot be unmounted: %2. Nothing was written."),
                                                      v.node, v.systemUse));
        return false;
    }
    const std::string mounts = dev::DescribeMounts(volumes);
    if (args.Has("--no-act") && args.Has("--unmount")) {
        // Nothing is unmounted in a dry run; the checks that follow see the volumes mounted.
        std::cout << TerminalText(Format(Tr("Would unmount %1 first."), mounts)) << std::endl;
        return true;
    }
    if (!args.Has("--unmount")) {
        // The command goes on and is refused as ever, by the checks that keep a write off a
        // volume in use; its refusal ends with the way out.
        messages.SetFollowUp(
            Format(Tr("Volumes are mounted: %1. Pass --unmount to unmount them first."), mounts));
        return true;
    }
    const std::string question = Format(Tr("Unmount %1?"), mounts);
    // A no answer, which AskOkCancel also gives when there is no terminal and no --yes, ends the
    // command here with nothing unmounted.
    if (!messages.AskOkCancel(question)) {
        std::cerr << Tr("Nothing was written.") << std::endl;
        return false;
    }
    const dev::UnmountResult result = dev::UnmountVolumes(volumes);
    // On failure, the message from the result is shown first and then the line saying nothing was
    // written. Both are warnings, so either one makes a follow-up due.
    if (!result.ok) {
        messages.ShowMessage(MsgIcon::Warning, result.failure);
        messages.ShowMessage(MsgIcon::Warning, Tr("Nothing was written."));
        return false;
    }
    std::string done;
    // The unmounted names are joined with commas: {"/mnt/a", "/mnt/b"} gives "/mnt/a, /mnt/b".
    for (const std::string& c : result.unmounted) done += (done.empty() ? "" : ", ") + c;
    std::cerr << TerminalText(Format(Tr("Unmounted %1."), done), true) << std::endl;
    return true;
}

TerminalMessages::~TerminalMessages() {
    // The follow-up is printed once, last, and only if a warning or error was shown after
    // SetFollowUp set it.
    if (m_followUpDue) std::cerr << TerminalText(m_followUp, true) << std::endl;
}

void TerminalMessages::ShowMessage(MsgIcon icon, const std::string& text) {
    // An outcome is the command's output; everything else belongs to the failure chain.
    // Messages name files, devices and volume labels, whose bytes reach the terminal only escaped.
    (icon == MsgIcon::Information ? std::cout : std::cerr) << TerminalText(text, true) << std::endl;
    // Information messages never make the follow-up due. Because an empty follow-up is skipped,
    // messages shown before SetFollowUp do not count either.
    if (icon != MsgIcon::Information && !m_followUp.empty()) m_followUpDue = true;
}

bool TerminalMessages::AskOkCancel(const std::string& text) {
    // Answered by --yes, the question still says what is about to change.
    if (m_assumeYes) {
        std::cerr << text << std::endl;
        return true;
    }
    // Without a terminal on stdin the answer is no, but the question is still shown along with how
    // to answer it.
    if (!isatty(STDIN_FILENO)) {
        std::cerr << TerminalText(text, true) << "\n"
                  << Tr("(no terminal to ask on: pass --yes to answer yes)") << std::endl;
        return false;
    }
    std::cerr << TerminalText(text, true) << " [y/N] " << std::flush;
    std::string line;
    // End of input, as after Ctrl-D, counts as no.
    if (!std::getline(std::cin, line)) return false;
    // Only these five spellings mean yes; "yEs", "y " or an empty line means no.
    return line == "y" || line == "Y" || line == "yes" || line == "YES" || line == "Yes";
}

void TerminalProgress::SetRange32(int lower, int upper) {
    m_lower = lower;
    m_upper = upper;
    m_pos = lower;
    // This is the number of bytes each unit stands for, which turns the unit rate into bytes a
    // second: 1 GiB over the range 0..1024 gives 1 MiB a unit. SetTotalBytes has to be called
    // first, or the earlier value stays (512 at the start).
    if (m_totalBytes && upper > lower) m_bytesPerUnit = double(m_totalBytes) / double(upper - lower);
    m_start = std::chrono::steady_clock::now();
    // Clearing the time of the last draw lets the first SetPos draw at once.
    m_lastDraw = {};
    // A reversed range counts as empty for the time estimate.
    m_timeLeft.Start(uint64_t(std::max(0, upper - lower)), 0);
}

double TerminalProgress::Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
}

void TerminalProgress::SetPos(int pos) {
    // The writer puts the bar back to 0 when it ends or stops; keep the last figure on screen.
    if (pos == m_lower && m_pos > m_lower) {
        Finish();
        return;
    }
    m_pos = pos;
    // The estimate is given the units done past the lower bound and the seconds since SetRange32.
    m_timeLeft.Update(uint64_t(std::max(0, pos - m_lower)), Seconds());
    Draw(false);
}

void TerminalProgress::Finish() {
    // Only a bar that was drawn gets a final forced draw and a newline, so nothing is printed when
    // stderr is not a terminal.
    if (m_drawn) {
        Draw(true);
        std::fputc('\n', stderr);
    }
    m_drawn = false;
    // m_pos goes back to the lower bound, so the next SetPos(lower) is not taken for another
    // reset.
    m_pos = m_lower;
}

void TerminalProgress::Draw(bool force) {
    // Nothing is drawn off a terminal or for an empty range. This also keeps the fraction below
    // from dividing by zero.
    if (!isatty(STDERR_FILENO) || m_upper <= m_lower) return;
    const auto now = std::chrono::steady_clock::now();
    // Draws come at most once every 200 ms, unless forced or at the upper bound, so reaching the
    // end is drawn at once.
    if (!force && now - m_lastDraw < std::chrono::milliseconds(200) && m_pos != m_upper) return;
    m_lastDraw = now;
    const double fraction = double(m_pos - m_lower) / double(m_upper - m_lower);
    const double seconds = Seconds();
    const double rate = m_timeLeft.Rate(seconds) * m_bytesPerUnit;
    // filled is truncated: at 0.999 it is 29 of 30 marks, so the bar fills only at the end.
    const int width = 30, filled = int(fraction * width);
    std::string bar(size_t(filled), '#');
    bar.resize(size_t(width), '.');
    // The time left from the recent rate, rounded up; blank until there is a rate.
    const int left = m_timeLeft.SecondsLeft(seconds);
    char leftText[32] = "";
    // 3725 seconds show as 1:02:05 and 125 as 2:05. A negative value, meaning no rate yet, shows
    // -:--.
    if (left >= 3600)
        std::snprintf(leftText, sizeof leftText, "%d:%02d:%02d", left / 3600, left / 60 % 60, left % 60);
    else if (left >= 0)
        std::snprintf(leftText, sizeof leftText, "%d:%02d", left / 60, left % 60);
    else
        std::snprintf(leftText, sizeof leftText, "-:--");
    // \r goes back to the start of the line, so each draw overwrites the one before instead of
    // scrolling.
    std::fprintf(stderr, "\r[%s] %5.1f%%  %s/s  %s left ", bar.c_str(), fraction * 100,
                 qv::HumanBytes(uint64_t(rate)).c_str(), leftText);
    std::fflush(stderr);
    // m_drawn tells Finish that the line needs a closing draw and a newline.
    m_drawn = true;
}

void TerminalStatus::SetStatusText(const std::string& text) {
    // An empty status is skipped rather than printed as a blank line.
    if (!text.empty()) std::cerr << TerminalText(text, true) << std::endl;
}

void TerminalStatus::ShowDetail(const std::string& text) {
    // Details reach stderr only when --verbose built this sink with verbose set.
    if (m_verbose && !text.empty()) std::cerr << text << std::endl;
}

namespace {
// Counts the signals, so a second one exits at once. sig_atomic_t lets the handler store to it.
volatile std::sig_atomic_t g_interrupts = 0;
// Only the first signal is kept; it decides the exit status.
volatile std::sig_atomic_t g_signal = 0;
std::atomic<bool>* g_pStop = nullptr;
void OnInterrupt(int signo) {
    g_interrupts = g_interrupts + 1;
    if (g_signal == 0) g_signal = signo;
    // On a second signal, or with no stop flag installed, _exit ends the process without
    // destructors, atexit handlers or stdio flushing. A second Ctrl-C exits with 128 + 2 = 130.
    if (g_interrupts > 1 || !g_pStop) _exit(kExitSignalBase + signo);
    // The first signal only asks the format to stop; the format ends its own run.
    g_pStop->store(true);
}
}  // namespace

void InstallCancelOnInterrupt(std::atomic<bool>* stop) {
    // The handler keeps using this pointer, so the flag has to live as long as the command runs.
    g_pStop = stop;
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    // Left alone, each of them ends the program wherever it is: inside the FATs, that leaves a
    // file system that cannot be read. Caught, the format writes its structures to the end and
    // stops only the clearing of the data area.
    const int stopSignals[] = {SIGINT, SIGTERM, SIGHUP};
    // All three signals are blocked while the handler runs, so one handler cannot interrupt
    // another and the counter is never updated twice at once.
    for (const int signo : stopSignals) sigaddset(&sa.sa_mask, signo);
    for (const int signo : stopSignals) sigaction(signo, &sa, nullptr);
}

int InterruptSignal() {
    return g_signal;
}

int FormatExitStatus(int rc) {
    // A failed format exits 1 even if a signal came. A successful one stopped by SIGTERM exits 128
    // + 15 = 143, and one with no signal exits 0.
    if (rc != 0) return kExitFailure;
    return g_signal != 0 ? kExitSignalBase + g_signal : kExitOk;
}

}  // namespace qv::cli
