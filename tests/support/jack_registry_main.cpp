// Lists JACK's registry of servers, or clears the entries of servers that are
// gone, for the shell harness of the end-to-end tests (tests/e2e/lib.sh).
//
// usage: jack_registry_tool list | clear-stale
// clear-stale prints one line per cleared entry and exits 0 when it cleared
// any; otherwise it prints why the registry is full and exits 1. Exit 2 when
// the registry cannot be read (the reason is printed) or on a usage error.
#include <cstdio>
#include <cstring>

#include "tests/support/jack_registry.h"

namespace reg = vantrel::test::jack_registry;

int main(int argc, char** argv) {
    if (argc != 2 ||
        (std::strcmp(argv[1], "list") != 0 && std::strcmp(argv[1], "clear-stale") != 0)) {
        std::fprintf(stderr, "usage: %s list | clear-stale\n", argv[0]);
        return 2;
    }
    if (std::strcmp(argv[1], "list") == 0) {
        const auto report = reg::list();
        if (!report.ok) {
            std::printf("%s\n", report.error.c_str());
            return 2;
        }
        for (const auto& s : report.live)
            std::printf("%d %s\n", static_cast<int>(s.pid), s.name.c_str());
        return 0;
    }
    const auto report = reg::clearStale();
    for (const auto& line : reg::clearedLines(report)) std::printf("%s\n", line.c_str());
    if (!report.cleared.empty()) return 0;
    std::printf("%s\n", reg::fullReason(report).c_str());
    return report.ok ? 1 : 2;
}
