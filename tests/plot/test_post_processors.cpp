// The post-processing steps on their own and in the chains the measurement tab builds, with their
// parameters in real input widgets, read at every run.
#include "plot/PlotInvertPostProcessor.h"
#include "plot/PlotScaleOffsetPostProcessor.h"
#include "plot/PlotToPhasorPostProcessor.h"
#include "ui/UIWidgetFor.h"

#include <QtTest>

#include <cmath>

namespace {

// X values are 0.1 × index, so verifyTimesKept can check that a processor changed only the y
// values.
QVector<QPointF> pointsOf(const QVector<double>& ys)
{
    QVector<QPointF> points;
    for (int i = 0; i < ys.size(); ++i)
        points.append(QPointF(0.1 * i, ys.at(i)));
    return points;
}

QVector<double> yOf(const QVector<QPointF>& points)
{
    QVector<double> ys;
    for (const QPointF& point : points)
        ys.append(point.y());
    return ys;
}

// Exact comparison works because both sides compute 0.1 * i with the same expression.
void verifyTimesKept(const QVector<QPointF>& points)
{
    for (int i = 0; i < points.size(); ++i)
        QCOMPARE(points.at(i).x(), 0.1 * i);
}

// Compares with a tolerance for the sine of angles that are exact in degrees.
void compareValues(const QVector<double>& actual, const QVector<double>& expected)
{
    // Sizes are compared first; QCOMPARE returns on a mismatch, so the loop below never indexes
    // past expected.
    QCOMPARE(actual.size(), expected.size());
    for (int i = 0; i < actual.size(); ++i) {
        QVERIFY2(std::abs(actual.at(i) - expected.at(i)) < 1e-9,
                 qPrintable(QString("value %1: %2, expected %3")
                                .arg(i)
                                .arg(actual.at(i), 0, 'g', 12)
                                .arg(expected.at(i))));
    }
}

} // namespace

class TestPostProcessors : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void invert();
    void scaleOffset();
    void parametersAreReadAtEveryRun();
    void numbersFromText_data();
    void numbersFromText();
    void phasor_data();
    void phasor();
    void phasorOfNoRevolution_data();
    void phasorOfNoRevolution();
    void emptyPoints();
    void chains();
};

// numbersFromText changes the default locale for each row; this resets it to C after every test
// function so later tests parse in C.
void TestPostProcessors::cleanup()
{
    QLocale::setDefault(QLocale::c());
}

void TestPostProcessors::invert()
{
    UIWidgetFor<QCheckBox> enable;
    PlotInvertPostProcessor invert(&enable);
    QVector<QPointF> points = pointsOf({2, -3});
    double magnitude = 3.0;

    // With the checkbox unchecked, the values stay as they were. In both runs invert leaves
    // magnitude untouched.
    invert.process(points, magnitude);
    QCOMPARE(yOf(points), (QVector<double>{2, -3}));
    QCOMPARE(magnitude, 3.0);

    enable.setValue(true);
    invert.process(points, magnitude);
    QCOMPARE(yOf(points), (QVector<double>{-2, 3}));
    QCOMPARE(magnitude, 3.0);
    verifyTimesKept(points);
    QVERIFY(invert.isIncremental());
}

void TestPostProcessors::scaleOffset()
{
    UIWidgetFor<QLineEdit> factor;
    UIWidgetFor<QLineEdit> offset;
    factor.setValue("2");
    offset.setValue("1");
    PlotScaleOffsetPostProcessor scaleOffset(&factor, &offset);
    QVector<QPointF> points = pointsOf({1, -2});
    double magnitude = 100.0;
    // Each y becomes y × 2 + 1: 1 gives 3 and -2 gives -3. The magnitude of 100 is replaced by the
    // largest absolute result, 3.
    scaleOffset.process(points, magnitude);
    QCOMPARE(yOf(points), (QVector<double>{3, -3}));
    QCOMPARE(magnitude, 3.0);
    verifyTimesKept(points);

    // The neutral setting changes no value but still takes the magnitude from the values.
    factor.setValue("1");
    offset.setValue("0");
    points = pointsOf({0.5, -0.25});
    magnitude = 100.0;
    scaleOffset.process(points, magnitude);
    QCOMPARE(yOf(points), (QVector<double>{0.5, -0.25}));
    // 0.5 is the larger of |0.5| and |-0.25|.
    QCOMPARE(magnitude, 0.5);
    QVERIFY(scaleOffset.isIncremental());
}

void TestPostProcessors::parametersAreReadAtEveryRun()
{
    UIWidgetFor<QDoubleSpinBox> factor;
    // QSpinBox and QDoubleSpinBox default to a range starting at 0, which would clamp the -4 row,
    // so both are widened first.
    factor.setRange(-100, 100);
    UIWidgetFor<QSpinBox> offset;
    offset.setRange(-100, 100);
    PlotScaleOffsetPostProcessor scaleOffset(&factor, &offset);
    // Values are read from the widgets on each process call. f = 2.5 gives offset int(2.5) = 2 and
    // 10 × 2.5 + 2 = 27; f = -4 gives -40 - 4 = -44.
    for (double f : {1.0, 2.5, -4.0}) {
        factor.setValue(f);
        offset.setValue(int(f));
        QVector<QPointF> points = pointsOf({10});
        double magnitude = 0.0;
        scaleOffset.process(points, magnitude);
        QCOMPARE(points.first().y(), 10 * f + int(f));
    }
}

// The input is 1 with offset 0, so the result equals the parsed factor. Text that does not parse,
// including empty text, is expected to act as a factor of 0.
void TestPostProcessors::numbersFromText_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("factor");
    QTest::addColumn<double>("expected");

    QTest::newRow("C") << "C"
                       << "2.5" << 2.5;
    // Spaces between digit groups are accepted even in the C locale.
    QTest::newRow("C, spaces between groups") << "C"
                                              << "1 000 000.5" << 1000000.5;
    QTest::newRow("German decimal comma") << "de_DE"
                                          << "2,5" << 2.5;
    QTest::newRow("German, spaces between groups") << "de_DE"
                                                   << "1 234,5" << 1234.5;
    QTest::newRow("German, no decimals") << "de_DE"
                                         << "3" << 3.0;
    QTest::newRow("not a number") << "C"
                                  << "abc" << 0.0;
    QTest::newRow("empty") << "C"
                           << "" << 0.0;
}

void TestPostProcessors::numbersFromText()
{
    QFETCH(QString, locale);
    QFETCH(QString, factor);
    QFETCH(double, expected);
    // Parsing follows the default locale set here; cleanup restores C.
    QLocale::setDefault(QLocale(locale));

    UIWidgetFor<QLineEdit> factorInput;
    factorInput.setValue(factor);
    UIWidgetFor<QLineEdit> offsetInput;
    offsetInput.setValue("0");
    PlotScaleOffsetPostProcessor scaleOffset(&factorInput, &offsetInput);
    QVector<QPointF> points = pointsOf({1});
    double magnitude = 0.0;
    scaleOffset.process(points, magnitude);
    QCOMPARE(points.first().y(), expected);
}

void TestPostProcessors::phasor_data()
{
    QTest::addColumn<QVariant>("countsPerRevolution");
    QTest::addColumn<QVector<double>>("counts");
    QTest::addColumn<QVector<double>>("expected");

    // 200 counts per revolution: a period of 800 quadrature counts, 0.45 degrees each.
    const QVector<double> table{200, 800, -200, 1000, 0, 100, 200.9, -600};
    // With 800 counts per turn: 200 → 90° → 1, 800 → 360° → 0, -200 → -1, 1000 → 450° → 1, 100 →
    // 45° → sin 45°, -600 → -270° → 1. 200.9 is expected to give exactly 1, so the fractional
    // count has no effect on the angle.
    const QVector<double> sines{1, 0, -1, 1, 0, std::sin(M_PI / 4), 1, 1};
    QTest::newRow("integer input") << QVariant(200) << table << sines;
    QTest::newRow("text input with a space") << QVariant("2 00") << table << sines;
    // A negative revolution turns the other way.
    QTest::newRow("negative") << QVariant(-200) << QVector<double>{200, -200}
                              << QVector<double>{-1, 1};
}

void TestPostProcessors::phasor()
{
    QFETCH(QVariant, countsPerRevolution);
    QFETCH(QVector<double>, counts);
    QFETCH(QVector<double>, expected);

    UIWidgetFor<QCheckBox> enable;
    UIWidgetFor<QLineEdit> cprText;
    UIWidgetFor<QSpinBox> cprNumber;
    // The range is widened so that -200 fits in the spin box.
    cprNumber.setRange(-100000, 100000);
    UIIUserInput* cpr = &cprNumber;
    // A string row drives the line edit, and any other row drives the spin box, so the processor
    // is tested with both kinds of input.
    if (countsPerRevolution.userType() == QMetaType::QString) {
        cprText.setValue(countsPerRevolution);
        cpr = &cprText;
    } else {
        cprNumber.setValue(countsPerRevolution);
    }
    PlotToPhasorPostProcessor phasor(&enable, cpr);

    QVector<QPointF> points = pointsOf(counts);
    double magnitude = 1234.0;
    // Disabled, the phasor step passes both the values and the magnitude through unchanged.
    phasor.process(points, magnitude);
    QCOMPARE(yOf(points), counts);
    QCOMPARE(magnitude, 1234.0);

    enable.setValue(true);
    phasor.process(points, magnitude);
    compareValues(yOf(points), expected);
    double largest = 0.0;
    for (double y : expected)
        largest = qMax(largest, std::abs(y));
    // Once enabled, the magnitude becomes the largest absolute result, which is 1 for the table
    // rows.
    QVERIFY(std::abs(magnitude - largest) < 1e-9);
    verifyTimesKept(points);
}

// Rows where no turn size can be worked out, either from counts per revolution or from the
// stepper's degrees per step and micro-stepping factor.
void TestPostProcessors::phasorOfNoRevolution_data()
{
    QTest::addColumn<bool>("stepper");
    QTest::addColumn<QString>("countsPerRevolution");
    QTest::addColumn<QString>("degreesPerStep");
    QTest::addColumn<QString>("microSteps");

    QTest::newRow("0 counts per revolution") << false << "0"
                                             << ""
                                             << "";
    QTest::newRow("counts per revolution not a number") << false << "none"
                                                        << ""
                                                        << "";
    QTest::newRow("micro-stepping factor 0") << true << ""
                                             << "1.8"
                                             << "0";
    QTest::newRow("0 degrees per step") << true << ""
                                        << "0"
                                        << "16";
}

void TestPostProcessors::phasorOfNoRevolution()
{
    QFETCH(bool, stepper);
    QFETCH(QString, countsPerRevolution);
    QFETCH(QString, degreesPerStep);
    QFETCH(QString, microSteps);

    UIWidgetFor<QCheckBox> enable;
    enable.setValue(true);
    UIWidgetFor<QLineEdit> cpr;
    cpr.setValue(countsPerRevolution);
    UIWidgetFor<QLineEdit> degrees;
    degrees.setValue(degreesPerStep);
    UIWidgetFor<QLineEdit> factor;
    factor.setValue(microSteps);
    // Stepper rows give no counts-per-revolution input, so only the degree and micro-step inputs
    // are left to read.
    PlotToPhasorPostProcessor phasor(&enable, stepper ? nullptr : &cpr);
    phasor.setStepperInputs(&degrees, &factor);

    QVector<QPointF> points = pointsOf({5, -70000, 12.5});
    double magnitude = 0.0;
    // Although the step is enabled, the values are expected to stay unchanged, and the magnitude
    // becomes their largest absolute value, 70000.
    phasor.process(points, magnitude);
    QCOMPARE(yOf(points), (QVector<double>{5, -70000, 12.5}));
    QCOMPARE(magnitude, 70000.0);
}

void TestPostProcessors::emptyPoints()
{
    UIWidgetFor<QCheckBox> enable;
    enable.setValue(true);
    UIWidgetFor<QLineEdit> cpr;
    cpr.setValue("200");
    UIWidgetFor<QLineEdit> factor;
    factor.setValue("3");
    UIWidgetFor<QLineEdit> offset;
    offset.setValue("7");

    QVector<QPointF> none;
    double magnitude = 5.0;
    // With no points, both processors set the magnitude to 0 instead of keeping the 5 passed in.
    PlotScaleOffsetPostProcessor(&factor, &offset).process(none, magnitude);
    QCOMPARE(magnitude, 0.0);
    magnitude = 5.0;
    PlotToPhasorPostProcessor(&enable, &cpr).process(none, magnitude);
    QCOMPARE(magnitude, 0.0);
    QVERIFY(none.isEmpty());
}

void TestPostProcessors::chains()
{
    // The quadrature tab's chain: phasor, invert, scale and offset.
    UIWidgetFor<QCheckBox> asPhasor;
    UIWidgetFor<QLineEdit> cpr;
    cpr.setValue("100");
    UIWidgetFor<QCheckBox> invert;
    UIWidgetFor<QLineEdit> factor;
    factor.setValue("10");
    UIWidgetFor<QLineEdit> offset;
    offset.setValue("-1");
    std::vector<std::unique_ptr<PlotIPostProcessor>> chain;
    chain.push_back(std::make_unique<PlotToPhasorPostProcessor>(&asPhasor, &cpr));
    chain.push_back(std::make_unique<PlotInvertPostProcessor>(&invert));
    chain.push_back(std::make_unique<PlotScaleOffsetPostProcessor>(&factor, &offset));
    // Passes the points and magnitude through each step in the order pushed, so each step sees the
    // results of the steps before it.
    const auto run = [&](QVector<double> counts, double magnitude) {
        QVector<QPointF> points = pointsOf(counts);
        for (const auto& step : chain)
            step->process(points, magnitude);
        return qMakePair(yOf(points), magnitude);
    };

    // Phasor and invert are off, so only x × 10 - 1 applies: 100 → 999 and -50 → -501. The
    // magnitude is the larger absolute value, 999.
    auto result = run({100, -50}, 100);
    QCOMPARE(result.first, (QVector<double>{999, -501}));
    QCOMPARE(result.second, 999.0);

    invert.setValue(true);
    // Inverting first gives -100 and 50, then scaling gives -1001 and 499, with magnitude 1001.
    result = run({100, -50}, 100);
    QCOMPARE(result.first, (QVector<double>{-1001, 499}));
    QCOMPARE(result.second, 1001.0);

    // 100 counts per revolution: 400 quadrature counts per turn; 100 is a quarter turn.
    asPhasor.setValue(true);
    // 100 counts is 90°, so sin = 1; -300 is -270°, which also gives 1. Inverted, both become -1,
    // and -1 × 10 - 1 = -11, with magnitude 11.
    result = run({100, -300}, 300);
    compareValues(result.first, {-11, -11});
    QCOMPARE(result.second, 11.0);
}

QTEST_MAIN(TestPostProcessors)
#include "test_post_processors.moc"
