#include "updatecommand.h"

#include <istream>
#include <ostream>

#include "updatemessages.h"

namespace qv {

namespace {

constexpr const char* kUsage = "usage: quorvane-cli update [--base URL] [--yes]";

bool IsWebAddress(const std::string& url) {
    return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
}

}  // namespace

int RunUpdateCommand(const std::vector<std::string>& args, CAutoUpdater::Options options, std::istream& in,
                     std::ostream& out, std::ostream& err) {
    std::string base = CAutoUpdater::DefaultBaseUrl();
    bool yes = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--yes") {
            yes = true;
        } else if (arg == "--base" && i + 1 < args.size()) {
            base = args[++i];
        } else if (arg.rfind("--base=", 0) == 0) {
            base = arg.substr(7);
        } else {
            err << kUsage << "\n";
            return 2;
        }
    }
    // Only web addresses: the base must not point the client at local files.
    if (!IsWebAddress(base)) {
        err << "--base takes an http:// or https:// address\n" << kUsage << "\n";
        return 2;
    }
    // The remote names are appended to the base, which therefore names a folder.
    if (base.back() != '/') base += '/';

    options.question = [&](const std::string& text) {
        out << text << " [y/N] " << std::flush;
        if (yes) {
            out << "y\n";
            return true;
        }
        std::string answer;
        if (!std::getline(in, answer)) {
            out << "\n";
            return false;
        }
        return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
    };

    CAutoUpdater updater(std::move(options));
    const int result = updater.RunUpdate(base);
    const UpdateMessage message = UpdateResultMessage(result);
    const int status =
        (result == UPDATE_DONE || result == UPDATE_ALREADY_LATEST || result == UPDATE_DECLINED) ? 0 : 1;
    // A failure's message goes to stderr, whatever its icon, as every command's does.
    if (message.icon != MessageIcon::None) (status == 0 ? out : err) << message.text << "\n";
    return status;
}

}  // namespace qv
