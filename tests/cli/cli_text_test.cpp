/*
 * Checks the text helpers of cli/format.h against tables of input and expected output: JSON string
 * quoting, terminal-safe text, hex and printable dumps of bytes, and duration formatting. Each
 * table row carries its own label, which is streamed into the failure message so that a failing
 * row names itself.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cli/format.h"
#include "engine/run_summary.h"

namespace vantrel::cli {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// One row of a table-driven text check; what is the label printed when the row fails.
struct TextCase {
    const char* what;
    std::string input;
    std::string expected;
};

TEST(JsonString, EscapesWhatJsonForbidsAndEveryByteAbove7F) {
    const std::vector<TextCase> cases = {
        {"plain text stays", "ABCDE,V1.00", "\"ABCDE,V1.00\""},
        {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
        {"short escapes", "\n\r\t", "\"\\n\\r\\t\""},
        {"other control characters", "\x01\x1f", "\"\\u0001\\u001F\""},
        {"a NUL inside the text", "a\0b"s, "\"a\\u0000b\""},
        {"DEL", "\x7f", "\"\\u007F\""},
        {"8-bit bytes as Latin-1 code points", "\x80\xe9\xff", "\"\\u0080\\u00E9\\u00FF\""},
        {"empty", "", "\"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(jsonString(c.input), c.expected) << c.what;
}

// terminalText puts '.' in place of each C0 control, DEL and C1 control (0x80 to 0x9F). It turns
// each other byte above 0x7F into its two-byte UTF-8 form: 0xE9 becomes C3 A9. ESC becomes '.', so
// "\x1b[2J" reaches the terminal as harmless text.
TEST(TerminalText, NeverPassesControlBytesAndConvertsLatin1) {
    const std::vector<TextCase> cases = {
        {"ASCII stays", "V1.00", "V1.00"},
        {"escape sequence defused", "\x1b[2J", ".[2J"},
        {"C0, DEL and C1 controls", "\x07\x7f\x9b", "..."},
        {"Latin-1 letter to UTF-8", "caf\xe9", "caf\xc3\xa9"},
        {"NUL", "a\0b"s, "a.b"},
    };
    for (const auto& c : cases) EXPECT_EQ(terminalText(c.input), c.expected) << c.what;
}

// hexBytes writes two uppercase hex digits per byte, joined by a separator that defaults to one
// space, and gives "" for no bytes. printableAscii keeps 0x41 as 'A' and shows '.' for NUL, DEL
// and both bytes above 0x7F.
TEST(HexAndPrintable, ShowEveryByte) {
    const std::vector<std::uint8_t> bytes = {0x41, 0x00, 0x7F, 0x80, 0xFF};
    EXPECT_EQ(hexBytes(bytes), "41 00 7F 80 FF");
    EXPECT_EQ(hexBytes(bytes, ""), "41007F80FF");
    EXPECT_EQ(hexBytes({}), "");
    EXPECT_EQ(printableAscii(bytes), "A....");
}

// Short durations show as seconds with one rounded decimal: 1260 ms gives 1.3 s, and 59.9 s is
// still in this form. 125 s is shown as m:ss (2:05), and 3723 s (1 h 2 min 3 s) as h:mm:ss. A
// negative duration shows as 0.0 s, and the failure message prints the duration's tick count.
TEST(FormatDuration, SecondsThenClockForm) {
    const std::vector<std::pair<Clock::Duration, std::string>> cases = {
        {0s, "0.0 s"},  {1260ms, "1.3 s"},  {59900ms, "59.9 s"},
        {125s, "2:05"}, {3723s, "1:02:03"}, {-5s, "0.0 s"},
    };
    for (const auto& [d, expected] : cases)
        EXPECT_EQ(formatDuration(d), expected) << d.count() << " us";
}

}  // namespace
}  // namespace vantrel::cli
