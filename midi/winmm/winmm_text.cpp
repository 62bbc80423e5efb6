/*
 * Turns WinMM result codes and device capabilities into UTF-8 text, going through each API's
 * wide-character form.
 */
#include "midi/winmm/winmm_text.h"

#include <array>
#include <cwchar>

namespace vantrel::winmm {

namespace {

std::string describe(MMRESULT result, MMRESULT(WINAPI* getText)(MMRESULT, LPWSTR, UINT)) {
    std::array<wchar_t, MAXERRORLENGTH> text{};
    // Falls back to the number when WinMM gives no text or an empty one.
    if (getText(result, text.data(), static_cast<UINT>(text.size())) == MMSYSERR_NOERROR &&
        text[0] != L'\0')
        return toUtf8(text.data(), text.size());
    return "MIDI error " + std::to_string(result);
}

}  // namespace

std::string toUtf8(const wchar_t* text, std::size_t length) {
    // Counts up to the first NUL but never past `length`, so a fixed array that fills every
    // character is read only to its end.
    const std::size_t used = wcsnlen(text, length);
    if (used == 0) return {};
    // The first call only measures the UTF-8 size; the second writes into a string of exactly that
    // size.
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(used), nullptr, 0, nullptr, nullptr);
    // A failed conversion gives an empty string.
    if (size <= 0) return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(used), out.data(), size, nullptr,
                        nullptr);
    return out;
}

std::string inputErrorText(MMRESULT result) {
    return describe(result, &midiInGetErrorTextW);
}

std::string outputErrorText(MMRESULT result) {
    return describe(result, &midiOutGetErrorTextW);
}

std::optional<std::string> inputDeviceName(unsigned number) {
    MIDIINCAPSW caps{};
    if (midiInGetDevCapsW(number, &caps, sizeof caps) != MMSYSERR_NOERROR) return std::nullopt;
    // szPname is a fixed array of MAXPNAMELEN characters.
    return toUtf8(caps.szPname, MAXPNAMELEN);
}

std::optional<std::string> outputDeviceName(unsigned number) {
    MIDIOUTCAPSW caps{};
    if (midiOutGetDevCapsW(number, &caps, sizeof caps) != MMSYSERR_NOERROR) return std::nullopt;
    return toUtf8(caps.szPname, MAXPNAMELEN);
}

std::vector<std::string> inputDeviceNames() {
    std::vector<std::string> names;
    const UINT count = midiInGetNumDevs();
    // Device numbers run from 0 to count - 1 as the system numbers them at this call.
    for (UINT k = 0; k < count; ++k)
        names.push_back(inputDeviceName(k).value_or("MIDI input " + std::to_string(k)));
    return names;
}

std::vector<std::string> outputDeviceNames() {
    std::vector<std::string> names;
    const UINT count = midiOutGetNumDevs();
    for (UINT k = 0; k < count; ++k)
        names.push_back(outputDeviceName(k).value_or("MIDI output " + std::to_string(k)));
    return names;
}

}  // namespace vantrel::winmm
