// Identifiers of the main window's layout and its controls.
#pragma once

// CQuorvaneDlg takes this as its IDD.
constexpr int IDD_QUORVANE_DIALOG = 102;

// Control identifiers of the main window; 1008 to 1010, 1015, 1020 and 1021 have no control here.
constexpr int IDC_DRIVE = 1000;
constexpr int IDC_PARTITION_INFO = 1001;
constexpr int IDC_START = 1002;
constexpr int IDC_DELETE = 1003;
constexpr int IDC_QUICKFORMAT = 1004;
constexpr int IDC_VOLUMELABEL = 1005;
constexpr int IDC_SIZE = 1006;
constexpr int IDC_PROGRESS = 1007;
constexpr int IDC_MAXSIZE = 1011;
constexpr int IDC_MINSIZE = 1012;
constexpr int IDC_SPIN = 1013;
constexpr int IDC_DRIVEINFO = 1014;
constexpr int IDC_FORMATGROUP = 1016;
// The status line; StatusShown reports each text it shows.
constexpr int IDC_STATUS = 1017;
constexpr int IDC_INITDRIVE = 1018;
constexpr int IDC_REFRESH = 1019;
constexpr int IDC_MAP = 1022;
