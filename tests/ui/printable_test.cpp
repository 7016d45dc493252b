// The windows' messages escape and name the same characters as the tools'
// (formats/text.h), whose table of invisible characters is Qt's Unicode data.
#include "formats/text.h"
#include "ui/dialogs.h"

#include <QChar>
#include <QString>

#include <gtest/gtest.h>

TEST(Printable, TheInvisibleCharactersAreQtsControlFormatAndSeparatorCharacters)
{
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF)
            continue;  // surrogates are no characters
        const QChar::Category category = QChar::category(c);
        const bool qt = category == QChar::Other_Control || category == QChar::Other_Format
            || category == QChar::Separator_Line || category == QChar::Separator_Paragraph;
        EXPECT_EQ(psi::IsInvisibleControl(c), qt) << psi::CodePointName(c);
    }
}

TEST(Printable, WindowsNameWhatWouldTurnOrHideTheText)
{
    const struct {
        const char* text;
        const char* shown;
    } cases[] = {
        {"P\xE2\x80\xAE" "01", "PU+202E01"},
        {"\xE2\x80\x8F", "U+200F"},
        {"a\xE2\x80\xA8" "b", "aU+2028b"},
        {"tag\xF3\xA0\x80\x81", "tagU+E0001"},
        {"line\nfeed\\", "line\\nfeed\\\\"},
        {"Jos\xC3\xA9", "Jos\xC3\xA9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(psi::printable(QString::fromUtf8(c.text)).toStdString(), c.shown) << c.text;
        EXPECT_EQ(psi::Printable(c.text), c.shown) << c.text;
    }
}
