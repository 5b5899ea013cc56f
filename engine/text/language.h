// Which catalogue the program speaks, decided from the environment by our own rule.
//
// The locale is the first non-empty one of LC_ALL, LC_MESSAGES and LANG, in that order. LANGUAGE,
// a colon-separated list of languages in the order the user prefers them, comes before the locale,
// except when the locale is plain "C" or "POSIX" (also when none of the three is set): gettext
// ignores LANGUAGE then, and so do we, so the program speaks as every other program on the machine
// does. C.UTF-8 is not plain C, so LANGUAGE is honoured with it, as glibc honours it.
//
// Each entry (the LANGUAGE entries, else the locale) is tried in turn; the first that decides wins:
//   - C, POSIX, or C/POSIX with a codeset (C.UTF-8): no language is set, so the program prints its
//     untranslated (English) texts, as every gettext program does; they are plain ASCII, which
//     such a locale's terminal can show;
//   - a language with a catalogue of its own: that catalogue. "ja_JP.UTF-8@x" tries ja_JP@x, ja_JP,
//     ja@x and ja, so po/ja.po serves every ja_* locale and po/pt_BR.po would serve pt_BR only;
//   - English (en, en_*) without a catalogue of its own: the msgids, which are the English texts;
//   - any other language: not decided here; the next entry is tried.
// When no entry decides, the program speaks English. The locales need not be generated on the
// machine: only their names are read.
#pragma once

#include <functional>
#include <string>

namespace qv::text {

// The four variables as the process sees them; an empty value counts as unset, as in POSIX.
struct LocaleEnvironment {
    std::string language;  // LANGUAGE
    std::string lcAll;     // LC_ALL
    std::string lcMessages;
    std::string lang;
};

LocaleEnvironment ProcessEnvironment();

// The language of the catalogue to use ("ja", "pt_BR"), or "" for the English msgids.
// hasCatalogue tells whether a catalogue exists for a language; it is asked only about names made
// of letters, digits, '_', '-' and '@', so a name from the environment can never become a path
// outside the catalogue folder.
std::string ChooseLanguage(const LocaleEnvironment& env,
                           const std::function<bool(const std::string&)>& hasCatalogue);

}  // namespace qv::text
