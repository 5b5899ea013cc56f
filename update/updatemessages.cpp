#include "updatemessages.h"

#include "autoupdater.h"
#include "engine/text/tr.h"
#include "resource.h"

namespace qv {

namespace {

// The texts this file adds to the string table's: the question, and what a program that the
// package manager installed says instead of updating itself.
constexpr const char* kQuestion = TrNoop("Update to the latest version?");
constexpr const char* kPackageManaged = TrNoop(
    "This copy of Quorvane is managed by a package manager. Update it with the package manager (apt, "
    "for example).");

}  // namespace

std::string LoadResString(int id) {
    switch (id) {
        case IDS_ABOUTBOX:
            // TRANSLATORS: the system menu's item that opens the About box.
            return Tr("About Quorvane");
        case IDS_UPDATE_DONE:
            return Tr("Update complete. The new version takes effect the next time Quorvane starts.");
        case IDS_CONNECT_FAILED:
            return Tr("Could not connect to the Internet. Try again later.");
        case IDS_ALREADY_LATEST:
            return Tr("You already have the latest version.");
        default:
            return {};
    }
}

// Texts for the user come from the string table with the information icon; the technical
// failures are fixed English texts with the error icon.
UpdateMessage UpdateResultMessage(int result) {
    switch (result) {
        case UPDATE_DONE:
            return {MessageIcon::Information, LoadResString(IDS_UPDATE_DONE)};
        case UPDATE_OFFLINE:
        case UPDATE_OPEN_FAILED:
            return {MessageIcon::Information, LoadResString(IDS_CONNECT_FAILED)};
        case UPDATE_CONFIG_FAILED:
            return {MessageIcon::Error, "ConfigDownloadFailure!"};
        case UPDATE_DOWNLOAD_FAILED:
            return {MessageIcon::Error, "FileDownloadFailure!"};
        case UPDATE_NO_VERSION:
            return {MessageIcon::Error, "NoExecutableVersion!"};
        case UPDATE_ALREADY_LATEST:
            return {MessageIcon::Information, LoadResString(IDS_ALREADY_LATEST)};
        case UPDATE_SWITCH_FAILED:
            return {MessageIcon::Error, "FileSwitchFailure!"};
        case UPDATE_PACKAGE_MANAGED:
            return {MessageIcon::Information, Tr(kPackageManaged)};
        default:
            // declined: the user has just answered; cancelled: nobody is left to tell; anything
            // else: unknown
            return {};
    }
}

std::string UpdateQuestionText() {
    return Tr(kQuestion);
}

}  // namespace qv
