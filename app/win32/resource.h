// Resource numbers, shared by vantrel.rc and the code: C preprocessor only.
#pragma once

#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif

#define IDD_ABOUT 100
#define IDS_ABOUT_MENU 101
#define IDD_MAIN 102
#define IDI_APP 128

#define IDC_DEVICE_VERSION 1000
#define IDC_FILE_VERSION 1001
#define IDC_CANCEL_RUN 1002
#define IDC_OPEN_FILE 1003
#define IDC_START 1004
#define IDC_DESCRIPTION 1005
#define IDC_RATE 1006
#define IDC_LOG 1007
#define IDC_PROGRESS 1008
#define IDC_DESCRIPTION_LABEL 1010
#define IDC_ABOUT_TEXT 1011
#define IDC_ABOUT_ICON 1012
