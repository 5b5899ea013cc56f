// The command line in both of its languages: an outcome, refusals (one the system always had, one
// added since) and a question, in the language the environment of the command chooses.
#include <gtest/gtest.h>

#include "testutil.h"

using namespace qvtest;

namespace {

struct LanguageCase {
    const char* environment;
    const char* outcome;
    const char* notLast;
    const char* notFree;   // ends the refusal of a region that is no free space
    const char* question;  // inside the question before a format
    const char* declined;
};

const LanguageCase kCases[] = {
    {"LANG=ja_JP.UTF-8", "フォーマットが終了しました", "最後尾のパーティションから削除してください",
     "は空き領域ではありません。領域は scan で確認できます。", "を FAT32 でフォーマットしますか?",
     "何も書き込まれていません。"},
    // No language set, and the C locale, which hides LANGUAGE: the untranslated English texts.
    {"", "Format complete", "Delete the last partition first", "is not free space; scan shows the regions.",
     " as FAT32? It is ", "Nothing was written."},
    {"LC_ALL=C LANGUAGE=ja LANG=ja_JP.UTF-8", "Format complete", "Delete the last partition first",
     "is not free space; scan shows the regions.", " as FAT32? It is ", "Nothing was written."},
};

TEST(CliLanguage, TextsFollowTheEnvironmentOfTheCommand) {
    for (const LanguageCase& c : kCases) {
        SCOPED_TRACE(c.environment);
        TempDir dir;
        const std::string img = dir.File("two.img"), bare = dir.File("bare.img");
        MakeImage(img, 2048ull << 20);
        MakeImage(bare, 64ull << 20);
        const std::string cli = std::string("env -u LANGUAGE -u LC_ALL -u LC_MESSAGES -u LANG ") +
                                c.environment + " " + QV_CLI + " ";
        RunResult r = RunCommand(cli + "create " + img + " --region 0 --size 300 --quick --yes");
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find(c.outcome), std::string::npos) << r.output;
        r = RunCommand(cli + "create " + img + " --region 0 --size 300 --quick --yes");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.output.find(c.notFree), std::string::npos) << r.output;
        r = RunCommand(cli + "create " + img + " --region 1 --size 300 --quick --yes");
        ASSERT_EQ(r.status, 0) << r.output;
        r = RunCommand(cli + "delete " + img + " --region 0 --yes");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.output.find(c.notLast), std::string::npos) << r.output;
        // Without a terminal and without --yes the question is shown and answered no.
        r = RunCommand(cli + "format " + bare + " < /dev/null");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.output.find(c.question), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(c.declined), std::string::npos) << r.output;
    }
}

}  // namespace
