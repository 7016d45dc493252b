// The answer keys' table (formats/keynames.h, no Qt) and Qt agree: every
// name of the table is one Qt key, no two names are the same key, the
// canonical spelling is Qt's own, and the keys the windows use themselves
// are none of them.
#include "formats/keynames.h"
#include "ui/answerkeys.h"

#include <gtest/gtest.h>

#include <QKeySequence>

#include <set>

namespace {

QString qt(std::string_view name)
{
    return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
}

TEST(AnswerKeys, EachNameOfTheTableIsOneQtKeyOfItsOwn)
{
    std::set<int> keys;
    for (const std::string_view name : psi::AnswerKeyNames()) {
        SCOPED_TRACE(std::string(name));
        const std::optional<int> key = psi::KeyOfName(qt(name));
        ASSERT_TRUE(key);
        EXPECT_TRUE(keys.insert(*key).second) << "two names of the table are one key";
        // The canonical spelling is the one Qt writes for the key.
        EXPECT_EQ(QKeySequence(*key).toString(QKeySequence::PortableText), qt(name));
        EXPECT_EQ(psi::KeyOfName(qt(name).toLower()), key);
    }
    EXPECT_EQ(keys.size(), psi::AnswerKeyNames().size());
    // The keys the windows use answer nothing, and no name of the table is
    // one of them.
    for (const Qt::Key reserved : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape, Qt::Key_Tab,
                                   Qt::Key_Backtab})
        EXPECT_EQ(keys.count(static_cast<int>(reserved)), 0u) << reserved;
}

// Other spellings are the key Qt reads them as; names the table leaves out
// are no key.
TEST(AnswerKeys, AliasesAreTheKeyQtReadsAndOthersNone)
{
    for (const char* alias : {"Insert", "delete"}) {
        SCOPED_TRACE(alias);
        const std::optional<std::string_view> canonical = psi::CanonicalAnswerKey(alias);
        ASSERT_TRUE(canonical);
        EXPECT_EQ(psi::KeyOfName(alias), QKeySequence::fromString(alias, QKeySequence::PortableText)[0].key());
        EXPECT_EQ(psi::KeyOfName(alias), psi::KeyOfName(qt(*canonical)));
    }
    for (const char* other : {"Space", "Return", "Enter", "Esc", "Escape", "Tab", "KP_1", "Num+1", "Ctrl+A", "F25",
                              "+", "Ä", "", "Left Right"}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(psi::KeyOfName(QString::fromUtf8(other)));
        EXPECT_TRUE(psi::AnswerKeyNameProblem(other));
    }
}

} // namespace
