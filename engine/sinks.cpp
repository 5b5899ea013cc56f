/*
 * Default message sink: each message is printed as one line on standard error; its icon is
 * ignored.
 */
#include "engine/sinks.h"

#include <cstdio>

namespace qv {

void StderrMessageSink::ShowMessage(MsgIcon icon, const std::string& text) {
    (void)icon;
    std::fprintf(stderr, "%s\n", text.c_str());
}

MessageSink& DefaultMessageSink() {
    static StderrMessageSink sink;
    return sink;
}

}  // namespace qv
