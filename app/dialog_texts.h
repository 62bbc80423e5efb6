#pragma once

#include <chrono>

namespace vantrel {

// The window's texts, the same in every view. Log lines and box texts are
// fixed: tests and users look for them as they stand.
inline constexpr char kMainCaption[] = "Vantrel";
inline constexpr char kBinFilter[] = "Bin Files (*.bin)";
inline constexpr char kAllFilesFilter[] = "All Files (*)";
inline constexpr char kOpenFileCaption[] = "Open File";
inline constexpr char kFirstLine[] = "Please Open a bin file.";
inline constexpr char kLoadedBox[] = "File Loaded OK!";
inline constexpr char kRefusedBox[] = "File can not be accepted!";
inline constexpr char kLoadedLine[] = "File Loaded OK and file path:";
inline constexpr char kClickStartLine[] = "Please click 'Start' button.";
inline constexpr char kCloseDuringRun[] =
    "An upgrade is in progress. Closing now leaves the device waiting for data and it may "
    "need to be restarted. Close anyway?";
inline constexpr char kAboutMenuText[] = "About Vantrel(&A)...";  // IDS_ABOUT_MENU
inline constexpr char kAboutCaption[] = "About Quellon";
inline constexpr char kAboutText[] = "Vantrel V1.1 ";

// The system-menu command of the About item; the platform uses the low four
// bits of system commands, so any of 0x0010 to 0x001F is this one.
inline constexpr unsigned IDM_ABOUT = 0x0010;

// Made every time a file is chosen, before it is loaded.
inline constexpr std::chrono::milliseconds kFileChosenPause{100};
// How long closing waits for a cancelled run to wind up and its thread to end.
inline constexpr std::chrono::milliseconds kWorkerStopTimeout{5000};
inline constexpr std::chrono::milliseconds kWorkerFinishGrace{1000};

// The platform's progress bar before any file has given it a range.
inline constexpr unsigned kInitialProgressMax = 100;

}  // namespace vantrel
