// Updates its own executable twice in one process, as the About box may, and prints each result.
//   selfupdate_driver BASE1 BASE2 PUBLIC_KEY_PEM TEMP_FOLDER
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "update/autoupdater.h"

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    std::ifstream key(argv[3]);
    qv::CAutoUpdater::Options options;
    options.publicKeyPem.assign(std::istreambuf_iterator<char>(key), std::istreambuf_iterator<char>());
    options.tempFolder = argv[4];
    options.connected = [] { return true; };
    options.question = [](const std::string&) { return true; };
    for (int i = 1; i <= 2; ++i) {
        qv::CAutoUpdater updater(options);
        std::printf("%d\n", updater.RunUpdate(argv[i]));
    }
    return 0;
}
