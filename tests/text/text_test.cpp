// The translation mechanism: our reader of compiled catalogues against msgfmt's output and against
// truncated and hostile files, the rule that picks the language, Format, and Tr end to end on the
// catalogues the build compiled.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/text/cp932.h"
#include "engine/text/language.h"
#include "engine/text/mo.h"
#include "engine/text/tr.h"
#include "tests/engine/testutil.h"

using namespace qvtest;
using qv::text::MoCatalogue;

namespace {

struct Entry {
    std::string original;  // msgid; "ctx\x04id" with a context; "one\0many" with plural forms
    std::string translation;
};

void Put32(std::string& out, size_t at, uint32_t v, bool bigEndian) {
    for (int i = 0; i < 4; ++i) out[at + size_t(i)] = char(v >> (bigEndian ? 24 - 8 * i : 8 * i));
}

// A .mo file as msgfmt lays it out: header, the two tables, then the strings, each followed by a
// NUL. No hash table (its size is 0, which readers accept).
std::string BuildMo(const std::vector<Entry>& entries, bool bigEndian = false) {
    const size_t n = entries.size();
    std::string out(28 + 16 * n, '\0');
    Put32(out, 0, 0x950412de, bigEndian);
    Put32(out, 8, uint32_t(n), bigEndian);
    Put32(out, 12, 28, bigEndian);
    Put32(out, 16, uint32_t(28 + 8 * n), bigEndian);
    for (int table = 0; table < 2; ++table)
        for (size_t i = 0; i < n; ++i) {
            const std::string& s = table == 0 ? entries[i].original : entries[i].translation;
            const size_t at = 28 + 8 * n * size_t(table) + 8 * i;
            Put32(out, at, uint32_t(s.size()), bigEndian);
            Put32(out, at + 4, uint32_t(out.size()), bigEndian);
            out += s;
            out += '\0';
        }
    return out;
}

std::unique_ptr<MoCatalogue> Parse(const std::string& bytes, std::string* why = nullptr) {
    std::string ignored;
    return MoCatalogue::Parse(bytes, why ? why : &ignored);
}

std::string Find(const MoCatalogue& c, const std::string& msgid) {
    const char* t = c.Find(msgid);
    return t ? t : "(none)";
}

const std::vector<Entry> kSmall = {
    {"", "Content-Type: text/plain; charset=UTF-8\n"},
    {"Start", "開始"},
    {"Enter a size of %1 MB or less", "%1 MB以下のサイズを入力してください"},
    {std::string("%1 file\0%1 files", 16), std::string("%1 個のファイル\0unused", 27)},
    {"menu\x04Start", "メニュー"},
};

TEST(MoReader, ReadsEntriesInEitherByteOrder) {
    for (bool bigEndian : {false, true}) {
        SCOPED_TRACE(bigEndian ? "big-endian" : "little-endian");
        const auto c = Parse(BuildMo(kSmall, bigEndian));
        ASSERT_TRUE(c);
        EXPECT_EQ(Find(*c, "Start"), "開始");
        EXPECT_EQ(Find(*c, "Enter a size of %1 MB or less"), "%1 MB以下のサイズを入力してください");
        // A plural entry answers its singular msgid with its first form.
        EXPECT_EQ(Find(*c, "%1 file"), "%1 個のファイル");
        // An entry with a context never answers the bare msgid, and the header is no entry.
        EXPECT_EQ(Find(*c, "menu"), "(none)");
        EXPECT_EQ(Find(*c, ""), "(none)");
        EXPECT_EQ(Find(*c, "Stop"), "(none)");
        EXPECT_EQ(c->Size(), 4u);
    }
}

TEST(MoReader, ReadsWhatMsgfmtWrites) {
    TempDir dir;
    const std::string po = dir.File("t.po"), mo = dir.File("t.mo");
    {
        std::ofstream f(po);
        f << "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n"
             "Plural-Forms: nplurals=2; plural=n != 1;\\n\"\n\n"
             "msgid \"Refresh\"\nmsgstr \"情報の更新\"\n\n"
             "msgctxt \"button\"\nmsgid \"Refresh\"\nmsgstr \"更新\"\n\n"
             "#, qt-format\nmsgid \"%1 is mounted\"\nmsgstr \"%1 はマウントされています\"\n\n"
             "msgid \"%1 region\"\nmsgid_plural \"%1 regions\"\nmsgstr[0] \"%1 領域\"\nmsgstr[1] \"%1 "
             "領域たち\"\n\n"
             "msgid \"Untranslated\"\nmsgstr \"\"\n\n"
             "#, fuzzy\nmsgid \"Fuzzy\"\nmsgstr \"あいまい\"\n\n"
             "msgid \"Two\\nlines\"\nmsgstr \"二\\n行\"\n";
    }
    const RunResult r = RunCommand("msgfmt --check -o " + mo + " " + po);
    ASSERT_EQ(r.status, 0) << r.output;
    std::string why;
    const auto c = MoCatalogue::Load(mo, &why);
    ASSERT_TRUE(c) << why;
    EXPECT_EQ(Find(*c, "Refresh"), "情報の更新");
    EXPECT_EQ(Find(*c, "%1 is mounted"), "%1 はマウントされています");
    EXPECT_EQ(Find(*c, "%1 region"), "%1 領域");
    EXPECT_EQ(Find(*c, "Two\nlines"), "二\n行");
    EXPECT_EQ(Find(*c, "Untranslated"), "(none)");
    EXPECT_EQ(Find(*c, "Fuzzy"), "(none)");  // msgfmt leaves fuzzy entries out
}

TEST(MoReader, RefusesEveryTruncationOfAValidFile) {
    const std::string full = BuildMo(kSmall);
    ASSERT_TRUE(Parse(full));
    // The last string's NUL is the file's last byte, so no proper prefix is whole.
    for (size_t n = 0; n < full.size(); ++n) EXPECT_FALSE(Parse(full.substr(0, n))) << n << " bytes";
}

struct HostileCase {
    const char* name;
    // Changes a valid file (built from kSmall) into the hostile one.
    std::function<void(std::string&)> mutate;
    const char* reason;  // part of the refusal
};

TEST(MoReader, RefusesStructurallyBrokenFiles) {
    const uint32_t n = uint32_t(kSmall.size());
    const HostileCase cases[] = {
        {"wrong magic", [](std::string& f) { f[0] = 'x'; }, "not a compiled gettext catalogue"},
        {"revision 2", [](std::string& f) { Put32(f, 4, 2u << 16, false); }, "revision"},
        {"count of 2^32-1", [](std::string& f) { Put32(f, 8, 0xffffffffu, false); }, "past the end"},
        {"original table past the end", [](std::string& f) { Put32(f, 12, uint32_t(f.size() - 8), false); },
         "past the end"},
        {"translation table offset at 4 GiB", [](std::string& f) { Put32(f, 16, 0xfffffff8u, false); },
         "past the end"},
        // offset + length wraps around 2^32: must not be read as a short string near the start.
        {"string length wrapping around",
         [](std::string& f) {
             Put32(f, 28 + 8, 0xfffffff0u, false);
             Put32(f, 28 + 8 + 4, 0x20, false);
         },
         "past the end"},
        {"string without its NUL",
         [n](std::string& f) {
             // Lengthen the first translation by one byte: it then ends on the next string's
             // first byte instead of a NUL.
             const size_t at = 28 + 8 * n + 8;
             Put32(f, at, uint32_t(uint8_t(f[at])) + 1, false);
         },
         "NUL"},
        {"charset other than UTF-8",
         [](std::string& f) {
             const size_t at = f.find("UTF-8");
             f.replace(at, 5, "EUCJP");
         },
         "charset"},
    };
    for (const HostileCase& c : cases) {
        std::string file = BuildMo(kSmall);
        c.mutate(file);
        std::string why;
        EXPECT_FALSE(Parse(file, &why)) << c.name;
        EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
    }
}

TEST(MoReader, DropsTranslationsThatWouldChangeWhatATextDoes) {
    const std::vector<Entry> entries = {
        {"Kept %1", "残る %1"},
        {"Missing placeholder %1", "引数なし"},
        {"No placeholder", "余計な %1"},
        {"Swapped %1", "%2 に"},
        {"Both %1 %2", "%2 と %1"},  // reordered: allowed
        {"Invalid UTF-8", "\xe6\x9c"},
        {"Overlong", "\xc0\xaf"},
        {"Surrogate", "\xed\xa0\x80"},
        {"Escape", "\x1b[2J消去"},
        {"C1 control",
         "\xc2\x9b"
         "2J"},
        {"Tab and newline", "一\t二\n"},
    };
    const auto c = Parse(BuildMo(entries));
    ASSERT_TRUE(c);
    EXPECT_EQ(Find(*c, "Kept %1"), "残る %1");
    EXPECT_EQ(Find(*c, "Both %1 %2"), "%2 と %1");
    EXPECT_EQ(Find(*c, "Tab and newline"), "一\t二\n");
    for (const char* dropped : {"Missing placeholder %1", "No placeholder", "Swapped %1", "Invalid UTF-8",
                                "Overlong", "Surrogate", "Escape", "C1 control"})
        EXPECT_EQ(Find(*c, dropped), "(none)") << dropped;
    EXPECT_EQ(c->Dropped(), 8u);
}

TEST(MoReader, RandomDamageNeverYieldsAnUnsafeText) {
    // Bytes flipped anywhere in a valid file: the reader refuses the file or serves texts that are
    // clean UTF-8 with their msgid's placeholders. Under the sanitizer build this also shows that
    // no read leaves the file.
    const std::string valid = BuildMo(kSmall);
    std::mt19937 rng(20240601);
    size_t accepted = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string file = valid;
        const int flips = 1 + int(rng() % 4);
        for (int k = 0; k < flips; ++k) file[rng() % file.size()] = char(rng());
        if (rng() % 8 == 0) file.resize(rng() % file.size());
        const auto c = Parse(file);
        if (!c) continue;
        ++accepted;
        for (const Entry& e : kSmall) {
            const std::string msgid = e.original.substr(0, e.original.find('\0'));
            if (const char* t = c->Find(msgid)) {
                EXPECT_TRUE(qv::text::IsCleanUtf8(t)) << round;
                EXPECT_TRUE(qv::text::SamePlaceholders(msgid, t)) << round;
            }
        }
    }
    EXPECT_GT(accepted, 0u) << "no damaged file was accepted; the invariant was never checked";
}

TEST(MoReader, LoadRefusesWhatIsNoRegularFile) {
    std::string why;
    EXPECT_FALSE(MoCatalogue::Load("/nonexistent/quorvane.mo", &why));
    EXPECT_FALSE(MoCatalogue::Load("/dev/zero", &why));
    EXPECT_EQ(why, "not a regular file");
}

struct RuleCase {
    const char* language;
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    const char* expect;  // catalogue language, "" for the English msgids
};

// Catalogues that exist in these cases: Japanese, German, and Brazilian Portuguese only.
const RuleCase kRuleCases[] = {
    // No language set: the untranslated English texts.
    {"", "", "", "", ""},
    {"", "", "", "C", ""},
    {"", "", "", "POSIX", ""},
    {"", "", "", "C.UTF-8", ""},
    {"", "", "", "POSIX.UTF-8@x", ""},
    // Japanese locales, whatever the codeset.
    {"", "", "", "ja_JP.UTF-8", "ja"},
    {"", "", "", "ja_JP.eucJP", "ja"},
    {"", "", "", "ja", "ja"},
    // English, and every language without a catalogue: the msgids.
    {"", "", "", "en_US.UTF-8", ""},
    {"", "", "", "en_GB", ""},
    {"", "", "", "fr_FR.UTF-8", ""},
    {"", "", "", "pt_PT.UTF-8", ""},
    // A language with a catalogue uses it; a modifier and a codeset do not hide it.
    {"", "", "", "de_DE.UTF-8@euro", "de"},
    {"", "", "", "pt_BR.UTF-8", "pt_BR"},
    // LC_ALL, then LC_MESSAGES, then LANG.
    {"", "ja_JP.UTF-8", "", "en_US.UTF-8", "ja"},
    {"", "", "en_US.UTF-8", "ja_JP.UTF-8", ""},
    {"", "C", "", "ja_JP.UTF-8", ""},
    {"", "", "C.UTF-8", "ja_JP.UTF-8", ""},
    {"", "", "ja_JP.UTF-8", "C", "ja"},
    // LANGUAGE: ignored when the locale is plain C or unset, honoured otherwise (C.UTF-8 too).
    {"ja", "", "", "", ""},
    {"ja", "", "", "C", ""},
    {"ja", "POSIX", "", "en_US.UTF-8", ""},
    {"ja", "", "", "C.UTF-8", "ja"},
    {"en", "", "", "ja_JP.UTF-8", ""},
    {"fr:ja", "", "", "en_US.UTF-8", "ja"},
    {"fr:en:ja", "", "", "ja_JP.UTF-8", ""},
    {"fr:it", "", "", "ja_JP.UTF-8", ""},
    {"C:de", "", "", "en_US.UTF-8", ""},
    {"::", "", "", "ja_JP.UTF-8", "ja"},
    // A name that is no language never becomes a path.
    {"../../../tmp/x:ja", "", "", "en_US.UTF-8", "ja"},
    {"", "", "", "../ja", ""},
};

TEST(LanguageRule, EnvironmentToCatalogue) {
    const std::set<std::string> present = {"ja", "de", "pt_BR"};
    for (const RuleCase& c : kRuleCases) {
        std::vector<std::string> asked;
        const auto has = [&](const std::string& l) {
            asked.push_back(l);
            return present.count(l) > 0;
        };
        const qv::text::LocaleEnvironment env{c.language, c.lcAll, c.lcMessages, c.lang};
        EXPECT_EQ(qv::text::ChooseLanguage(env, has), c.expect)
            << "LANGUAGE=" << c.language << " LC_ALL=" << c.lcAll << " LC_MESSAGES=" << c.lcMessages
            << " LANG=" << c.lang;
        for (const std::string& a : asked)
            EXPECT_EQ(
                a.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-@"),
                std::string::npos)
                << "asked about " << a;
    }
}

TEST(LanguageRule, NoCatalogueAtAllMeansEnglish) {
    const auto none = [](const std::string&) { return false; };
    EXPECT_EQ(qv::text::ChooseLanguage({"", "", "", ""}, none), "");
    EXPECT_EQ(qv::text::ChooseLanguage({"", "", "", "ja_JP.UTF-8"}, none), "");
}

TEST(Format, FillsPlaceholdersInOnePass) {
    struct Case {
        const char* pattern;
        std::vector<std::string> args;
        const char* expect;
    };
    const Case cases[] = {
        {"%1 MB以下のサイズを入力してください", {"2593"}, "2593 MB以下のサイズを入力してください"},
        {"%2 と %1", {"a", "b"}, "b と a"},
        {"%1", {"%2"}, "%2"},  // an argument is never read again
        {"%1 and %3", {"a"}, "a and %3"},
        {"100%", {}, "100%"},
        {"%", {}, "%"},
        {"%0 %1", {"a"}, "%0 a"},
        {"%L1", {"7"}, "7"},
        {"%10|%1", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "ten"}, "ten|1"},
        {"%1%1", {"x"}, "xx"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qv::FormatArgs(c.pattern, c.args.data(), c.args.size()), c.expect) << c.pattern;
    EXPECT_EQ(qv::Format("%1 of %2 (%3)", 3, std::string("five"), "x"), "3 of five (x)");
}

class Catalogues : public ::testing::Test {
  protected:
    void TearDown() override {
        qv::text::SetCatalogueDirectoryForTesting("");
        qv::text::SelectLanguage("ja_JP.UTF-8");
    }
};

TEST_F(Catalogues, TrSpeaksTheSelectedLanguage) {
    // The catalogues the build compiled, found as a program in the build tree finds them.
    ASSERT_NE(qv::text::CatalogueFile("ja"), "") << "the build compiles po/ja.po";
    qv::text::SelectLanguage("ja_JP.UTF-8");
    EXPECT_EQ(qv::text::CurrentLanguage(), "ja");
    const char* japanese = qv::Tr("Start");
    EXPECT_EQ(std::string(japanese), "開始");
    EXPECT_EQ(qv::Format(qv::Tr("Enter a size of %1 MB or less"), 2593),
              "2593 MB以下のサイズを入力してください");

    qv::text::SelectLanguage("en_US.UTF-8");
    EXPECT_EQ(qv::text::CurrentLanguage(), "");
    EXPECT_EQ(std::string(qv::Tr("Start")), "Start");
    // A text handed out before the change stays valid.
    EXPECT_EQ(std::string(japanese), "開始");

    qv::text::SelectLanguage("ja_JP.UTF-8");
    EXPECT_EQ(std::string(qv::Tr("No such text")), "No such text");
}

// The window's and the commands' texts as the program has always shown them in Japanese, word
// for word (typos included): a catalogue edit that rewords one is caught here, not by a user.
TEST_F(Catalogues, TheProgramsJapaneseTextsStayAsTheyWere) {
    qv::text::SelectLanguage("ja_JP.UTF-8");
    ASSERT_EQ(qv::text::CurrentLanguage(), "ja");
    struct Row {
        const char* english;
        const char* japanese;
    };
    const Row rows[] = {
        {"Could not create the partition", "パーティションを作成できませんでした"},
        {"Unallocated", "未割り当て"},
        {"Unformatted", "未フォーマット"},
        {"FAT32 format", "FAT32フォーマット"},
        {"Size (MB)", "指定サイズ(MB)"},
        {"Volume label", "ボリュームラベル"},
        {"Quick format", "クイックフォーマット"},
        {"Start", "開始"},
        {"Click a region to select it", "領域をクリックして選択してください"},
        {"Enter a size within the range above", "上の範囲から選んで入力してください"},
        {"May be left blank", "空白のままでもかまいません"},
        {"Finishes at once: the data area is not cleared", "データ領域を初期化しないのですぐに終わります"},
        {"Start formatting", "フォーマットを開始します"},
        {"Bonus", "おまけ"},
        {"Please wait...", "しばしお待ちください・・・"},
        {"Updating...", "更新中です"},
        {"Initialising the data area", "データ領域を初期化しています"},
        {"Creating the partition", "パーティションを作成しています"},
        {"Could not find the new volume", "ドライブが特定できませんでした!!"},
        {"Formatting", "フォーマットしています"},
        {"Could not format the partition", "パーティションをフォーマットできませんでした"},
        {"Format complete", "フォーマットが終了しました"},
        {"Deleting the partition erases all the data on it. Continue?",
         "パーティションを削除するとパーティション上のデータがすべて失われます。続行しますか?"},
        {"Delete the last partition first", "最後尾のパーティションから削除してください"},
        {"Could not delete the partition", "パーティションを削除できませんでした"},
        {"Initialising the drive erases not only the selected partition but every partition on the drive. "
         "Initialise the drive?",
         "ドライブを初期化すると選択したパーティションだけではなくドライブ上のパーティション全てが失われます"
         "。ドライブを初期化しますか?"},
        {"Could not initialise the drive", "ドライブを初期化できませんでした"},
        {"The partitions are broken.\nInitialise the drive and try again.",
         "パーティションが崩壊しています。\nドライブを初期化してからやり直してください。"},
        {"No medium in the drive", "メディア未挿入!!"},
        {"Drive", "物理ドライブ"},
        {"Partition info", "パーティション情報 "},
        {"Refresh", "情報の更新"},
        {"Delete partition", "パーティション削除"},
        {"Initialise drive", "ドライブ初期化"},
        {"Max size", "最大サイズ"},
        {"Min size", "最小サイズ"},
        {"&Stop", "中止(&S)"},
        {"Stop clearing the data area", "テータ領域の初期化を中止します"},
        {"The data area has not been fully cleared yet. Stop anyway?",
         "テータ領域は未だ全て初期化されていませんが中止しますか?"},
        {"Stopping clearing the data area", "テータ領域の初期化を中止しています"},
        {"Ready to format", "フォーマット可能"},
        {"Choose the drive to format", "フォーマットする物理ドライブを選択してください"},
        {"Use only when the drive's partition table is broken",
         "ドライブのパーティション構成が崩壊したときのみ行ってください"},
        {"Update to the latest version?", "最新バージョンにUpdateしますか?"},
        {"About Quorvane", "バージョン情報"},
        {"Update complete. The new version takes effect the next time Quorvane starts.",
         "Update完了! 新バージョンは次回起動時から有効になります"},
        {"Could not connect to the Internet. Try again later.",
         "インターネット接続失敗! しばらくしてからやり直してください"},
        {"You already have the latest version.", "既に最新バージョンです"},
    };
    for (const Row& r : rows) EXPECT_EQ(std::string(qv::Tr(r.english)), r.japanese) << r.english;
    EXPECT_EQ(qv::Format(qv::Tr("Enter a size of %1 MB or less"), 2593),
              "2593 MB以下のサイズを入力してください");
    EXPECT_EQ(qv::Format(qv::Tr("Enter a size of %1 MB or more"), 255),
              "255 MB以上のサイズを入力してください");
}

TEST_F(Catalogues, ABrokenCatalogueFallsBackToEnglish) {
    TempDir dir;
    std::filesystem::create_directories(dir.File("ja/LC_MESSAGES"));
    {
        std::ofstream f(dir.File("ja/LC_MESSAGES/quorvane.mo"), std::ios::binary);
        f << BuildMo(kSmall).substr(0, 40);
    }
    qv::text::SetCatalogueDirectoryForTesting(dir.File(""));
    qv::text::SelectLanguage("ja_JP.UTF-8");
    EXPECT_EQ(qv::text::CurrentLanguage(), "");
    EXPECT_EQ(std::string(qv::Tr("Start")), "Start");

    // The same folder with a whole catalogue: used at once.
    std::filesystem::create_directories(dir.File("de/LC_MESSAGES"));
    {
        std::ofstream f(dir.File("de/LC_MESSAGES/quorvane.mo"), std::ios::binary);
        f << BuildMo({{"Start", "Beginnen"}});
    }
    qv::text::SelectLanguage("de_DE.UTF-8");
    EXPECT_EQ(qv::text::CurrentLanguage(), "de");
    EXPECT_EQ(std::string(qv::Tr("Start")), "Beginnen");
}

// FAT labels hold code page 932; libblkid gives their bytes, which are shown decoded. Other types'
// labels are UTF-8 already, and bytes that are no CP932 stay as they are for the printer to escape.
TEST(Cp932, VolumeLabelsAreShownDecoded) {
    struct Case {
        const char* type;
        std::string label, shown;
    };
    const Case cases[] = {
        {"vfat", "\x83\x89\x83\x78\x83\x8b", "ラベル"},
        {"vfat", "\xb1\xb2", "ｱｲ"},  // half-width katakana, one byte each
        {"vfat", "DATA", "DATA"},
        {"vfat", "A\x1b[B", "A\x1b[B"},
        {"vfat", "AB\x83", "AB\x83"},  // a lead byte without its trail byte
        {"vfat", "\xff", "\xff"},
        {"ext4", "\x83\x89", "\x83\x89"},
        {"exfat", "ラベル", "ラベル"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qv::LabelForDisplay(c.type, c.label), c.shown) << c.type << " " << c.label;
    std::string text;
    EXPECT_TRUE(qv::DecodeCp932("", &text));
    EXPECT_EQ(text, "");
}

}  // namespace
