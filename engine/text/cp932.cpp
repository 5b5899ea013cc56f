#include "engine/text/cp932.h"

#include <iconv.h>

#include <algorithm>
#include <vector>

namespace qv {

bool DecodeCp932(const std::string& cp932, std::string* utf8) {
    utf8->clear();
    if (cp932.empty()) return true;
    iconv_t cd = iconv_open("UTF-8", "CP932");
    if (cd == (iconv_t)-1) return false;
    std::string in = cp932;
    // A CP932 character of one or two bytes is at most three bytes of UTF-8.
    std::vector<char> out(in.size() * 3 + 4);
    char* inp = in.data();
    size_t inLeft = in.size();
    char* outp = out.data();
    size_t outLeft = out.size();
    const size_t r = iconv(cd, &inp, &inLeft, &outp, &outLeft);
    // The end of the input: a lead byte without its trail byte is still pending here.
    const size_t flushed = r == size_t(-1) ? r : iconv(cd, nullptr, nullptr, &outp, &outLeft);
    iconv_close(cd);
    if (r == size_t(-1) || flushed == size_t(-1) || inLeft != 0) return false;
    utf8->assign(out.data(), out.size() - outLeft);
    return true;
}

std::string LabelForDisplay(const std::string& type, const std::string& label) {
    if (type != "vfat" || std::all_of(label.begin(), label.end(), [](char c) { return (c & 0x80) == 0; }))
        return label;
    std::string text;
    return DecodeCp932(label, &text) ? text : label;
}

}  // namespace qv
