// Linked into the test programs of the engine and the command line: they and every command they
// run speak English, whatever the machine's environment says, so that a failure chain reads the
// same everywhere. The test that runs the command line in both languages sets its own.
#include <cstdlib>

namespace {

[[maybe_unused]] const bool kEnglish = [] {
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    setenv("LANG", "C.UTF-8", 1);
    setenv("LANGUAGE", "en", 1);
    return true;
}();

}  // namespace
