// The experiment window's geometry, without a window.
#include "experiment/layout.h"

#include <QtTest>

// Checks psi::nearest and psi::layoutFor against tables of worked numbers, handling nothing but
// sizes, points and rectangles. Each function ending in _data fills a table, and Qt Test runs the
// test of the same name once for every row in it. The test fetches its columns by name, while a
// row's values must follow the order and types in which the columns were added. Declaring the
// metatype lets psi::Real be a column type.
Q_DECLARE_METATYPE(psi::Real)

class LayoutTest : public QObject {
    Q_OBJECT
private slots:
    void nearest_data();
    void nearest();
    void layout_data();
    void layout();
};

void LayoutTest::nearest_data()
{
    QTest::addColumn<psi::Real>("v");
    QTest::addColumn<int>("expected");
    // Exact halves go to the even neighbour on both sides of zero: 1.5 and 2.5 both give 2, and
    // -1.5 gives -2. The L suffix is needed because a row's value must have exactly the column's
    // type.
    QTest::newRow("0.5") << 0.5L << 0;
    QTest::newRow("1.5") << 1.5L << 2;
    QTest::newRow("2.5") << 2.5L << 2;
    QTest::newRow("430.5") << 430.5L << 430;
    QTest::newRow("286.5") << 286.5L << 286;
    QTest::newRow("287.5") << 287.5L << 288;
    QTest::newRow("-0.5") << -0.5L << 0;
    QTest::newRow("-1.5") << -1.5L << -2;
    QTest::newRow("-2.6") << -2.6L << -3;
    // Only an exact tie goes to the even side: 1e-15 above 2.5 already gives 3, so a tolerance
    // around the half would break these rows.
    QTest::newRow("just below a half") << (2.5L - 1e-15L) << 2;
    QTest::newRow("just above a half") << (2.5L + 1e-15L) << 3;
    QTest::newRow("267.87") << 267.866L << 268;
    QTest::newRow("integer") << 7.0L << 7;
}

void LayoutTest::nearest()
{
    QFETCH(psi::Real, v);
    QFETCH(int, expected);
    QCOMPARE(psi::nearest(v), expected);
}

void LayoutTest::layout_data()
{
    QTest::addColumn<QSize>("client");
    QTest::addColumn<int>("xCenter");
    QTest::addColumn<int>("yLineH");
    QTest::addColumn<int>("yLineL");
    QTest::addColumn<QRect>("image2");
    QTest::addColumn<QRect>("image3");
    QTest::addColumn<QRect>("image4");
    QTest::addColumn<QPoint>("ready");
    QTest::addColumn<QPoint>("st2");
    QTest::addColumn<QPoint>("stE");
    QTest::addColumn<QPoint>("st1");
    QTest::addColumn<QPoint>("close");

    // Three quarters of 574 is 430.5, which goes to the even 430.
    QTest::newRow("800x574") << QSize(800, 574) << 400 << 268 << 306
                             << QRect(648, 460, 152, 114) << QRect(0, 460, 152, 114)
                             << QRect(170, 57, 459, 344) << QPoint(362, 430)
                             << QPoint(622, 191) << QPoint(622, 287) << QPoint(622, 383) << QPoint(725, 0);
    // Half of an odd height is an exact half: 286.5 -> 286, 287.5 -> 288.
    QTest::newRow("800x573") << QSize(800, 573) << 400 << 267 << 306
                             << QRect(648, 459, 152, 114) << QRect(0, 459, 152, 114)
                             << QRect(171, 57, 457, 343) << QPoint(362, 430)
                             << QPoint(622, 191) << QPoint(622, 286) << QPoint(622, 382) << QPoint(725, 0);
    // The corner images keep 4:3 and touch the bottom edge: 575 / 5 = 115 high, 115 * 4 / 3 = 153
    // wide, so image2 starts at 800 - 153 = 647 and 575 - 115 = 460.
    QTest::newRow("800x575") << QSize(800, 575) << 400 << 268 << 307
                             << QRect(647, 460, 153, 115) << QRect(0, 460, 153, 115)
                             << QRect(170, 57, 460, 345) << QPoint(362, 431)
                             << QPoint(622, 192) << QPoint(622, 288) << QPoint(622, 383) << QPoint(725, 0);
    // The bare X server of the screenshots.
    QTest::newRow("1280x800") << QSize(1280, 800) << 640 << 373 << 427
                              << QRect(1067, 640, 213, 160) << QRect(0, 640, 213, 160)
                              << QRect(320, 80, 640, 480) << QPoint(602, 600)
                              << QPoint(1102, 267) << QPoint(1102, 400) << QPoint(1102, 533) << QPoint(1205, 0);
    // Odd width: the centre truncates.
    QTest::newRow("1023x767") << QSize(1023, 767) << 511 << 358 << 409
                              << QRect(819, 614, 204, 153) << QRect(0, 614, 204, 153)
                              << QRect(205, 76, 613, 460) << QPoint(474, 575)
                              << QPoint(845, 256) << QPoint(845, 384) << QPoint(845, 511) << QPoint(948, 0);
}

void LayoutTest::layout()
{
    QFETCH(QSize, client);
    // The expected points rest on these two sizes. At width 800, close sits at 800 - 75 = 725 and
    // ready at 400 - 37.5 = 362.5, which goes to the even 362.
    const psi::ExperimentLayout l = psi::layoutFor(client, QSize(75, 25), QSize(89, 25));
    // image1 needs no column, since it must fill whatever client size the row gives.
    QCOMPARE(l.image1, QRect(QPoint(0, 0), client));
    QTEST(l.xCenter, "xCenter");
    QTEST(l.yLineH, "yLineH");
    QTEST(l.yLineL, "yLineL");
    QTEST(l.image2, "image2");
    QTEST(l.image3, "image3");
    QTEST(l.image4, "image4");
    QTEST(l.ready, "ready");
    QTEST(l.st2, "st2");
    QTEST(l.stE, "stE");
    QTEST(l.st1, "st1");
    QTEST(l.close, "close");
}

QTEST_APPLESS_MAIN(LayoutTest)
#include "layout_test.moc"
