#pragma once

// clang-format off
#include <windows.h>
#include <mmsystem.h>
// clang-format on

// The program calls WinMM through import slots named __imp_<function>, which
// the import library of winmm.dll would fill. Defining those slots here, each
// holding the fake's function of the very same type, puts the fake in the
// DLL's place without touching the code that calls it.
#define VANTREL_FAKE_IMPORT(function, replacement)                                               \
    extern "C" {                                                                                 \
    extern decltype(&::function) const vantrelFakeImport_##function __asm__("__imp_" #function); \
    decltype(&::function) const vantrelFakeImport_##function = &(replacement);                   \
    }
