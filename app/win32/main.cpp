#include "app/run_environment.h"
#include "app/win32/win32_app.h"

#include <shellapi.h>

#include <string>
#include <vector>

// The program's arguments come from the wide command line, so that file
// names outside the code page arrive whole.
int main() {
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::wstring> arguments;
    for (int i = 1; argv && i < count; ++i) arguments.emplace_back(argv[i]);
    if (argv) LocalFree(argv);
    vantrel::SystemEnvironment env;
    return vantrel::win32::runApplication(GetModuleHandleW(nullptr), env, arguments);
}
