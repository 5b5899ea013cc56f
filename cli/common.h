// Pieces the commands of quorvane-cli share: argument parsing, the terminal sinks, Ctrl-C.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/device/device.h"
#include "engine/sinks.h"
#include "engine/timeleft.h"

namespace qv::cli {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// A command ended by SIGINT, SIGTERM or SIGHUP exits with 128 + the signal's number, as a shell
// reports a process that signal ended: 130, 143 and 129.
constexpr int kExitSignalBase = 128;

struct Args {
    std::vector<std::string> positional;
    std::map<std::string, std::vector<std::string>> values;  // --option VALUE (may repeat)
    std::set<std::string> flags;                             // --flag

    bool Has(const std::string& flag) const { return flags.count(flag) != 0; }
    std::string Value(const std::string& option, const std::string& fallback = {}) const;
};

// Parses words against the options a command takes, as getopt_long does: "--name VALUE" and
// "--name=VALUE", the short forms of kShortOptions ("-y", "-L TEXT", "-LTEXT", "-yJ"), and "--"
// ending the options; every command takes --help (-h). Options and operands may come in any order.
// False with *error on anything else.
bool ParseArgs(const std::vector<std::string>& words, const std::set<std::string>& valueOptions,
               const std::set<std::string>& flagOptions, Args* out, std::string* error);

// The short forms, as util-linux's tools spell them. Each stands for its long option in the
// commands that take that one; -n is kept for --no-act.
struct ShortOption {
    char letter;
    const char* name;
};
inline constexpr ShortOption kShortOptions[] = {
    {'h', "--help"}, {'y', "--yes"}, {'J', "--json"}, {'L', "--label"}, {'n', "--no-act"}, {'v', "--verbose"},
};

// What a command takes: its operands and its options by their long names.
struct CommandEntry {
    const char* name;
    const char* operands;  // "DRIVE", "" for none
    const char* synopsis;  // after the operands, as --help shows it
    const char* summary;   // TrNoop: one line that says what the command does
    std::vector<std::string> valueOptions;
    std::vector<std::string> flagOptions;
};

// The commands, in the order --help lists them.
const std::vector<CommandEntry>& Commands();
const CommandEntry* FindCommand(const std::string& name);

// ParseArgs with the options of the named command (one of Commands()).
bool ParseCommandArgs(const std::string& command, const std::vector<std::string>& words, Args* out,
                      std::string* error);

// The text of --help: the whole program's, or one command's.
std::string ProgramHelp();
std::string CommandHelp(const CommandEntry& command);

// --size: a whole number of MiB, or one with a unit: M or MiB, G or GiB, T or TiB (1G, 1GiB, 1024M,
// 1024MiB). False for anything else and for a size above max MiB. MB is not taken: elsewhere it
// can mean a million bytes.
bool ParseSizeMiB(const std::string& text, uint64_t max, uint64_t* outMiB);

// Reads a whole decimal number; false for anything else (signs, blanks, overflow).
bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* out);

// --cluster-size BYTES: a power of two up to 65536, or 0 when the option is absent; false with
// *error for anything else. Whether it is at least one sector is for the caller to check.
bool ClusterSizeOption(const Args& args, uint32_t* clusterBytes, std::string* error);

// Device options from --sector-size (512 or 4096) and --write-zeros; false with *error.
bool DeviceOptions(const Args& args, dev::OpenOptions* options, std::string* error);

// Messages go to stderr, one a line; questions are asked on the terminal unless --yes answered
// them already. Without a terminal and without --yes, the answer is no.
class TerminalMessages : public MessageSink {
  public:
    explicit TerminalMessages(bool assumeYes) : m_assumeYes(assumeYes) {}
    ~TerminalMessages() override;
    void ShowMessage(MsgIcon icon, const std::string& text) override;
    bool AskOkCancel(const std::string& text) override;
    // A line that ends the output when any message is shown from now on (a command shows
    // messages only when it fails).
    void SetFollowUp(const std::string& text) { m_followUp = text; }

  private:
    bool m_assumeYes;
    std::string m_followUp;
    bool m_followUpDue = false;
};

// Before a write command writes to [startBytes, startBytes + lengthBytes) of a drive: the volumes
// mounted there. With --unmount, asks (with --yes, says) which mount points go, unmounts them and
// returns true once none is left; false after the messages, with nothing written, when a volume
// is one the system needs, something still uses one, or the user said no. Without --unmount it
// returns true, and the command's own refusal of a drive in use ends by naming the option.
// Prints what a dry run (--no-act) found would be written to target, and that nothing was.
void PrintDryRun(const std::string& target, const std::vector<std::string>& lines);

bool UnmountBeforeWrite(const Args& args, const std::string& drivePath, uint64_t startBytes,
                        uint64_t lengthBytes, TerminalMessages& messages);

// A progress bar with rate and time left on a terminal; silent when stderr is no terminal.
class TerminalProgress : public ProgressSink {
  public:
    // How many bytes the whole range stands for, for the rate and the time left.
    void SetTotalBytes(uint64_t bytes) { m_totalBytes = bytes; }
    void SetRange32(int lower, int upper) override;
    void SetStep(int step) override { (void)step; }
    void SetPos(int pos) override;
    void Finish();

  private:
    void Draw(bool force);
    double Seconds() const;
    int m_lower = 0, m_upper = 0, m_pos = 0;
    double m_bytesPerUnit = 512;
    uint64_t m_totalBytes = 0;
    bool m_drawn = false;
    CTimeLeft m_timeLeft;
    std::chrono::steady_clock::time_point m_start{}, m_lastDraw{};
};

// The status line, one line each; with --verbose also the details a step reports.
class TerminalStatus : public StatusSink {
  public:
    explicit TerminalStatus(bool verbose = false) : m_verbose(verbose) {}
    void SetStatusText(const std::string& text) override;
    void ShowDetail(const std::string& text) override;

  private:
    bool m_verbose;
};

// SIGINT (Ctrl-C), SIGTERM and SIGHUP (a closed terminal) set the Stop flag of the running format,
// the way Stop does: the file system is finished, the clearing of the data area stops. A second
// one ends the program at once.
void InstallCancelOnInterrupt(std::atomic<bool>* stop);
// The first of those signals that came, or 0.
int InterruptSignal();
// The exit status of a format that returned rc: failure, success, or 128 + the signal that
// stopped it.
int FormatExitStatus(int rc);

}  // namespace qv::cli
