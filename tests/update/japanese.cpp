// Linked into the update client's test programs: they and every program they start speak
// Japanese, whatever the machine's environment says, and reach the test server on 127.0.0.1
// without a proxy. LANGUAGE picks Japanese under C.UTF-8, the one locale every machine has, so
// the shells the tests start do not warn about a locale that is not generated.
#include <cstdlib>

namespace {

[[maybe_unused]] const bool kJapanese = [] {
    unsetenv("LC_MESSAGES");
    unsetenv("LANG");
    setenv("LC_ALL", "C.UTF-8", 1);
    setenv("LANGUAGE", "ja", 1);
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    return true;
}();

}  // namespace
