#include "updatemessages.h"

#include "autoupdater.h"
#include "resource.h"

namespace qv {

namespace {

// The texts this file adds to the string table's: the question, and what a program that the
// package manager installed says instead of updating itself.
constexpr const char* kQuestion = "最新バージョンにUpdateしますか?";
constexpr const char* kPackageManaged =
    "このQuorvaneはパッケージマネージャーが管理しています。パッケージマネージャー(apt "
    "など)で更新してください";

}  // namespace

std::string LoadResString(int id) {
    switch (id) {
        case IDS_ABOUTBOX:
            return "バージョン情報";
        case IDS_UPDATE_DONE:
            return "Update完了! 新バージョンは次回起動時から有効になります";
        case IDS_CONNECT_FAILED:
            return "インターネット接続失敗! しばらくしてからやり直してください";
        case IDS_ALREADY_LATEST:
            return "既に最新バージョンです";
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
            return {MessageIcon::Information, kPackageManaged};
        default:
            // declined: the user has just answered; cancelled: nobody is left to tell; anything
            // else: unknown
            return {};
    }
}

std::string UpdateQuestionText() {
    return kQuestion;
}

}  // namespace qv
