#include "updatemessages.h"

#include "autoupdater.h"
#include "resource.h"

namespace qv {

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
        default:
            return {};  // declined: the user has just answered; anything else: unknown
    }
}

}  // namespace qv
