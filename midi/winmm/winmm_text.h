#pragma once

// clang-format off
#include <windows.h>
#include <mmsystem.h>
// clang-format on

#include <optional>
#include <string>
#include <vector>

namespace vantrel::winmm {

// The text of a wide string of at most `length` characters (ends earlier at a
// NUL), as UTF-8.
std::string toUtf8(const wchar_t* text, std::size_t length);

// WinMM's own explanation of a result, as UTF-8 ("The specified device is
// already in use. ..."); names the number when WinMM has no text for it.
std::string inputErrorText(MMRESULT result);
std::string outputErrorText(MMRESULT result);

// The device's name from its capabilities; empty when WinMM does not know the
// number (the device has gone).
std::optional<std::string> inputDeviceName(unsigned number);
std::optional<std::string> outputDeviceName(unsigned number);

// Every device's name, by device number. A device whose name cannot be read is
// listed all the same, under a name made of its number.
std::vector<std::string> inputDeviceNames();
std::vector<std::string> outputDeviceNames();

}  // namespace vantrel::winmm
