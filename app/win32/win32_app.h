#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <vector>

#include "app/win32/main_window.h"

namespace vantrel::win32 {

struct CommandLine {
    // Set: the program ends at once with `exitCode`, after showing `text`.
    bool done = false;
    int exitCode = 0;
    std::string text;
    WindowOptions options;
};

// `arguments` without the program's name; `apis` the MIDI APIs this build
// has, "auto" first. Takes --api NAME, --help, --version and one FILE.
CommandLine parseCommandLine(const std::vector<std::wstring>& arguments,
                             const std::vector<std::string>& apis);

// The program: the common controls, then the main window until it closes.
// The exit code.
int runApplication(HINSTANCE instance, RunEnvironment& env,
                   const std::vector<std::wstring>& arguments);

// The window alone, for a program that has set its environment up.
int runMainWindow(HINSTANCE instance, RunEnvironment& env, const WindowOptions& options);

}  // namespace vantrel::win32
