// Every text a user reads goes through Tr: the source holds the English text (the msgid) and the
// catalogue of the language the program speaks holds its translation.
//
//     messages.ShowMessage(MsgIcon::Warning, Tr("Could not delete the partition"));
//     status.SetStatusText(Format(Tr("Enter a size of %1 MB or less"), maxMB));
//
// Catalogues are gettext .po files in po/ (po/ja.po: Japanese), compiled to
// <locale dir>/<language>/LC_MESSAGES/quorvane.mo. scripts/update-po.sh collects the msgids of
// Tr, TrNoop and QTr (the Qt front end's form, controls/qtr.h) into po/quorvane.pot and merges
// them into every po/*.po. Debugging chains that name a step ("Error in StartFormat") are not
// user texts and stay plain literals.
//
// Placeholders are %1..%99, as Qt's QString::arg has them, so one msgid serves the engine, the
// command line and the window alike. A translated text is never a printf format: a catalogue
// cannot be allowed to decide what printf reads from the stack.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

namespace qv {

// The text for msgid in the language the program speaks; msgid itself (the English text) when
// that language has no translation of it. The result lives until the process ends. The language is
// chosen from the environment at the first call (engine/text/language.h) unless one was selected.
// Safe to call from any thread.
const char* Tr(const char* msgid);

// Marks msgid for the catalogue without looking it up: for tables of texts that are passed to Tr
// later, where they are shown.
constexpr const char* TrNoop(const char* msgid) {
    return msgid;
}

// pattern with each %N (N = 1..99, also written %LN) replaced by the N-th of count arguments, in one
// pass: an argument's own % signs are never read as placeholders. A placeholder without an
// argument stays as it is.
std::string FormatArgs(std::string_view pattern, const std::string* args, size_t count);

namespace text_detail {
inline std::string Arg(std::string_view s) {
    return std::string(s);
}
inline std::string Arg(const char* s) {
    return s ? std::string(s) : std::string();
}
template <class T, class = std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                            !std::is_same_v<T, char>>>
std::string Arg(T v) {
    return std::to_string(v);
}
}  // namespace text_detail

// Format(Tr("Enter a size of %1 MB or less"), 2593): strings and integers as arguments; a number
// with decimals is formatted by the caller, in the form the text needs.
template <class... A>
std::string Format(std::string_view pattern, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
        return FormatArgs(pattern, nullptr, 0);
    } else {
        const std::string texts[] = {text_detail::Arg(args)...};
        return FormatArgs(pattern, texts, sizeof...(A));
    }
}

}  // namespace qv

// Choosing the language. Programs need none of this: the first Tr follows the environment.
namespace qv::text {

// Speaks the language that name (a language or locale name, as one LANGUAGE entry: "ja",
// "en_US.UTF-8", "C") stands for under the usual rule. For tests and for a front end that offers
// a choice of its own.
void SelectLanguage(const std::string& name);
// Follows the environment again (LANGUAGE, LC_ALL, LC_MESSAGES, LANG).
void SelectFromEnvironment();
// The language whose catalogue is in use ("ja"), or "" while the English msgids are shown, also
// when the chosen catalogue could not be read.
std::string CurrentLanguage();

// Where catalogues are looked for: <executable's folder>/<bin-to-locale path>, as installed
// (../share/locale), then, only for a program that lives in the build tree, the build tree's
// locale folder. Tests may name one folder instead; "" restores the normal search. The current
// choice is made again in the new place.
void SetCatalogueDirectoryForTesting(const std::string& dir);
// The catalogue file for language, or "" when there is none.
std::string CatalogueFile(const std::string& language);

}  // namespace qv::text
