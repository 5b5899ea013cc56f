// Names that are not text on their way out: JSON that every parser takes with the bytes kept,
// and a terminal that never receives a raw control character. Real image files and a loop
// device whose names hold ESC, a lone 0xFF and code page 932 bytes, and a FAT label in CP932.
#include "cli/textout.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "testutil.h"

using namespace qvtest;

namespace {

struct TextCase {
    const char* name;
    std::string in;
    const char* json;      // JsonMember("k", in)
    const char* terminal;  // TerminalText(in)
};

const TextCase kTextCases[] = {
    {"plain", "disk.img", R"("k": "disk.img")", "disk.img"},
    {"Japanese", "ディスク", R"("k": "ディスク")", "ディスク"},
    {"quote and backslash", "a\"b\\c", R"("k": "a\"b\\c")", "a\"b\\c"},
    {"escape sequence", "a\x1b[31mb", R"("k": "a\u001b[31mb")", "a\\x1b[31mb"},
    {"line feed, tab, DEL", "a\nb\tc\x7f",
     R"("k": "a\nb\tc)"
     "\x7f"
     R"(")",
     "a\\x0ab\\x09c\\x7f"},
    {"C1 control", "a\xc2\x9b-b",
     R"("k": "a)"
     "\xc2\x9b"
     R"(-b")",
     "a\\u009b-b"},
    {"lone 0xFF", "a\xff-b", R"("k": "a�-b", "k_bytes": "61ff2d62")", "a\\xff-b"},
    {"code page 932 bytes", "\x83\x89", R"("k": "��", "k_bytes": "8389")", "\\x83\\x89"},
    {"cut sequence", "\xe3\x81", R"("k": "��", "k_bytes": "e381")", "\\xe3\\x81"},
    {"overlong slash", "\xc0\xaf", R"("k": "��", "k_bytes": "c0af")", "\\xc0\\xaf"},
    {"surrogate", "\xed\xa0\x80", R"("k": "���", "k_bytes": "eda080")", "\\xed\\xa0\\x80"},
};

TEST(TextOut, JsonKeepsTheBytesAndTheTerminalGetsNoControls) {
    for (const TextCase& c : kTextCases) {
        EXPECT_EQ(qv::cli::JsonMember("k", c.in), c.json) << c.name;
        EXPECT_EQ(qv::cli::TerminalText(c.in), c.terminal) << c.name;
    }
    // A message of several lines keeps them.
    EXPECT_EQ(qv::cli::TerminalText("one\ntwo\r", true), "one\ntwo\\x0d");
}

RunResult Cli(const std::string& args) {
    return RunCommand(std::string(QV_CLI) + " " + args);
}

std::string Hex(const std::string& bytes) {
    std::string out;
    char two[3];
    for (unsigned char c : bytes) {
        std::snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

// Parses JSON output as a strict UTF-8 reader does and prints the "model" of the entry whose
// "device_bytes" give the wanted device, or whose "device" is it; fails on invalid JSON.
RunResult ModelOf(const std::string& jsonFile, const std::string& device) {
    return RunCommand(
        "python3 -c 'import json, sys\n"
        "entries = json.loads(open(sys.argv[1], \"rb\").read().decode(\"utf-8\"))\n"
        "want = bytes.fromhex(sys.argv[2])\n"
        "for e in entries:\n"
        "    got = bytes.fromhex(e[\"device_bytes\"]) if \"device_bytes\" in e else e[\"device\"].encode()\n"
        "    if got == want:\n"
        "        model = bytes.fromhex(e[\"model_bytes\"]) if \"model_bytes\" in e else "
        "e[\"model\"].encode()\n"
        "        sys.stdout.buffer.write(model)\n' " +
        jsonFile + " " + Hex(device));
}

TEST(TextOut, DrivesNamedWithAnyBytes) {
    TempDir dir;
    // An escape sequence, a lone 0xFF and "あ" in code page 932.
    const std::string name = "d\x1b[31mr\xff\x82\xa0.img";
    const std::string image = dir.File(name);
    MakeImage(image, 64 << 20);
    const std::string json = dir.File("drives.json");
    RunResult r = Cli("drives --image '" + image + "' --json > " + json);
    ASSERT_EQ(r.status, 0) << r.output;
    r = ModelOf(json, image);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "Disk image (" + name + ")");

    r = Cli("drives --image '" + image + "'");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find('\x1b'), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find('\xff'), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("d\\x1b[31mr\\xff\\x82\\xa0.img"), std::string::npos) << r.output;

    // A loop device shows its backing file's name.
    if (!IsRoot()) return;
    r = RunCommand("losetup -f --show '" + image + "'");
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string loop = r.output.substr(0, r.output.find('\n'));
    r = Cli("drives --json > " + json);
    const RunResult model = ModelOf(json, loop);
    const RunResult plain = Cli("drives");
    RunCommand("losetup -d " + loop);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(model.status, 0) << model.output;
    EXPECT_EQ(model.output, "Loop device (" + name + ")");
    EXPECT_EQ(plain.output.find('\x1b'), std::string::npos) << plain.output;
    EXPECT_NE(plain.output.find(loop + "  Loop device (d\\x1b[31mr\\xff\\x82\\xa0.img)"), std::string::npos)
        << plain.output;
}

// Writes 11 label bytes over a FAT32 volume's label in its boot sector and in its root directory,
// where readers take it from.
void PatchLabel(const std::string& image, const std::string& label) {
    const std::vector<uint8_t> bs = ReadBytes(image, 0, 512);
    const uint64_t bytesPerSector = bs[11] | bs[12] << 8;
    const uint64_t reserved = bs[14] | bs[15] << 8;
    const uint64_t fatSectors = bs[36] | bs[37] << 8 | bs[38] << 16 | uint64_t(bs[39]) << 24;
    const uint64_t root = (reserved + bs[16] * fatSectors) * bytesPerSector;  // cluster 2
    const std::vector<uint8_t> dir = ReadBytes(image, root, 512);
    FILE* f = std::fopen(image.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 71, SEEK_SET);
    std::fwrite(label.data(), 1, 11, f);
    for (size_t at = 0; at < dir.size(); at += 32) {
        if (dir[at + 11] != 0x08) continue;
        std::fseek(f, long(root + at), SEEK_SET);
        std::fwrite(label.data(), 1, 11, f);
    }
    std::fclose(f);
}

TEST(TextOut, VolumeLabelsInTheFormatQuestion) {
    TempDir dir;
    const std::string image = dir.File("label.img");
    MakeImage(image, 64 << 20);
    ASSERT_EQ(Cli("format " + image + " --label ラベル --quick --yes").status, 0);
    // On the volume the label is code page 932, which is what libblkid hands over.
    EXPECT_EQ(RunCommand("blkid -p -o value -s LABEL " + image).output, "\x83\x89\x83\x78\x83\x8b\n");
    // Asked without a terminal and without --yes: the question, then no.
    RunResult r = Cli("format " + image + " --quick");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("vfat \"ラベル\""), std::string::npos) << r.output;

    PatchLabel(image, std::string("A\x1b[2JB\xff") + std::string(4, ' '));
    r = Cli("format " + image + " --quick");
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(r.output.find('\x1b'), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("vfat \"A\\x1b[2JB\\xff\""), std::string::npos) << r.output;
}

}  // namespace
