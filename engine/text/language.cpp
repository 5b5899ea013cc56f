/*
 * Picks the catalogue language from LANGUAGE, LC_ALL, LC_MESSAGES and LANG: ChooseLanguage finds
 * the locale, splits LANGUAGE into entries, and lets Decide judge each in turn, which tries the
 * entry's Variants against the caller's hasCatalogue. A name that fails IsSafeName is never passed
 * to hasCatalogue.
 */
#include "engine/text/language.h"

#include <cstdlib>
#include <optional>
#include <vector>

namespace qv::text {

namespace {

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Only the exact names count, so C.UTF-8 is not plain C here.
bool IsPlainC(const std::string& locale) {
    return locale == "C" || locale == "POSIX";
}

// C and POSIX with or without a codeset or modifier: the locale that sets no language.
bool IsNoLanguage(const std::string& name) {
    const std::string base = name.substr(0, name.find_first_of(".@"));
    return base == "C" || base == "POSIX";
}

bool IsSafeName(const std::string& name) {
    if (name.empty()) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == '-' || c == '@';
        if (!ok) return false;
    }
    return true;
}

// ll_CC.codeset@modifier without its codeset, from the most specific form to the least.
std::vector<std::string> Variants(const std::string& name) {
    // Example: "ja_JP.UTF-8@x" gives modifier "@x", head "ja_JP" and language "ja", so ja_JP@x,
    // ja_JP, ja@x and ja; for "ja" alone, head and language are equal and the repeat is dropped.
    const size_t at = name.find('@');
    const std::string modifier = at == std::string::npos ? "" : name.substr(at);
    std::string head = name.substr(0, at);
    head = head.substr(0, head.find('.'));
    const std::string language = head.substr(0, head.find('_'));
    std::vector<std::string> out;
    auto add = [&out](const std::string& v) {
        if (IsSafeName(v) && (out.empty() || out.back() != v)) out.push_back(v);
    };
    if (!modifier.empty()) add(head + modifier);
    add(head);
    if (!modifier.empty()) add(language + modifier);
    add(language);
    return out;
}

// What one entry decides: a catalogue's language, "" for English, or nothing.
std::optional<std::string> Decide(const std::string& entry,
                                  const std::function<bool(const std::string&)>& hasCatalogue) {
    if (IsNoLanguage(entry)) return std::string();
    for (const std::string& v : Variants(entry))
        if (hasCatalogue(v)) return v;
    // The language ends at the first '_', '.' or '@', so "en_GB.UTF-8" reads as "en" and decides
    // English.
    const std::string language = entry.substr(0, entry.find_first_of("_.@"));
    if (language == "en") return std::string();
    return std::nullopt;
}

}  // namespace

LocaleEnvironment ProcessEnvironment() {
    return {Env("LANGUAGE"), Env("LC_ALL"), Env("LC_MESSAGES"), Env("LANG")};
}

std::string ChooseLanguage(const LocaleEnvironment& env,
                           const std::function<bool(const std::string&)>& hasCatalogue) {
    // With none of the three set the locale stays "C", which also makes LANGUAGE ignored below.
    std::string locale = "C";
    for (const std::string* v : {&env.lcAll, &env.lcMessages, &env.lang})
        if (!v->empty()) {
            locale = *v;
            break;
        }
    std::vector<std::string> entries;
    if (!env.language.empty() && !IsPlainC(locale)) {
        size_t from = 0;
        for (;;) {
            const size_t colon = env.language.find(':', from);
            // With no colon left, npos minus from still reaches the end of the string; empty
            // entries from "::" or a trailing colon are skipped.
            const std::string entry = env.language.substr(from, colon - from);
            if (!entry.empty()) entries.push_back(entry);
            if (colon == std::string::npos) break;
            from = colon + 1;
        }
    }
    // When LANGUAGE gave no entry, or was ignored, the locale itself is the only entry.
    if (entries.empty()) entries.push_back(locale);
    for (const std::string& entry : entries)
        if (std::optional<std::string> chosen = Decide(entry, hasCatalogue)) return *chosen;
    // No entry decided: the English msgids.
    return {};
}

}  // namespace qv::text
