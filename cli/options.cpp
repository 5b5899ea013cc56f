// The commands of quorvane-cli and the options each one takes, in one table: the parser, --help
// and the shell completion's word lists all read it, so an option cannot be taken and unlisted.
#include <algorithm>

#include "cli/common.h"
#include "engine/text/tr.h"

namespace qv::cli {

namespace {

// The help line of each option, by its long name; its value's name is part of the key.
struct OptionHelp {
    const char* name;
    const char* value;  // "" for a flag
    const char* help;   // TrNoop
};

// The order here is the order every command's --help lists its options in. An option a command
// takes but this table lacks is still parsed but gets no help line.
const OptionHelp kOptionHelp[] = {
    {"--image", "FILE", TrNoop("add a disk image file to the known drives (may be repeated)")},
    {"--region", "N", TrNoop("the region to act on, by its index as scan shows it")},
    {"--size", "SIZE",
     TrNoop("the new partition's size: MiB, or a number with a unit: 1G, 1GiB, 1024M, 1024MiB (the MB that "
            "scan shows is MiB)")},
    {"--label", "TEXT", TrNoop("the volume label (at most 11 bytes)")},
    {"--quick", "", TrNoop("write the file system only; without it the data area is cleared too")},
    {"--cluster-size", "BYTES", TrNoop("the cluster size, a power of two from one sector to 65536 bytes")},
    {"--write-zeros", "",
     TrNoop("write every zero of a full format (no holes in image files, no zeroing by the device)")},
    {"--sector-size", "512|4096", TrNoop("treat image files as drives with this many bytes a sector")},
    {"--unmount", "", TrNoop("unmount what is mounted there first (never a volume the system needs)")},
    {"--no-act", "", TrNoop("do every check and say what would be written, but write nothing")},
    {"--verbose", "", TrNoop("say how the data area was cleared and what was read back from the medium")},
    {"--json", "", TrNoop("print JSON")},
    {"--yes", "", TrNoop("answer yes to the question")},
    {"--list", "", TrNoop("list the changes the journal holds, oldest first")},
    {"--base", "URL", TrNoop("the download folder to update from (http:// or https://)")},
    {"--help", "", TrNoop("show this help and exit")},
};

// Each entry's valueOptions and flagOptions are what ParseCommandArgs hands to ParseArgs, and the
// synopsis is what help prints after the operands. The synopses use short forms (-J, -L, -n, -v,
// -y) for options listed by their long names.
std::vector<CommandEntry> MakeCommands() {
    std::vector<CommandEntry> commands = {
        {"drives",
         "",
         "[--image FILE]... [--sector-size 512|4096] [-J]",
         TrNoop("List the machine's drives, then the image files named with --image."),
         {"--image", "--sector-size"},
         {"--json"}},
        {"scan",
         "DRIVE",
         "[--sector-size 512|4096] [-J]",
         TrNoop("Print the regions of the drive's partition map: partitions and free space."),
         {"--sector-size"},
         {"--json"}},
        {"create",
         "DRIVE",
         "--region N --size SIZE [-L TEXT] [--quick] [--cluster-size BYTES] [--write-zeros] "
         "[--sector-size 512|4096] [--unmount] [-n] [-v] [-y]",
         TrNoop("Create a FAT32 partition in a free region and format it. A full format stopped by Ctrl-C, "
                "SIGTERM or SIGHUP finishes its file system and exits with 128 plus the signal's number."),
         {"--region", "--size", "--label", "--cluster-size", "--sector-size"},
         {"--quick", "--write-zeros", "--unmount", "--no-act", "--verbose", "--yes"}},
        {"delete",
         "DRIVE",
         "--region N [--sector-size 512|4096] [--unmount] [-n] [-y]",
         TrNoop("Delete the partition of a region; only the drive's last partition can be deleted."),
         {"--region", "--sector-size"},
         {"--unmount", "--no-act", "--yes"}},
        {"init",
         "DRIVE",
         "[--sector-size 512|4096] [--unmount] [-n] [-y]",
         TrNoop("Write an empty MBR partition table: every partition on the drive is lost."),
         {"--sector-size"},
         {"--unmount", "--no-act", "--yes"}},
        {"format",
         "VOLUME",
         "[-L TEXT] [--quick] [--cluster-size BYTES] [--write-zeros] [--image FILE]... "
         "[--sector-size 512|4096] [--unmount] [-n] [-v] [-y]",
         TrNoop("Format a volume as FAT32. A full format stopped by Ctrl-C, SIGTERM or SIGHUP finishes its "
                "file system and exits with 128 plus the signal's number (130, 143, 129)."),
         {"--label", "--cluster-size", "--sector-size", "--image"},
         {"--quick", "--write-zeros", "--unmount", "--no-act", "--verbose", "--yes"}},
        {"check",
         "DRIVE",
         "[--sector-size 512|4096] [-J] [-y]",
         TrNoop("Check how much of the drive really holds data (counterfeit media report more); every byte "
                "is restored."),
         {"--sector-size"},
         {"--json", "--yes"}},
        {"undo",
         "DRIVE",
         "[--list] [--sector-size 512|4096] [-y]",
         TrNoop("Give back the drive's newest change (a partition table written by create, delete or init, "
                "or the file system a quick format replaced) when nothing has written over it since; with "
                "--list, print the journal of its changes."),
         {"--sector-size"},
         {"--list", "--yes"}},
    };
#ifdef QV_SELF_UPDATE
    // The update command is listed only in builds with QV_SELF_UPDATE; without it, FindCommand
    // does not know the name.
    commands.push_back({"update",
                        "",
                        "[--base URL] [-y]",
                        TrNoop("Update the program from its download folder when a newer version is there."),
                        {"--base"},
                        {"--yes"}});
#endif
    return commands;
}

// Where the description of an option starts, and the width of a terminal's line.
constexpr size_t kHelpColumn = 30;
// The help text wraps at this width, and descriptions get what is left after kHelpColumn.
constexpr size_t kHelpWidth = 79;

// text broken into lines of at most width columns, at spaces where there are any; a kana or
// kanji (three bytes of UTF-8) takes two columns and may end a line.
std::vector<std::string> Wrap(const std::string& text, size_t width) {
    // This starts with one empty line, so an empty text gives one empty line rather than none.
    std::vector<std::string> lines(1);
    size_t columns = 0, lastSpace = std::string::npos;
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The byte length of a UTF-8 character, read from its lead byte: below 0x80 one, below
        // 0xE0 two, below 0xF0 three, else four.
        const size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        // Three-byte characters take two columns; everything else takes one.
        const size_t w = n == 3 ? 2 : 1;
        std::string& line = lines.back();
        // A line breaks when the next character would pass the width. A character on an empty line
        // is always kept, so a word longer than width still makes progress.
        if (columns + w > width && !line.empty()) {
            std::string rest;
            // The text after the last space moves to the new line: width 10 turns "aaaa bbbbbb c"
            // into "aaaa" and "bbbbbb c". With no space on the line, the break falls mid-word.
            if (c != ' ' && lastSpace != std::string::npos) {
                rest = line.substr(lastSpace + 1);
                line.erase(lastSpace);
            }
            lines.push_back(rest);
            // The carried text is counted by its bytes as the new line's columns.
            columns = rest.size();
            lastSpace = std::string::npos;
            // A space that falls at the break is dropped instead of starting the new line.
            if (c == ' ') {
                ++i;
                continue;
            }
        }
        // Records the byte offset of this space in the line being built, for a later break.
        if (c == ' ') lastSpace = lines.back().size();
        lines.back() += text.substr(i, n);
        columns += w;
        i += n;
    }
    return lines;
}

// A synopsis on lines of a terminal's width, the lines after the first indented.
std::string SynopsisLines(const std::string& first, const std::string& synopsis) {
    // The width left after first is used to wrap, and the lines after the first are indented by
    // first's length, so the synopsis words line up in one column.
    const std::vector<std::string> parts = Wrap(synopsis, kHelpWidth - first.size());
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i)
        text += (i ? std::string(first.size(), ' ') : first) + parts[i] + "\n";
    return text;
}

std::string OptionLine(const std::string& name, const char* value, const char* help) {
    // Long options without a short form get four spaces where "-y, " would go, so every long name
    // starts in the same column.
    std::string shortForm = "    ";
    for (const ShortOption& s : kShortOptions)
        if (name == s.name) shortForm = std::string("-") + s.letter + ", ";
    std::string line = "  " + shortForm + name + (*value ? std::string(" ") + value : "");
    // This pads to kHelpColumn, or two spaces past a longer start: "  -L, --label TEXT" is 18
    // characters and gets 12 spaces.
    line.resize(std::max(line.size() + 2, kHelpColumn), ' ');
    // The help is translated before it is wrapped, so the translation's length decides the breaks.
    // Continuation lines start at kHelpColumn.
    const std::vector<std::string> parts = Wrap(Tr(help), kHelpWidth - kHelpColumn);
    for (size_t i = 0; i < parts.size(); ++i)
        line += (i ? std::string(kHelpColumn, ' ') : "") + parts[i] + "\n";
    return line;
}

}  // namespace

const std::vector<CommandEntry>& Commands() {
    // The table is built once, on first use. Being static, it keeps the pointers FindCommand
    // returns valid for the whole run.
    static const std::vector<CommandEntry> commands = MakeCommands();
    return commands;
}

// Returns nullptr for a name not in the table, including update in builds without QV_SELF_UPDATE.
const CommandEntry* FindCommand(const std::string& name) {
    for (const CommandEntry& c : Commands())
        if (name == c.name) return &c;
    return nullptr;
}

bool ParseCommandArgs(const std::string& command, const std::vector<std::string>& words, Args* out,
                      std::string* error) {
    const CommandEntry* entry = FindCommand(command);
    if (!entry) {
        *error = Format(Tr("unknown command %1"), command);
        return false;
    }
    // The option vectors become the sets ParseArgs looks names up in.
    return ParseArgs(words, {entry->valueOptions.begin(), entry->valueOptions.end()},
                     {entry->flagOptions.begin(), entry->flagOptions.end()}, out, error);
}

std::string CommandHelp(const CommandEntry& command) {
    std::string synopsis = std::string("quorvane-cli ") + command.name;
    if (*command.operands) synopsis += std::string(" ") + command.operands;
    // The trailing space separates the usage text from the synopsis, and the synopsis's following
    // lines are indented by that text's length.
    std::string text = Format(Tr("usage: %1"), synopsis) + " ";
    text = SynopsisLines(text, command.synopsis) + Tr(command.summary) + "\n";
    std::vector<std::string> options = command.valueOptions;
    options.insert(options.end(), command.flagOptions.begin(), command.flagOptions.end());
    // --help is added because every command takes it, though no entry lists it.
    options.push_back("--help");
    // Listed in one order for every command.
    for (const OptionHelp& o : kOptionHelp)
        if (std::find(options.begin(), options.end(), o.name) != options.end())
            text += OptionLine(o.name, o.value, o.help);
    // Only the operand words DRIVE and VOLUME get an explanation line; a command with no operands
    // gets none.
    if (std::string(command.operands) == "DRIVE")
        text += Tr("DRIVE is a device (/dev/sdb) or a disk image file.") + std::string("\n");
    if (std::string(command.operands) == "VOLUME")
        text += Tr("VOLUME is a partition device, a drive letter (E:) or an image file that holds one bare "
                   "volume.") +
                std::string("\n");
    return text;
}

std::string ProgramHelp() {
    std::string text = Format(Tr("usage: %1"), "quorvane-cli COMMAND [OPTIONS]") + "\n";
    // Each command gets its own synopsis, wrapped and indented under its name and operands.
    for (const CommandEntry& c : Commands())
        text += SynopsisLines(
            std::string("  ") + c.name + (*c.operands ? std::string(" ") + c.operands : "") + " ",
            c.synopsis);
    text += "  --help | --version | COMMAND --help\n";
    text +=
        Tr("DRIVE is a device (/dev/sdb) or a disk image file; VOLUME a partition device, a drive letter\n"
           "(E:) or an image file that holds one bare volume. SIZE is MiB, or a number with a unit: 1G,\n"
           "1GiB, 1024M, 1024MiB; the MB that scan shows is MiB.\n"
           "--unmount: unmount what is mounted there first (never a volume the system needs).\n"
           "--write-zeros: write every zero of a full format instead of leaving holes or asking the device.\n"
           "-y is --yes, -J --json, -L --label, -h --help, -V --version; \"--\" ends the options.\n"
           "Run 'quorvane-cli COMMAND --help' for what a command does and its options.\n");
    return text;
}

}  // namespace qv::cli
