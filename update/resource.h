// Resource identifiers shared by the About box, the update messages and the main window.
#pragma once

namespace qv {

constexpr int IDD_ABOUTBOX = 100;  // the About box's layout
constexpr int IDS_ABOUTBOX = 101;  // "About Quorvane": the menu item that opens it
constexpr int IDS_UPDATE_DONE = 102;
constexpr int IDS_CONNECT_FAILED = 103;
constexpr int IDS_ALREADY_LATEST = 104;
constexpr int IDR_MAINFRAME = 128;  // the application icon
constexpr int IDM_ABOUTBOX = 16;    // the command that opens the About box

// Controls of the About box.
constexpr int IDC_ABOUT_TITLE = 1009;
constexpr int IDC_ABOUT_HOME = 1010;
constexpr int IDC_ABOUT_BONUS = 1020;
constexpr int IDC_UPDATE_CHECK = 1021;

}  // namespace qv
