// A whole experiment, offscreen: a simulated observer clicks the answers,
// the clock advances by itself, the results are saved through a fake dialog.
#include "tests/support/guitestmain.h"
#include "tests/support/fakes.h"
#include "tests/support/imagecheck.h"
#include "render/plots.h"
#include "ui/saveresults.h"
#include "experiment/upresent3cat.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <vector>

class E2eTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { psi::EnsurePFPsi(); }
    void wholeExperiment();
};

void E2eTest::wholeExperiment()
{
    ErrorRecorder errors;
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("observer1");

    FakeClock clock;
    FakeFileChooser chooser;
    chooser.answers.push_back(path);
    FakeUserPrompt prompt;
    TFPresent w(std::make_unique<psi::ExperimentSession>(QFile::encodeName(dir.filePath("data")).toStdString()),
                clock);
    const psi::ExperimentSession& session = w.session();
    const psi::TPsi* psi1 = &session.Psi1();
    const psi::TPsi* psi2 = &session.Psi2();
    w.session().SetSeedSource([] { return 2024u; });
    w.setFileChooser(&chooser);
    w.setUserPrompt(&prompt);
    QSignalSpy closeSpy(&w, &TFPresent::closeRequested);

    w.show();
    QApplication::setActiveWindow(&w);
    QVERIFY(QTest::qWaitForWindowActive(&w));
    QTRY_COMPARE(session.TrialNo(), 1);
    QCOMPARE(std::count(session.Order().begin() + 1, session.Order().end(), 1), 40);
    QCOMPARE(std::count(session.Order().begin() + 1, session.Order().end(), 2), 40);

    // The answers come from the generator as the simulation draws them: after
    // the shuffle of the same seed, one per trial.
    const psi::Observer observer{203.0L, 4.0L, 3.0L};
    psi::Rng answers(2024);
    psi::ShuffledSeriesOrder(answers);
    std::vector<psi::TTrialRec> expected[3];

    // During each presentation "Ready" and the plots are hidden.
    bool hiddenWhilePresenting = true;
    clock.onRead = [&](psi::Real) {
        hiddenWhilePresenting = hiddenWhilePresenting && !w.ReadyButton->isVisible() && !w.Image2->isVisible()
            && !w.Image3->isVisible() && !w.St1Button->isVisible();
    };

    std::vector<psi::Real> entropiesBefore;
    for (int n = 1; n <= psi::kTrials; ++n) {
        QCOMPARE(session.TrialNo(), n);
        QVERIFY2(showsText(w.Image1->image(), QPoint(0, 0), 15, QStringLiteral("%1/80").arg(n)),
                 qPrintable(QString("counter before trial %1").arg(n)));
        QVERIFY(w.ReadyButton->isVisible());
        QCOMPARE(QApplication::focusWidget(), w.ReadyButton);

        const int series = session.Order()[static_cast<std::size_t>(n)];
        const psi::TPsi& engine = series == 1 ? *psi1 : *psi2;
        const int ix = engine.X();
        QCOMPARE(session.CurrentSeries(), series);
        QTest::mouseClick(w.ReadyButton, Qt::LeftButton);

        const int ir = psi::SimulatedAnswer(observer, ix, answers);
        expected[series].push_back({ix, ir});
        if (n == psi::kTrials)
            for (int x = 0; x < psi::kNX; ++x)
                entropiesBefore.push_back(engine.ExpEntropy(x));
        QPushButton* button = ir < 0 ? w.St1Button : ir == 0 ? w.StEButton : w.St2Button;
        QVERIFY(button->isVisible());
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(engine.NTrial(), static_cast<int>(expected[series].size()));
    }
    clock.onRead = nullptr;
    QVERIFY(hiddenWhilePresenting);
    QVERIFY(errors.messages.isEmpty());

    // Each engine holds its 40 answers in the order given, with its stimuli.
    for (int s : {1, 2}) {
        const psi::TPsi& engine = s == 1 ? *psi1 : *psi2;
        QCOMPARE(static_cast<int>(expected[s].size()), 40);
        QCOMPARE(engine.NTrial(), 40);
        for (int k = 1; k <= 40; ++k) {
            QCOMPARE(engine.Trial(k).ixrec, expected[s][static_cast<std::size_t>(k - 1)].ixrec);
            QCOMPARE(engine.Trial(k).irrec, expected[s][static_cast<std::size_t>(k - 1)].irrec);
        }
    }

    // The last answer chose no further stimulus, and no trial can start.
    const psi::TPsi& last = session.Order()[80] == 1 ? *psi1 : *psi2;
    for (int x = 0; x < psi::kNX; ++x)
        QCOMPARE(last.ExpEntropy(x), entropiesBefore[static_cast<std::size_t>(x)]);
    QCOMPARE(session.TrialNo(), 80);
    QVERIFY(!w.ReadyButton->isVisible());

    // The end: notice, plots, summary, file saved, "Close".
    QVERIFY(showsText(w.Image1->image(), QPoint(0, 0), 15, QStringLiteral("The Experiment Ended")));
    QVERIFY(w.Image2->isVisible() && w.Image3->isVisible() && w.Image4->isVisible());
    QVERIFY(!framedWhite(w.Image4->image()));
    QCOMPARE(chooser.calls, 1);
    QVERIFY(prompt.errors.isEmpty() && prompt.questions.isEmpty());
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(),
             psi::FormatResultsFile(psi::seriesRecords(*psi1), psi::seriesRecords(*psi2), QLocale()));

    // The simulation of the same observer and seed: the same order, answers
    // and records.
    const psi::SimulationResult sim = psi::RunSimulation(observer, 2024);
    QVERIFY(sim.order == session.Order());
    QVERIFY(sim.psi1->Trials() == psi1->Trials());
    QVERIFY(sim.psi2->Trials() == psi2->Trials());

    // Every answer is in the data file, which is complete now.
    const auto sessions = QDir(dir.filePath("data")).entryList({"*.session"});
    QCOMPARE(sessions.size(), 1);
    const psi::StoredSession data = psi::LoadStoredSession(QFile::encodeName(dir.filePath("data/" + sessions[0])).toStdString());
    QVERIFY(data.info.complete);
    QVERIFY(data.info.order == session.Order());
    QCOMPARE(data.data.rows.size(), std::size_t(80));
    for (const psi::TrialRow& row : data.data.rows) {
        const psi::TPsi& engine = row.answer.series == 1 ? *psi1 : *psi2;
        QCOMPARE(engine.Trial(row.answer.record), (psi::TTrialRec{row.answer.ix, row.answer.ir}));
        // The fake clock: each pause lasts its time plus one reading.
        QCOMPARE(row.standardMs, 2001.0);
        QCOMPARE(row.comparisonMs, 2001.0);
        QVERIFY(row.responseMs > 0);
    }

    QVERIFY(w.CloseButton->isVisible());
    QTest::mouseClick(w.CloseButton, Qt::LeftButton);
    QCOMPARE(closeSpy.count(), 1);
    QVERIFY(errors.messages.isEmpty());
}

PSI_GUI_TEST_MAIN(E2eTest)

#include "e2e_test.moc"
