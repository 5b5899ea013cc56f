// Linked into the test programs of the engine and the command line: they and every command they
// run speak English, whatever the machine's environment says, so that a failure chain reads the
// same everywhere. The test that runs the command line in both languages sets its own. They keep
// what the program saves about drives in a folder of their own (tests/privatestate.h).
#include <cstdlib>

#include "tests/privatestate.h"

namespace {

[[maybe_unused]] const bool kEnglish = [] {
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    setenv("LANG", "C.UTF-8", 1);
    setenv("LANGUAGE", "en", 1);
    qvtest::UsePrivateStateFolder();
    return true;
}();

}  // namespace
