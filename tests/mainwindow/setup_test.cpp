// Whose session it is and the lab's set-up: the main window's fields reach
// the session's files, bad labels start nothing, the set-up is remembered
// per screen (the labels never), and the save dialog suggests a name.
#include "tests/support/guitestmain.h"
#include "tests/support/fakes.h"
#include "tests/support/runs.h"
#include "mainwindow/mainform.h"
#include "formats/sidecar.h"
#include "ui/labsettings.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The form with a data folder and the test's dialogs in every window.
struct Form {
    explicit Form(const QString& dataDir)
    {
        form.setClock(&clock);
        form.setDataDir(dataDir);
        form.setUnfinishedPrompt(&prompt);
        // The callback is handed the presentation window and fits it with this struct's fakes. It
        // captures this, so a Form has to stay at its address while its main form lives. The
        // constant seed makes runs repeatable.
        form.setPresentSetup([this](TFPresent& p) {
            p.session().SetSeedSource([] { return 11u; });
            p.setFileChooser(&chooser);
            p.setUserPrompt(&prompt);
        });
        form.show();
    }
    FakeClock clock;
    ScriptedUnfinishedPrompt prompt;
    FakeFileChooser chooser;
    // Declared last on purpose: members are destroyed in reverse order, so the form goes first and
    // the clock, prompt and chooser it points to outlive it.
    TMainForm form;
};

// Names only, without descending into subfolders. Hidden files are included so that a leftover dot
// file counts as a file too.
QStringList filesIn(const QString& dir)
{
    return QDir(dir).entryList(QDir::Files | QDir::Hidden);
}

} // namespace

// Qt Test runs the private slots in the order declared here. Data folders are temporary and belong
// to one test, but the settings file is shared, so a slot may find the distance and width an
// earlier one left behind.
class SetupTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { psi::EnsurePFPsi(); }
    void labelsAndSetUpReachTheFiles();
    void typedFieldsCountAsWell();
    void typedNumbersMeanWhatTheLocaleWritesThem();
    void theResumeQuestionShowsTheLabels();
    void badFieldsStartNothing_data();
    void badFieldsStartNothing();
    void theSaveDialogSuggestsFolderAndName();
    void aSettingsFileThatIsNoFileIsSaidOnce();
    void aSettingsFileTooLargeIsSetAsideUnread();
};

// Two forms run one after the other. The first lives in an inner block, so it is gone before the
// second is built, and what the second shows can only come from what was stored.
void SetupTest::labelsAndSetUpReachTheFiles()
{
    QTemporaryDir dir;
    {
        Form f(dir.path());
        // As the command line gives them (--participant P01 --session 2
        // --viewing-distance-cm 57.5 --screen-width-mm 480).
        f.form.setParticipant("P01");
        f.form.setSessionLabel("2");
        f.form.setViewingDistanceCm(57.5);
        QCOMPARE(f.form.DistanceEdit->text(), QLocale().toString(57.5));  // "57,5" under a comma locale
        f.form.setScreenWidthMm(480);
        QTest::mouseClick(f.form.GOButton, Qt::LeftButton);
        QVERIFY(f.prompt.errors.isEmpty());
        QVERIFY(f.form.FPresent);
        // The window gets ready through the event loop, so this polls while events are processed.
        // The check above has already returned from the test if there is no window to look at.
        QTRY_VERIFY(f.form.FPresent->ReadyButton->isVisible());

        const QString csv = f.form.FPresent->dataFilePath();
        QVERIFY2(QFileInfo(csv).fileName().startsWith("psi3-sub-P01-ses-2-"), qPrintable(csv));
        // Dropping the last four characters (".csv") leaves the stem that the data file shares
        // with its neighbours, to which ".session" or ".json" is then added.
        auto beside = [&](const char* extension) { return QFile::encodeName(csv.chopped(4) + extension).toStdString(); };
        const psi::StoredSessionInfo info = psi::ParseSessionFile(psi::ReadSmallFile(beside(".session")), "s");
        QCOMPARE(info.participant, std::string("P01"));
        QCOMPARE(info.session, std::string("2"));
        QCOMPARE(info.geometry.viewingDistanceCm, 57.5);
        QCOMPARE(info.geometry.widthMm, 480.0);
        // The pixel count comes from whatever screen the test runs on, so only its being known can
        // be checked.
        QVERIFY(info.geometry.widthPx > 0);
        const psi::JsonSidecar json = psi::ParseJsonSidecar(psi::ReadSmallFile(beside(".json")), "j");
        QCOMPARE(json.participant, std::string("P01"));
        QVERIFY(json.geometry == info.geometry);
        QCOMPARE(f.form.FPresent->session().Geometry().viewingDistanceCm, 57.5);
    }
    // The next start: the set-up of this screen is back, the labels are not.
    Form again(dir.path());
    QCOMPARE(again.form.DistanceEdit->text(), QLocale().toString(57.5));
    QCOMPARE(again.form.ScreenWidthEdit->text(), QStringLiteral("480"));
    QVERIFY(again.form.ParticipantEdit->text().isEmpty());
    QVERIFY(again.form.SessionEdit->text().isEmpty());
}

// Twelve hundred millimetres as a person writes them here ("1.200" in
// German, "1,200" in English), a distance with the locale's decimal mark,
// and a plain decimal with a full stop everywhere.
void SetupTest::typedNumbersMeanWhatTheLocaleWritesThem()
{
    // The separators are read from the default locale at run time, so the expected text follows
    // the machine the test runs on.
    const QLocale locale;
    const QString twelveHundred = QStringLiteral("1") + locale.groupSeparator() + QStringLiteral("200");
    const QString distance = QStringLiteral("57") + locale.decimalPoint() + QStringLiteral("5");
    // The first pass uses the locale's own writing, the second plain digits with a full stop.
    // Under a German locale "1.200" must give 1200 while "57.5" must still give 57.5, although the
    // full stop is the group separator there.
    for (const auto& [width, cm] : {std::pair{twelveHundred, distance}, std::pair{QStringLiteral("1200"),
                                                                                  QStringLiteral("57.5")}}) {
        QTemporaryDir dir;
        Form f(dir.path());
        f.form.ScreenWidthEdit->setText(width);
        f.form.DistanceEdit->setText(cm);
        QTest::mouseClick(f.form.GOButton, Qt::LeftButton);
        QVERIFY2(f.prompt.errors.isEmpty(), qPrintable(f.prompt.errors.join('\n')));
        // The expression is evaluated again until it holds. The null test comes first so that the
        // button is not reached through a window that does not exist yet.
        QTRY_VERIFY(f.form.FPresent && f.form.FPresent->ReadyButton->isVisible());
        QCOMPARE(f.form.FPresent->session().Geometry().widthMm, 1200.0);
        QCOMPARE(f.form.FPresent->session().Geometry().viewingDistanceCm, 57.5);
    }
}

void SetupTest::typedFieldsCountAsWell()
{
    QTemporaryDir dir;
    Form f(dir.path());
    QTest::keyClicks(f.form.ParticipantEdit, "S7");
    f.form.SessionEdit->clear();
    // Key clicks add to the text already there. With a remembered 57.5 in the field, typing 60
    // would give "57.560", so it is emptied first.
    f.form.DistanceEdit->clear();
    QTest::keyClicks(f.form.DistanceEdit, "60");
    QTest::mouseClick(f.form.GOButton, Qt::LeftButton);
    QVERIFY(f.prompt.errors.isEmpty());
    QTRY_VERIFY(f.form.FPresent && f.form.FPresent->ReadyButton->isVisible());
    // With a session label "-ses-" would follow S7; here the next part of the name follows at
    // once, beginning with its digit 2.
    QVERIFY(QFileInfo(f.form.FPresent->dataFilePath()).fileName().startsWith("psi3-sub-S7-2"));  // no session
    QCOMPARE(f.form.FPresent->session().Participant(), std::string("S7"));
    QCOMPARE(f.form.FPresent->session().Geometry().viewingDistanceCm, 60.0);
}

void SetupTest::theResumeQuestionShowsTheLabels()
{
    QTemporaryDir dir;
    {
        // The unfinished session is written straight through the data writer, without a window.
        // The writer's block ends before the form is built, so the writer is already destroyed
        // when the form looks into the folder.
        psi::StoredSessionInfo info;
        info.started = "2026-12-15T14:30:12.000+01:00";
        info.participant = std::string("P01");
        info.session = std::string("2");
        info.order = seriesOneThenTwo();
        // One answer: a session without any is removed, not offered.
        psi::TrialDataWriter w = psi::TrialDataWriter::Create(QFile::encodeName(dir.path()).toStdString(), info);
        psi::TrialRow first;
        first.answer = {1, 1, 1, 15, 0};
        first.time = "2026-12-15T14:30:18.000+01:00";
        w.Append(first);
    }
    Form f(dir.path());
    f.form.offerUnfinishedSessions();
    QCOMPARE(f.prompt.asked.size(), 1);
    // The start is shown as it was stored: the T becomes a space, the fraction and the offset are
    // dropped, and the time is not converted to the machine's own zone.
    QVERIFY2(f.prompt.asked[0].contains("Participant: P01\nSession: 2\nStarted: 2026-12-15 14:30:12"),
             qPrintable(f.prompt.asked[0]));
}

// Qt Test calls this for the rows of badFieldsStartNothing. Each row spoils one field only, so the
// expected message, a part of the full text, can only be about that field.
void SetupTest::badFieldsStartNothing_data()
{
    QTest::addColumn<QString>("participant");
    QTest::addColumn<QString>("session");
    QTest::addColumn<QString>("distance");
    QTest::addColumn<QString>("message");
    QTest::newRow("dash") << "P-01" << "" << "" << "the character \"-\" is not allowed";
    QTest::newRow("space in session") << "P01" << "2 b" << "" << "The session label \"2 b\"";
    // The two bytes are one character in UTF-8, and the message has to name it whole, not one byte
    // of it.
    QTest::newRow("not ASCII") << QString::fromUtf8("Jos\xC3\xA9") << "" << ""
                               << QString::fromUtf8("the character \"\xC3\xA9\" is not allowed");
    // Labels become part of file names, so one that climbs out of the data folder must be refused.
    // The full stop is reported because it is the first bad character.
    QTest::newRow("path") << "../x" << "" << "" << "the character \".\"";
    // Typed or pasted: refused as the command line refuses it, never cut.
    QTest::newRow("too long") << QString(100, QLatin1Char('P')) << "" << "" << "longer than 64 characters";
    // Named, not shown: it would turn the message's text around.
    QTest::newRow("right-to-left override") << QString::fromUtf8("P\xE2\x80\xAE" "01") << "" << ""
                                            << "The participant label \"PU+202E01\" cannot be used: the character "
                                               "U+202E is not allowed";
    // The three bytes encode U+200F, which has no visible shape: the field would look empty, so
    // the message gives the code point.
    QTest::newRow("invisible mark") << "P01" << QString::fromUtf8("\xE2\x80\x8F") << "" << "\"U+200F\"";
    QTest::newRow("distance") << "P01" << "" << "fifty" << "\"fifty\" is not a viewing distance";
    QTest::newRow("negative distance") << "P01" << "" << "-5" << "is not a viewing distance";
    // Outside the plausible range (10 to 1000 cm), said with the range.
    QTest::newRow("too close") << "P01" << "" << "5" << "is not a viewing distance in centimetres (a number from 10 to";
    QTest::newRow("too far") << "P01" << "" << "5700" << "(a number from 10 to";
}

void SetupTest::badFieldsStartNothing()
{
    QFETCH(QString, participant);
    QFETCH(QString, session);
    QFETCH(QString, distance);
    QFETCH(QString, message);
    QTemporaryDir dir;
    Form f(dir.path());
    const QString screen = psi::ScreenKey(f.form.screen());
    // Earlier tests may have stored a distance for this screen, so the check at the end compares
    // with this value and not with a fixed one.
    const psi::LabSetup before = psi::LoadLabSetup(screen);
    f.form.ParticipantEdit->setText(participant);
    f.form.SessionEdit->setText(session);
    f.form.DistanceEdit->setText(distance);
    QTest::mouseClick(f.form.GOButton, Qt::LeftButton);
    QCOMPARE(f.prompt.errors.size(), 1);
    QVERIFY2(f.prompt.errors[0].contains(message), qPrintable(f.prompt.errors[0]));
    QVERIFY(f.prompt.errors[0].contains("Nothing was started."));
    // Format characters, such as U+202E and U+200F from the rows above, must not reach the message
    // in raw form.
    for (const QChar c : f.prompt.errors[0])
        QVERIFY2(c.category() != QChar::Other_Format, qPrintable(f.prompt.errors[0]));
    QVERIFY(!f.form.FPresent);
    QVERIFY(f.form.GOButton->isEnabled());
    QVERIFY(filesIn(dir.path()).isEmpty());
    // Nothing was remembered either (an empty distance would have been).
    QCOMPARE(psi::LoadLabSetup(screen).viewingDistanceCm, before.viewingDistanceCm);
}

// Each round has its own session, window and chooser, so the folder of the first save can reach
// the second round only through what the program keeps outside them. The first round expects the
// working folder, so no earlier test may have saved results.
void SetupTest::theSaveDialogSuggestsFolderAndName()
{
    QTemporaryDir dir;
    const QString results = dir.filePath("results");
    QVERIFY(QDir().mkpath(results));
    for (int round = 0; round < 2; ++round) {
        FakeClock clock;
        FakeFileChooser chooser;
        FakeUserPrompt prompt;
        const psi::ExperimentSetup setup{std::string("P01"), std::string("2"), 0, 0, {}};
        auto owned = std::make_unique<psi::ExperimentSession>(std::string(), setup);
        // Moving the pointer into the window leaves the session where it is, so this reference
        // stays valid as long as the window lives.
        psi::ExperimentSession& session = *owned;
        TFPresent w(std::move(owned), clock);
        w.setFileChooser(&chooser);
        w.setUserPrompt(&prompt);
        bringToLastTrial(session, [](int) { return 0; });
        // The answer is queued before the clicks, because the chooser is asked while the last
        // answer is being handled.
        chooser.answers.push_back(QDir(results).filePath(round == 0 ? "first.txt" : "second.txt"));
        w.show();
        QApplication::setActiveWindow(&w);
        QVERIFY(QTest::qWaitForWindowActive(&w));
        QTRY_VERIFY(w.ReadyButton->isVisible());
        QTest::mouseClick(w.ReadyButton, Qt::LeftButton);
        QTest::mouseClick(w.StEButton, Qt::LeftButton);
        QCOMPARE(chooser.suggestions.size(), 1);
        // P01-2-YYYYMMDD-HHMM.txt from the session's start, first in the
        // working folder, then where the results went last time.
        const QFileInfo suggested(chooser.suggestions[0]);
        QVERIFY2(QRegularExpression("^P01-2-\\d{8}-\\d{4}\\.txt$").match(suggested.fileName()).hasMatch(),
                 qPrintable(suggested.fileName()));
        const QString started = QString::fromStdString(session.StartedAt());
        // A start of 2026-12-15T14:30:12 gives "2026-12-15" from its first ten characters and
        // "20261215" without the dashes.
        QVERIFY(suggested.fileName().contains(started.left(10).remove('-')));
        QCOMPARE(suggested.absolutePath(), round == 0 ? QDir::currentPath() : QFileInfo(results).absoluteFilePath());
    }
}

// The set-up cannot be remembered: the experimenter is told once, and the
// experiment starts all the same.
void SetupTest::aSettingsFileThatIsNoFileIsSaidOnce()
{
    const QString conf = psi::SettingsPath();
    QCOMPARE(conf, QSettings(QStringLiteral("psi3"), QStringLiteral("psi3")).fileName());
    QFile::remove(conf);
    // A folder at the settings path cannot be opened as a file. Any real file is removed first,
    // since it would stop the folder from being made.
    QVERIFY(QDir().mkpath(conf));
    for (int round = 0; round < 2; ++round) {
        QTemporaryDir dir;
        Form f(dir.path());
        f.form.DistanceEdit->setText(QStringLiteral("57"));
        QTest::mouseClick(f.form.GOButton, Qt::LeftButton);
        QVERIFY(f.form.FPresent);
        // The second round has a new form and a new prompt and still expects silence, so what was
        // already said is remembered beyond a single form.
        QCOMPARE(f.prompt.errors.size(), round == 0 ? 1 : 0);
        if (round == 0)
            QVERIFY2(f.prompt.errors[0].contains("The set-up cannot be remembered")
                         && f.prompt.errors[0].contains("psi3.conf"),
                     qPrintable(f.prompt.errors[0]));
    }
    // The next test writes a real file at this path, which a remaining folder would prevent.
    QVERIFY(QDir(conf).removeRecursively());
}

// A settings file of 2 MiB is not read (it would cost seconds and hundreds of
// megabytes at every start) but renamed, with a word, and a new one begun.
void SetupTest::aSettingsFileTooLargeIsSetAsideUnread()
{
    const QString conf = psi::SettingsPath();
    QVERIFY(QDir().mkpath(QFileInfo(conf).path()));
    {
        QFile big(conf);
        QVERIFY(big.open(QIODevice::WriteOnly | QIODevice::Truncate));
        big.write("[setup]\n");
        big.write(QByteArray(2 << 20, 'x'));
    }
    QTemporaryDir dir;
    Form f(dir.path());
    f.form.offerUnfinishedSessions();
    QCOMPARE(f.prompt.errors.size(), 1);
    QVERIFY2(f.prompt.errors[0].contains("larger than 1 MiB and was set aside"), qPrintable(f.prompt.errors[0]));
    // The size is that of the whole file written above: 8 bytes of heading plus 2097152, so
    // 2097160. It shows the file was renamed and not cut.
    QCOMPARE(QFileInfo(conf + ".too-large").size(), qint64(8 + (2 << 20)));
    QVERIFY(f.form.DistanceEdit->text().isEmpty());
    // The new file remembers as before.
    f.form.DistanceEdit->setText(QStringLiteral("60"));
    QTest::mouseClick(f.form.GOButton, Qt::LeftButton);
    QVERIFY(f.form.FPresent);
    // Still the one message from before: starting with the new settings file adds none.
    QCOMPARE(f.prompt.errors.size(), 1);
    QCOMPARE(psi::LoadLabSetup(psi::ScreenKey(f.form.screen())).viewingDistanceCm, 60.0);
    QVERIFY(QFile::remove(conf + ".too-large"));
}

PSI_GUI_TEST_MAIN(SetupTest)

#include "setup_test.moc"
