/*
 * Checks the text conversions the window relies on. fromCodePage maps each byte to the code point
 * of the same value. fromFileText does the same but also turns control bytes into dots.
 * fromSystemText and fileErrorText read UTF-8, the latter from an exception's message. Each slot
 * feeds fixed bytes and compares the QString that comes back.
 */
#include <QTest>

#include <stdexcept>
#include <string>

#include "app/file_text.h"
#include "app/native_path.h"

using namespace vantrel;

// How the window reads the file's 8-bit texts here (Latin-1, where Windows
// takes its ANSI code page) and the system's own UTF-8 texts.
class FileTextTest : public QObject {
    Q_OBJECT

private slots:
    void everyHighByteIsItsLatin1Character() {
        std::string bytes;
        // All 128 bytes from 0x80 to 0xFF in rising order, so position i holds byte 0x80 + i;
        // index 0x44, for instance, is byte 0xC4 and must come back as U+00C4.
        for (int b = 0x80; b <= 0xFF; ++b) bytes.push_back(static_cast<char>(b));
        const QString text = fromCodePage(bytes);
        QCOMPARE(text.size(), 128);
        for (int i = 0; i < 128; ++i) QCOMPARE(text.at(i).unicode(), char16_t(0x80 + i));
    }

    void shownTextsMakeControlsDots_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("shown");
        QTest::newRow("plain") << QByteArray("V1.00") << "V1.00";
        // Each of 01, newline, 1F and 7F becomes one dot, so five bytes give five characters.
        QTest::newRow("C0 controls and DEL") << QByteArray("A\x01\n\x1F\x7F", 5) << "A....";
        // These are dotted even though fromCodePage keeps them as U+0080 to U+009F.
        QTest::newRow("C1 controls 80..9F") << QByteArray("\x80\x9F") << "..";
        QTest::newRow("A0..FF are letters and signs")
            << QByteArray("\xA0\xC4\xE9\xFF") << QString::fromUtf8("\u00A0\u00C4\u00E9\u00FF");
        // A blank (0x20) is not a control and stays a blank.
        QTest::newRow("blanks from 00 model bytes stay") << QByteArray("AB D ,V1.") << "AB D ,V1.";
    }
    void shownTextsMakeControlsDots() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, shown);
        QCOMPARE(fromFileText(std::string_view(bytes.constData(), bytes.size())), shown);
    }

    void systemTextsAndErrorsAreUtf8() {
        QCOMPARE(fromSystemText("Cannot open '/tmp/\xC3\xA9t\xC3\xA9.bin': No such file"),
                 QString::fromUtf8("Cannot open '/tmp/\u00E9t\u00E9.bin': No such file"));
        const std::runtime_error error("Cannot read '/\xE4\xB8\xAD.bin': Read failed");
        // fileErrorText reads the exception's what() as UTF-8, so three bytes in the name come
        // back as one character.
        QCOMPARE(fileErrorText(error), QString::fromUtf8("Cannot read '/\u4E2D.bin': Read failed"));
    }
};

QTEST_MAIN(FileTextTest)
#include "file_text_test.moc"
