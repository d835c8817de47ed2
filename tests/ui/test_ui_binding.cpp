/*
 * Exercises the widget-to-property layer with Qt Test: input wrappers and their numbered change
 * relays, bindings between an input and a key of a Properties container, enablers that switch
 * other widgets from an input's value, validators with their correction tips, info tips, and a
 * name register of inputs. Each test function runs in a fresh top-level window that init creates,
 * shows and waits to be active, and that cleanup destroys together with every widget parented to
 * it, so tests never delete their widgets themselves. Helpers in the anonymous namespace build
 * each input type, simulate keystrokes and focus moves, find tips by their kind property and fire
 * tip timers at once. Data-driven tests pair a _data function filling rows with a test that
 * fetches them.
 */
#include "Properties.h"
#include "device/VelmoraDriverAnalogMUX.h"
#include "device/VelmoraDriverPWM.h"
#include "device/VelmoraDriverSampling.h"
#include "ui/UIDoubleValidator.h"
#include "ui/UIIValidator.h"
#include "ui/UIInfoTip.h"
#include "ui/UIPropertyBinding.h"
#include "ui/UISignalRelay.h"
#include "ui/UIUserInputRegister.h"
#include "ui/UIWidgetEnabler.h"
#include "ui/UIWidgetFor.h"
#include "ui/UIWidgetValidator.h"

#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <map>
#include <memory>

// Keys of a container used only here, one per value type the widgets edit.
class TestKeys
{
public:
    // Plain ints, so the keys pass wherever the container and binding take an int; across the
    // tests Flag backs a check box, Choice a combo box, Count a spin box, Level a double spin box
    // and Text a line edit.
    enum Key { Flag = 0, Choice = 1, Count = 2, Level = 3, Text = 4 };
};
using TestContainer = Properties<TestKeys>;
using TestBinding = UIPropertyBinding<TestKeys>;

// Keeps Count at most 100 by rewriting it after each write, as a block's per-write hook may.
class ClampingContainer : public Properties<TestKeys>
{
protected:
    // For a write of 150 to Count, value reads 150 and the hook writes 100; that nested write
    // reaches the hook again, finds 100 not above 100 and stops, so the clamp cannot loop. The
    // bool argument is ignored.
    void propertySet(int key, bool) override
    {
        if (key == TestKeys::Count && value(key).toInt() > 100)
            setValue(key, 100);
    }
};

// Records what a container tells its observers.
template <class Traits> class CountingObserver : public Properties<Traits>::IChangeObserver
{
public:
    // Appends every notified key, duplicates kept, so tests can count how often one key was
    // reported.
    void propertyChanged(int key, const QVariant&) override { changedKeys.append(key); }
    // Records keys for which the container reported an adjustment message.
    void propertyAdjusted(int key, const QString&) override { adjustedKeys.append(key); }
    void propertiesDestroyed(Properties<Traits>*) override {}

    QList<int> changedKeys;
    QList<int> adjustedKeys;
};

// Which of an input's relays fired.
class RelayRecorder
{
public:
    // Spies only on kinds 0, 1, 2, 3, 10 and 11; count on any other kind throws, since map::at
    // finds no entry. Signals emitted before construction are not recorded, so the recorder must
    // be built just before the action under test.
    explicit RelayRecorder(UIIWidget* input)
    {
        for (int kind : {0, 1, 2, 3, 10, 11})
            m_spies[kind] =
                std::make_unique<QSignalSpy>(input->relay(kind), &UISignalRelay::signal);
    }

    // Walks the map in ascending key order, so the result lists kinds sorted, such as {0, 1, 2,
    // 11}; expected lists in the data rows must use that order.
    QList<int> fired() const
    {
        QList<int> kinds;
        for (const auto& spy : m_spies) {
            if (!spy.second->isEmpty())
                kinds.append(spy.first);
        }
        return kinds;
    }
    int count(int kind) const { return m_spies.at(kind)->count(); }
    // Empties each spy but keeps it connected, so later signals count from zero.
    void clear()
    {
        for (auto& spy : m_spies)
            spy.second->clear();
    }

private:
    std::map<int, std::unique_ptr<QSignalSpy>> m_spies;
};

// Accepts numbers up to a limit and corrects larger ones to it.
class LimitValidator : public UIIValidator
{
public:
    explicit LimitValidator(int limit)
        : m_limit(limit)
    {
    }

    // With limit 100, 99 returns true and leaves corrected and message untouched, while 150 sets
    // corrected to 100 and message to "At most 100.". Text that toInt cannot read counts as 0 and
    // passes.
    bool validate(const QVariant& value, QVariant& corrected, QString& message) const override
    {
        if (value.toInt() <= m_limit)
            return true;
        corrected = m_limit;
        message = QStringLiteral("At most %1.").arg(m_limit);
        return false;
    }

private:
    int m_limit;
};

// Refuses everything, its own correction included.
class RefuseAllValidator : public UIIValidator
{
public:
    // Returns false on every call and proposes the opposite truth value, so a check box's true is
    // corrected to false; if that correction were validated in turn it would be refused again,
    // which calls lets a test detect.
    bool validate(const QVariant& value, QVariant& corrected, QString& message) const override
    {
        corrected = !value.toBool();
        message = QStringLiteral("Never right.");
        ++calls;
        return false;
    }
    // Mutable so the const validate can count; widgetValidatorDoesNotRecurse expects one call per
    // user toggle.
    mutable int calls = 0;
};

// Target for the string-based SLOT connections that connectChanged makes; calls counts deliveries.
class Receiver : public QObject
{
    Q_OBJECT

public:
    int calls = 0;

public slots:
    void onChanged() { ++calls; }
};

namespace {
// The five widget types, by class name; the combo box offers One [1], Two [2], Three [3].
UIIWidget* createInput(const QString& type, QWidget* parent)
{
    // Any name not matched below, "QLineEdit" included, yields a line edit.
    if (type == "QCheckBox")
        return new UIWidgetFor<QCheckBox>(parent);
    if (type == "QComboBox") {
        auto* combo = new UIWidgetFor<QComboBox>(parent);
        combo->addItem("One", 1);
        combo->addItem("Two", 2);
        combo->addItem("Three", 3);
        return combo;
    }
    // The 0 to 1000 range matters: the beyond-range rows store 5000 or 70000 and expect the
    // display clamped to 1000.
    if (type == "QSpinBox") {
        auto* spin = new UIWidgetFor<QSpinBox>(parent);
        spin->setRange(0, 1000);
        return spin;
    }
    // Six decimals let the rows tell a value the box holds exactly, 1.234568, from one it can only
    // show rounded, 1.23456789.
    if (type == "QDoubleSpinBox") {
        auto* spin = new UIWidgetFor<QDoubleSpinBox>(parent);
        spin->setRange(-100, 100);
        spin->setDecimals(6);
        return spin;
    }
    return new UIWidgetFor<QLineEdit>(parent);
}

// Every input exposes its widget through object(); qobject_cast gives null if that object is not a
// widget.
QWidget* widgetOf(UIIUserInput* input)
{
    return qobject_cast<QWidget*>(input->object());
}

// True for the widgets userEdit types text into, the only ones it finishes with Return.
bool isTextInput(QWidget* widget)
{
    return qobject_cast<QAbstractSpinBox*>(widget) || qobject_cast<QLineEdit*>(widget);
}

// Changes the value as a user does: a check box is toggled, a combo box moves one item down, a
// spin box or line edit gets "42" typed over its text. finish also presses Return.
void userEdit(QWidget* widget, bool finish, const QString& typed = QStringLiteral("42"))
{
    // Space toggles a focused check box; Down moves a combo box to the next item.
    if (qobject_cast<QCheckBox*>(widget)) {
        QTest::keyClick(widget, Qt::Key_Space);
    } else if (qobject_cast<QComboBox*>(widget)) {
        QTest::keyClick(widget, Qt::Key_Down);
    } else {
        // Ctrl+A then Backspace empties the field first, so the typed text replaces the old one: a
        // spin box holding 7 ends at 42, not 742.
        QTest::keyClick(widget, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(widget, Qt::Key_Backspace);
        QTest::keyClicks(widget, typed);
    }
    // Return goes only to text inputs; a check or combo box change is complete after its single
    // key.
    if (finish && isTextInput(widget))
        QTest::keyClick(widget, Qt::Key_Return);
}

// Gives widget the keyboard focus and then takes it away again, as clicking elsewhere does.
bool focusAndLeave(QWidget* widget, QWidget* elsewhere)
{
    // Focus moves arrive through the window system, so each step waits until the widget reports
    // focus; qWaitFor gives up after its default timeout and the helper then returns false.
    widget->setFocus(Qt::OtherFocusReason);
    if (!QTest::qWaitFor([widget] { return widget->hasFocus(); }))
        return false;
    elsewhere->setFocus(Qt::OtherFocusReason);
    return QTest::qWaitFor([elsewhere] { return elsewhere->hasFocus(); });
}

// Looks at direct children of parent only, because tips are parented to the window rather than to
// the field they flag; a label counts only when its InfoTip property equals kind, so plain labels
// and tips of the other kind are skipped.
QList<QLabel*> tipsOf(QWidget* parent, int kind)
{
    QList<QLabel*> tips;
    const QList<QLabel*> labels =
        parent->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
    for (QLabel* label : labels) {
        if (label->property("InfoTip").isValid() && label->property("InfoTip").toInt() == kind)
            tips.append(label);
    }
    return tips;
}

// Lets a tip's timer run out without waiting for it.
void expire(UIInfoTip* tip)
{
    // A failing QVERIFY returns from this helper only. Invoking the timer's timeout signal makes
    // the tip react as if its interval had passed, and flushing deferred deletions means a tip
    // destroyed through deleteLater is gone before the caller checks its guard.
    QVERIFY(tip->expiryTimer());
    QVERIFY(QMetaObject::invokeMethod(tip->expiryTimer(), "timeout"));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

bool sameImage(const QPixmap& shown, const QString& path)
{
    // Premultiplied on both sides: a pixmap drops the colour of fully transparent pixels.
    const QImage expected = QImage(path).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // A path that does not load gives a null image and false, so a missing resource can never
    // match an empty pixmap.
    return !expected.isNull() &&
           shown.toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied) == expected;
}
} // namespace

// QTEST_MAIN runs the private slots in declaration order, each test function wrapped by init and
// cleanup.
class TestUIBinding : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    // inputs on their own
    void relayKinds_data();
    void relayKinds();
    void valuesAndTexts_data();
    void valuesAndTexts();
    void comboBoxAddsEachDataOnce();
    void connectChangedReachesReceiver();
    void triggerOnForwardsFinishedChanges();
    void focusLossEmitsKind3();

    // bindings
    void userEditWritesKey_data();
    void userEditWritesKey();
    void containerWriteUpdatesWidget_data();
    void containerWriteUpdatesWidget();
    void loadedBlockUpdatesWidgets();
    void commitShowsWhatContainerKept();
    void validationOnFocusLossShowsAdjustment();
    void bindingOutlivesContainer();
    void containerOutlivesWidget();
    void bindingDeletedOrReplaced();
    void emptyComboBoxKeepsStoredValue();
    void comboBoxKeepsReadBackValueItLacks();
    void comboBoxKeepsValueOfRemovedItem();
    void spinBoxKeepsValueBeyondItsRange_data();
    void spinBoxKeepsValueBeyondItsRange();

    // enablers
    void enablerModes_data();
    void enablerModes();
    void enableWhenChangedFollowsLastSeenValue();
    void enablerPairFollowsEveryToggle();
    void enablerSurvivesGoneTargetsAndDiesWithSource();

    // validators
    void widgetValidatorCorrects_data();
    void widgetValidatorCorrects();
    void widgetValidatorDoesNotRecurse();
    void doubleValidatorFixup_data();
    void doubleValidatorFixup();
    void doubleValidatorWhileTyping_data();
    void doubleValidatorWhileTyping();

    // info tips and the register
    void infoTipShowsAndExpires_data();
    void infoTipShowsAndExpires();
    void infoTipReplacesSameKindOnly();
    void userInputRegister();

private:
    // Recreated for every test function; owning it through unique_ptr lets cleanup delete it with
    // all the widgets a test parented to it.
    std::unique_ptr<QWidget> m_pWindow;
};

// Registers the compiled velmora resources so the :/rc/ icon paths can load, and makes C the
// default locale so numbers format with a dot, as expected texts such as "1.23457" and "-1e+10"
// assume.
void TestUIBinding::initTestCase()
{
    Q_INIT_RESOURCE(velmora);
    QLocale::setDefault(QLocale::c());
}

// The window must be active before a test starts, or focusAndLeave could not move keyboard focus
// between its children.
void TestUIBinding::init()
{
    m_pWindow = std::make_unique<QWidget>();
    m_pWindow->resize(400, 300);
    m_pWindow->show();
    m_pWindow->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_pWindow.get()));
}

// Deleting the window destroys every widget a test created on it; the flush then runs pending
// deleteLater requests before the next test starts.
void TestUIBinding::cleanup()
{
    m_pWindow.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// ---- inputs on their own ----

void TestUIBinding::relayKinds_data()
{
    // Each row lists exactly the relay kinds that must fire. Kind 2 fires in every row and 10 only
    // for program writes; 0 fires only for the user's keys; 11 for user actions except typing into
    // a line edit; 1 on a finished user edit and on a program write to a check or combo box.
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("action");
    QTest::addColumn<QList<int>>("kinds");

    // user: a finished edit; typing: keystrokes without Return; program: setValue.
    QTest::newRow("check box, user") << "QCheckBox"
                                     << "user" << QList<int>{0, 1, 2, 11};
    QTest::newRow("check box, program") << "QCheckBox"
                                        << "program" << QList<int>{1, 2, 10};
    QTest::newRow("combo box, user") << "QComboBox"
                                     << "user" << QList<int>{0, 1, 2, 11};
    QTest::newRow("combo box, program") << "QComboBox"
                                        << "program" << QList<int>{1, 2, 10};
    QTest::newRow("spin box, typing") << "QSpinBox"
                                      << "typing" << QList<int>{0, 2, 11};
    QTest::newRow("spin box, user") << "QSpinBox"
                                    << "user" << QList<int>{0, 1, 2, 11};
    QTest::newRow("spin box, program") << "QSpinBox"
                                       << "program" << QList<int>{2, 10};
    QTest::newRow("double spin box, typing") << "QDoubleSpinBox"
                                             << "typing" << QList<int>{0, 2, 11};
    QTest::newRow("double spin box, user") << "QDoubleSpinBox"
                                           << "user" << QList<int>{0, 1, 2, 11};
    QTest::newRow("double spin box, program") << "QDoubleSpinBox"
                                              << "program" << QList<int>{2, 10};
    QTest::newRow("line edit, typing") << "QLineEdit"
                                       << "typing" << QList<int>{0, 2};
    QTest::newRow("line edit, user") << "QLineEdit"
                                     << "user" << QList<int>{0, 1, 2, 11};
    QTest::newRow("line edit, program") << "QLineEdit"
                                        << "program" << QList<int>{2, 10};
}

void TestUIBinding::relayKinds()
{
    QFETCH(QString, type);
    QFETCH(QString, action);
    QFETCH(QList<int>, kinds);

    UIIWidget* input = createInput(type, m_pWindow.get());
    widgetOf(input)->show();
    RelayRecorder recorder(input);
    // Picks a value of the type each widget holds: true, item data 2, the text "42" or the number
    // 42.
    if (action == "program") {
        const QVariant next = type == "QCheckBox"   ? QVariant(true)
                              : type == "QComboBox" ? QVariant(2)
                              : type == "QLineEdit" ? QVariant("42")
                                                    : QVariant(42);
        input->setValue(next);
        QCOMPARE(recorder.count(10), 1);
    } else {
        // Typing rows pass finish as false, so no Return is pressed and kind 1 must stay silent
        // for the text inputs.
        userEdit(widgetOf(input), action == "user");
    }
    QCOMPARE(recorder.fired(), kinds);
}

void TestUIBinding::valuesAndTexts_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QVariant>("set");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valueSet");

    // valueSet: kind 10 fired and the widget shows the value. Otherwise the widget holds the value
    // it cannot show: value() reports it, the widget shows no item or the nearest it can.
    QTest::newRow("check box on") << "QCheckBox" << QVariant(true) << QVariant(true) << "On"
                                  << true;
    QTest::newRow("check box off")
        << "QCheckBox" << QVariant(false) << QVariant(false) << "Off" << true;
    // 3 is the data of the third item, so the text is its label "Three".
    QTest::newRow("combo box item") << "QComboBox" << QVariant(3) << QVariant(3) << "Three" << true;
    // 99 matches no item: value() still gives 99 while the text is empty and no kind 10 fires.
    QTest::newRow("combo box unknown")
        << "QComboBox" << QVariant(99) << QVariant(99) << "" << false;
    QTest::newRow("spin box") << "QSpinBox" << QVariant(42) << QVariant(42) << "42" << true;
    // 5000 is above the 0 to 1000 range: the box displays 1000 and valueText gives "1000", yet
    // value() keeps 5000.
    QTest::newRow("spin box beyond range")
        << "QSpinBox" << QVariant(5000) << QVariant(5000) << "1000" << false;
    QTest::newRow("double spin box")
        << "QDoubleSpinBox" << QVariant(1.234568) << QVariant(1.234568) << "1.23457" << true;
    // valueText gives "1.23457" for both double rows, so it cannot tell them apart; only valueSet
    // shows that 1.23456789 could not be displayed in six decimals.
    QTest::newRow("double spin box beyond decimals")
        << "QDoubleSpinBox" << QVariant(1.23456789) << QVariant(1.23456789) << "1.23457" << false;
    QTest::newRow("double spin box large")
        << "QDoubleSpinBox" << QVariant(-99.5) << QVariant(-99.5) << "-99.5" << true;
    QTest::newRow("line edit") << "QLineEdit" << QVariant("some text") << QVariant("some text")
                               << "some text" << true;
}

void TestUIBinding::valuesAndTexts()
{
    QFETCH(QString, type);
    QFETCH(QVariant, set);
    QFETCH(QVariant, value);
    QFETCH(QString, text);
    QFETCH(bool, valueSet);

    UIIWidget* input = createInput(type, m_pWindow.get());
    // Starts the combo box on index 1, "Two", so both the 3 and the 99 rows have to replace a
    // shown item.
    if (type == "QComboBox")
        static_cast<QComboBox*>(widgetOf(input))->setCurrentIndex(1);
    RelayRecorder recorder(input);
    input->setValue(set);
    QCOMPARE(input->value(), value);
    QCOMPARE(input->valueText(), text);
    // showsValue and kind 10 must agree: a value the widget cannot display fires no kind 10.
    QCOMPARE(recorder.count(10), valueSet ? 1 : 0);
    QCOMPARE(input->showsValue(), valueSet);
}

// The wrapper's addItem skips an item whose data is already present: "Again" with data 2 is
// dropped, three items remain, and index 1 keeps the first label given for 2.
void TestUIBinding::comboBoxAddsEachDataOnce()
{
    auto* combo = new UIWidgetFor<QComboBox>(m_pWindow.get());
    combo->addItem("Voltage", 1);
    combo->addItem("Positive current (log)", 2);
    combo->addItem("Again", 2);
    combo->addItem("Negative current (log)", 3);
    QCOMPARE(combo->count(), 3);
    QCOMPARE(combo->itemText(1), QString("Positive current (log)"));
}

void TestUIBinding::connectChangedReachesReceiver()
{
    // The measurement tab redraws on kind 0 of its check boxes: the user's toggles only.
    auto* box = new UIWidgetFor<QCheckBox>(m_pWindow.get());
    Receiver receiver;
    box->connectChanged(&receiver, SLOT(onChanged()), UIIUserInput::UserEditing);
    // A second connection, for kind 99, must fire on neither action below, or calls would reach 2.
    box->connectChanged(&receiver, SLOT(onChanged()), 99);
    // A program write must not reach a UserEditing connection.
    box->setValue(true);
    QCOMPARE(receiver.calls, 0);
    userEdit(box, true);
    QCOMPARE(receiver.calls, 1);

    // ... and on kind 1 of its line edits: once editing ends.
    auto* edit = new UIWidgetFor<QLineEdit>(m_pWindow.get());
    Receiver finished;
    edit->connectChanged(&finished, SLOT(onChanged()), UIIUserInput::ChangeFinished);
    // Keystrokes without Return leave a ChangeFinished connection silent.
    userEdit(edit, false);
    QCOMPARE(finished.calls, 0);
    QTest::keyClick(edit, Qt::Key_Return);
    QCOMPARE(finished.calls, 1);
}

void TestUIBinding::triggerOnForwardsFinishedChanges()
{
    auto* edit = new UIWidgetFor<QLineEdit>(m_pWindow.get());
    auto* spin = new UIWidgetFor<QSpinBox>(m_pWindow.get());
    // After triggerOn(spin), a finished change in the spin box fires kind 1 on the line edit and
    // nothing else, since fired() must be exactly {1}; typing alone in the spin box relays
    // nothing.
    edit->triggerOn(spin);
    RelayRecorder recorder(edit);
    userEdit(spin, false);
    QCOMPARE(recorder.count(1), 0);
    QTest::keyClick(spin, Qt::Key_Return);
    QCOMPARE(recorder.fired(), QList<int>{1});
}

void TestUIBinding::focusLossEmitsKind3()
{
    // The push button exists only to take the focus, so that the line edit loses it and fires kind
    // 3.
    auto* edit = new UIWidgetFor<QLineEdit>(m_pWindow.get());
    auto* other = new QPushButton("other", m_pWindow.get());
    edit->show();
    other->show();
    RelayRecorder recorder(edit);
    QVERIFY(focusAndLeave(edit, other));
    QCOMPARE(recorder.count(3), 1);
}

// ---- bindings ----

void TestUIBinding::userEditWritesKey_data()
{
    // whileEditing is the stored value after keystrokes without Return, finished the value after
    // Return or, for check and combo boxes, after their single key.
    QTest::addColumn<QString>("type");
    QTest::addColumn<int>("key");
    QTest::addColumn<QVariant>("initial");
    QTest::addColumn<QVariant>("whileEditing");
    QTest::addColumn<QVariant>("finished");

    // Spin boxes write at each keystroke and end at 42 before Return; a line edit writes only when
    // editing ends, so its whileEditing is still "start".
    QTest::newRow("check box writes at once")
        << "QCheckBox" << int(TestKeys::Flag) << QVariant(false) << QVariant(true)
        << QVariant(true);
    // The box starts on data 1, and Down moves it to data 2, which is written at once.
    QTest::newRow("combo box writes at once")
        << "QComboBox" << int(TestKeys::Choice) << QVariant(1) << QVariant(2) << QVariant(2);
    QTest::newRow("spin box writes every step")
        << "QSpinBox" << int(TestKeys::Count) << QVariant(7) << QVariant(42) << QVariant(42);
    QTest::newRow("double spin box writes every step")
        << "QDoubleSpinBox" << int(TestKeys::Level) << QVariant(1.5) << QVariant(42.0)
        << QVariant(42.0);
    QTest::newRow("line edit writes when editing ends")
        << "QLineEdit" << int(TestKeys::Text) << QVariant("start") << QVariant("start")
        << QVariant("42");
}

void TestUIBinding::userEditWritesKey()
{
    QFETCH(QString, type);
    QFETCH(int, key);
    QFETCH(QVariant, initial);
    QFETCH(QVariant, whileEditing);
    QFETCH(QVariant, finished);

    CountingObserver<TestKeys> observer;
    TestContainer container;
    // The key is written before bind, so binding must copy the stored value into the widget.
    container.setValue(key, initial);
    UIIWidget* input = createInput(type, m_pWindow.get());
    TestBinding::bind(input, &container, key);
    QCOMPARE(input->value(), initial);
    // Attached after binding, so the observer records only what the edit causes.
    container.addObserver(&observer);
    userEdit(widgetOf(input), false);
    QCOMPARE(container.value(key), whileEditing);
    // A line edit must not write before Return, not even an intermediate text such as "4".
    if (type == "QLineEdit")
        QVERIFY(observer.changedKeys.isEmpty());
    // For check and combo boxes the finished value is already stored, so no Return is sent.
    if (isTextInput(widgetOf(input)))
        QTest::keyClick(widgetOf(input), Qt::Key_Return);
    QCOMPARE(container.value(key), finished);
    QCOMPARE(input->value(), finished);
    container.removeObserver(&observer);
}

void TestUIBinding::containerWriteUpdatesWidget_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<int>("key");
    QTest::addColumn<QVariant>("stored");

    QTest::newRow("check box") << "QCheckBox" << int(TestKeys::Flag) << QVariant(true);
    QTest::newRow("combo box") << "QComboBox" << int(TestKeys::Choice) << QVariant(3);
    QTest::newRow("spin box") << "QSpinBox" << int(TestKeys::Count) << QVariant(250);
    QTest::newRow("double spin box") << "QDoubleSpinBox" << int(TestKeys::Level) << QVariant(-2.25);
    QTest::newRow("line edit") << "QLineEdit" << int(TestKeys::Text) << QVariant("loaded");
}

void TestUIBinding::containerWriteUpdatesWidget()
{
    QFETCH(QString, type);
    QFETCH(int, key);
    QFETCH(QVariant, stored);

    CountingObserver<TestKeys> observer;
    TestContainer container;
    UIIWidget* input = createInput(type, m_pWindow.get());
    // The observer and recorder are attached after bind, so the only events they see come from the
    // container write below.
    TestBinding* binding = TestBinding::bind(input, &container, key);
    container.addObserver(&observer);
    RelayRecorder recorder(input);

    container.setValue(key, stored);
    QCOMPARE(input->value(), stored);
    QCOMPARE(container.value(key), stored);
    // Showing a stored value never writes it back, and no user-change reaction fires.
    QCOMPARE(observer.changedKeys, (QList<int>{key}));
    QCOMPARE(recorder.count(0), 0);
    QCOMPARE(recorder.count(11), 0);
    // Exactly one kind 10: the widget took the stored value once.
    QCOMPARE(recorder.count(10), 1);
    // The binding's updating state must be cleared once it has pushed the container value into the
    // widget.
    QVERIFY(!binding->isUpdating());
    container.removeObserver(&observer);
}

void TestUIBinding::loadedBlockUpdatesWidgets()
{
    CountingObserver<VelmoraDriverPWMTraits> observer;
    VelmoraDriverPWM pwm;
    auto* sweep = new UIWidgetFor<QCheckBox>(m_pWindow.get());
    auto* duty = new UIWidgetFor<QSpinBox>(m_pWindow.get());
    duty->setRange(0, 100);
    UIPropertyBinding<VelmoraDriverPWMTraits>::bind(sweep, &pwm, VelmoraDriverPWM::PwmSweep);
    UIPropertyBinding<VelmoraDriverPWMTraits>::bind(duty, &pwm, VelmoraDriverPWM::Pwm1DutyCycle);
    // A fresh VelmoraDriverPWM holds 50 for Pwm1DutyCycle, which the bound spin box shows as soon
    // as it is bound.
    QCOMPARE(duty->value(), QVariant(50));

    VelmoraDriverPWM loaded;
    loaded.setValue(VelmoraDriverPWM::PwmSweep, true);
    loaded.setValue(VelmoraDriverPWM::Pwm1DutyCycle, 75);
    pwm.addObserver(&observer);
    RelayRecorder sweepRelays(sweep);
    // assign copies every key of loaded into pwm; the bound widgets follow it without firing their
    // user-change relays 0 and 11.
    pwm.assign(loaded);

    QCOMPARE(sweep->value(), QVariant(true));
    QCOMPARE(duty->value(), QVariant(75));
    QCOMPARE(pwm.values(), loaded.values());
    // Every key once from the assignment; the bound ones are not written back.
    QCOMPARE(observer.changedKeys.count(VelmoraDriverPWM::PwmSweep), 1);
    QCOMPARE(observer.changedKeys.count(VelmoraDriverPWM::Pwm1DutyCycle), 1);
    QCOMPARE(observer.changedKeys.count(VelmoraDriverPWM::PwmFrequency), 1);
    QCOMPARE(sweepRelays.count(0), 0);
    QCOMPARE(sweepRelays.count(11), 0);
    pwm.removeObserver(&observer);
}

void TestUIBinding::commitShowsWhatContainerKept()
{
    ClampingContainer container;
    container.setValue(TestKeys::Count, 10);
    auto* spin = new UIWidgetFor<QSpinBox>(m_pWindow.get());
    spin->setRange(0, 1000);
    TestBinding::bind(spin, &container, TestKeys::Count);

    // Typing 150 and Return writes 150, which the container's hook clamps to 100; the spin box
    // must then show the 100 the container kept, not the typed 150.
    userEdit(spin, true, "150");
    QCOMPARE(container.value(TestKeys::Count), QVariant(100));
    QCOMPARE(spin->value(), QVariant(100));
}

void TestUIBinding::validationOnFocusLossShowsAdjustment()
{
    // A sweep output limits the sampling period; leaving any bound field validates the block.
    VelmoraDriverSampling sampling;
    sampling.setValue(VelmoraDriverSampling::SweepActive, true);
    auto* period = new UIWidgetFor<QComboBox>(m_pWindow.get());
    // Item data equals the item's index, so a period value selects the item at the same position.
    for (int index = 0; index < VelmoraDriverSampling::PeriodCount; ++index)
        period->addItem(VelmoraDriverSampling::periodLabelOf(index), index);
    auto* count = new UIWidgetFor<QSpinBox>(m_pWindow.get());
    count->setRange(100, 25000);
    period->move(100, 50);
    count->move(100, 100);
    period->show();
    count->show();
    UIPropertyBinding<VelmoraDriverSamplingTraits>::bind(period, &sampling,
                                                         VelmoraDriverSampling::SamplePeriod);
    UIPropertyBinding<VelmoraDriverSamplingTraits>::bind(count, &sampling,
                                                         VelmoraDriverSampling::SampleCount);

    // Selects data 1 and then, with Down, data 2, which is written without an error tip: choosing
    // a period alone does not validate the block.
    period->setValue(1);
    QTest::keyClick(period, Qt::Key_Down);
    QCOMPARE(sampling.value(VelmoraDriverSampling::SamplePeriod), QVariant(2));
    QVERIFY(tipsOf(m_pWindow.get(), UIInfoTip::Error).isEmpty());

    RelayRecorder countRelays(count);
    // Leaving the count field validates the whole block: with the sweep active, period 2 is raised
    // to SweepMinimumPeriod, and the period box follows to "500 us".
    QVERIFY(focusAndLeave(count, period));
    QCOMPARE(countRelays.count(3), 1);
    QCOMPARE(sampling.value(VelmoraDriverSampling::SamplePeriod),
             QVariant(VelmoraDriverSampling::SweepMinimumPeriod));
    QCOMPARE(period->value(), QVariant(VelmoraDriverSampling::SweepMinimumPeriod));
    QCOMPARE(period->currentText(), QString("500 us"));

    const QList<QLabel*> tips = tipsOf(m_pWindow.get(), UIInfoTip::Error);
    QCOMPARE(tips.count(), 1);
    QCOMPARE(tips.first()->toolTip(), QString("The minimum sample period is limited to 500 us."));
    // The tip sits 12 px left of and 8 px above the field it flags: for the period box at (100,
    // 50) it lands at (88, 42).
    QCOMPARE(tips.first()->pos(), period->pos() - QPoint(12, 8));
    auto* tip = qobject_cast<UIInfoTip*>(tips.first());
    QVERIFY(tip);
    // The error tip expires after 5000 ms; firing its timer must destroy it, which the QPointer
    // guard shows.
    QCOMPARE(tip->expiryTimer()->interval(), 5000);
    QPointer<QLabel> guard(tip);
    expire(tip);
    QVERIFY(guard.isNull());
}

void TestUIBinding::bindingOutlivesContainer()
{
    auto container = std::make_unique<VelmoraDriverPWM>();
    auto* duty = new UIWidgetFor<QSpinBox>(m_pWindow.get());
    auto* other = new QPushButton(m_pWindow.get());
    duty->show();
    other->show();
    auto* binding = UIPropertyBinding<VelmoraDriverPWMTraits>::bind(
        duty, container.get(), VelmoraDriverPWM::Pwm1DutyCycle);
    QVERIFY(binding->container() == container.get());

    // After the container is destroyed the binding reports no container; a user edit, a program
    // write and focus loss then leave the spin box working on its own with 12.
    container.reset();
    QVERIFY(!binding->container());
    userEdit(duty, true);
    duty->setValue(12);
    QVERIFY(focusAndLeave(duty, other));
    QCOMPARE(duty->value(), QVariant(12));
}

void TestUIBinding::containerOutlivesWidget()
{
    CountingObserver<VelmoraDriverPWMTraits> observer;
    VelmoraDriverPWM pwm;
    pwm.addObserver(&observer);
    auto* duty = new UIWidgetFor<QSpinBox>(m_pWindow.get());
    UIPropertyBinding<VelmoraDriverPWMTraits>::bind(duty, &pwm, VelmoraDriverPWM::Pwm2DutyCycle);
    delete duty;

    observer.changedKeys.clear();
    pwm.setValue(VelmoraDriverPWM::Pwm2DutyCycle, 33);
    // Setting 33 and then assigning a default block change Pwm2DutyCycle twice, the two
    // notifications expected below.
    pwm.assign(VelmoraDriverPWM());
    // No binding is left to write back.
    QCOMPARE(observer.changedKeys.count(VelmoraDriverPWM::Pwm2DutyCycle), 2);
    pwm.removeObserver(&observer);
}

void TestUIBinding::bindingDeletedOrReplaced()
{
    TestContainer container;
    container.setValue(TestKeys::Count, 1);
    container.setValue(TestKeys::Level, 2);
    auto* spin = new UIWidgetFor<QSpinBox>(m_pWindow.get());
    spin->setRange(0, 1000);

    QPointer<QObject> first = TestBinding::bind(spin, &container, TestKeys::Count);
    QCOMPARE(spin->value(), QVariant(1));
    // Binding the same input again destroys the first binding, so its QPointer turns null, and
    // shows the new key's value 2.
    TestBinding* second = TestBinding::bind(spin, &container, TestKeys::Level);
    QVERIFY(first.isNull());
    QCOMPARE(spin->binding(), static_cast<UIIBinding*>(second));
    QCOMPARE(spin->value(), QVariant(2));
    // The edit to 42 goes to Level only; Count keeps 1.
    userEdit(spin, true);
    QCOMPARE(container.value(TestKeys::Level), QVariant(42));
    QCOMPARE(container.value(TestKeys::Count), QVariant(1));

    // Deleted behind the input's back: the input carries on unbound.
    delete second;
    QVERIFY(!spin->binding());
    // Typing 7 and setting 9 write nothing to the container, and its later write of 5 no longer
    // reaches the spin box.
    userEdit(spin, true, "7");
    spin->setValue(9);
    QCOMPARE(container.value(TestKeys::Level), QVariant(42));
    container.setValue(TestKeys::Level, 5);
    QCOMPARE(spin->value(), QVariant(9));
}

void TestUIBinding::emptyComboBoxKeepsStoredValue()
{
    TestContainer container;
    container.setValue(TestKeys::Choice, 3);
    auto* combo = new UIWidgetFor<QComboBox>(m_pWindow.get());
    // Binding an empty box must not write an index of -1 or an empty value back; Choice stays 3.
    TestBinding::bind(combo, &container, TestKeys::Choice);
    QCOMPARE(container.value(TestKeys::Choice), QVariant(3));

    QCOMPARE(combo->currentIndex(), -1);
    combo->addItem("One", 1);
    // "One", data 1, does not match the stored 3, so nothing is selected; adding "Three" selects
    // it.
    QCOMPARE(combo->currentIndex(), -1);
    combo->addItem("Three", 3);
    QCOMPARE(container.value(TestKeys::Choice), QVariant(3));
    QCOMPARE(combo->currentText(), QString("Three"));

    // Once the box offers items, the user's choice is written.
    QTest::keyClick(combo, Qt::Key_Down);
    // Down from "Three", the last item, changes nothing and Choice stays 3; Up then selects "One"
    // and writes 1.
    QCOMPARE(container.value(TestKeys::Choice), QVariant(3));
    QTest::keyClick(combo, Qt::Key_Up);
    QCOMPARE(container.value(TestKeys::Choice), QVariant(1));
}

void TestUIBinding::comboBoxKeepsReadBackValueItLacks()
{
    // The MUX box offers the current functions only once the extension module is known; the
    // read-back of the block arrives before that.
    VelmoraDriverAnalogMUX mux;
    CountingObserver<VelmoraDriverAnalogMUXTraits> observer;
    auto* function = new UIWidgetFor<QComboBox>(m_pWindow.get());
    function->addItem("Voltage", int(VelmoraDriverAnalogMUX::Voltage));
    UIPropertyBinding<VelmoraDriverAnalogMUXTraits>::bind(function, &mux,
                                                          VelmoraDriverAnalogMUX::Adc1Mux);
    auto* range = new QLabel("Range", m_pWindow.get());
    // The range label is enabled only at positive log current and disabled at Voltage; it starts
    // disabled because the box shows Voltage.
    function->enableWidgetWhenEqual(range, int(VelmoraDriverAnalogMUX::PositiveCurrentLog));
    function->disableWidgetWhenEqual(range, int(VelmoraDriverAnalogMUX::Voltage));
    QVERIFY(!range->isEnabled());
    mux.addObserver(&observer);
    RelayRecorder relays(function);

    // readBack starts as a copy of mux, so only Adc1Mux differs, and its bytes stand for what the
    // instrument reported.
    VelmoraDriverAnalogMUX readBack = mux;
    readBack.setValue(VelmoraDriverAnalogMUX::Adc1Mux,
                      int(VelmoraDriverAnalogMUX::PositiveCurrentLog));
    const QByteArray instrumentBytes = readBack.toBytes();
    mux.assign(readBack);

    const QVariant logCurrent(int(VelmoraDriverAnalogMUX::PositiveCurrentLog));
    QCOMPARE(mux.value(VelmoraDriverAnalogMUX::Adc1Mux), logCurrent);
    QCOMPARE(mux.toBytes(), instrumentBytes);
    QCOMPARE(observer.changedKeys.count(VelmoraDriverAnalogMUX::Adc1Mux), 1);
    // The box lacks the item: it selects nothing, yet value() gives the stored function, the
    // enabler already follows it, and no kind 0, 10 or 11 fires.
    QCOMPARE(function->currentIndex(), -1);
    QCOMPARE(function->value(), logCurrent);
    QVERIFY(!function->showsValue());
    QVERIFY(range->isEnabled());
    QCOMPARE(relays.count(0) + relays.count(11) + relays.count(10), 0);

    // Focus loss validates the block; nothing is written either.
    function->show();
    auto* other = new QPushButton(m_pWindow.get());
    other->show();
    QVERIFY(focusAndLeave(function, other));
    QCOMPARE(mux.value(VelmoraDriverAnalogMUX::Adc1Mux), logCurrent);

    // The module's entries appear: the box shows the stored function, still without a write.
    function->addItem("Negative current (log)", int(VelmoraDriverAnalogMUX::NegativeCurrentLog));
    // The negative log item does not match the stored value, so still nothing is selected.
    QCOMPARE(function->currentIndex(), -1);
    // The matching item arrives: the box selects it and fires kind 10 once, yet writes nothing, so
    // the bytes still equal the instrument's.
    function->addItem("Positive current (log)", int(VelmoraDriverAnalogMUX::PositiveCurrentLog));
    QCOMPARE(function->currentText(), QString("Positive current (log)"));
    QVERIFY(function->showsValue());
    QCOMPARE(relays.count(10), 1);
    QCOMPARE(observer.changedKeys.count(VelmoraDriverAnalogMUX::Adc1Mux), 1);
    QCOMPARE(mux.toBytes(), instrumentBytes);

    // The user's choice is written.
    function->setCurrentIndex(0);
    // Selecting index 0 writes Voltage, which disables the range label again.
    QCOMPARE(mux.value(VelmoraDriverAnalogMUX::Adc1Mux),
             QVariant(int(VelmoraDriverAnalogMUX::Voltage)));
    QVERIFY(!range->isEnabled());
    mux.removeObserver(&observer);
}

void TestUIBinding::comboBoxKeepsValueOfRemovedItem()
{
    TestContainer container;
    container.setValue(TestKeys::Choice, 2);
    // The cast holds because createInput builds a UIWidgetFor<QComboBox> for this name.
    auto* combo = static_cast<UIWidgetFor<QComboBox>*>(createInput("QComboBox", m_pWindow.get()));
    TestBinding::bind(combo, &container, TestKeys::Choice);
    QCOMPARE(combo->currentText(), QString("Two"));

    // The program takes the item away (a module was removed): the key keeps its value.
    combo->removeItem(1);
    // Removing index 1, the "Two" item, leaves no selection while value() and the key both keep 2.
    QCOMPARE(container.value(TestKeys::Choice), QVariant(2));
    QCOMPARE(combo->currentIndex(), -1);
    QCOMPARE(combo->value(), QVariant(2));
    // After clear and a new "Three" the box still selects nothing; inserting "Two" at index 0
    // brings the stored 2 back on screen.
    combo->clear();
    combo->insertItem(0, "Three", 3);
    QCOMPARE(combo->currentIndex(), -1);
    QCOMPARE(container.value(TestKeys::Choice), QVariant(2));
    combo->insertItem(0, "Two", 2);
    QCOMPARE(combo->currentText(), QString("Two"));

    // Removing another item leaves the choice alone.
    combo->removeItem(1);
    // Index 1 was "Three" by now, not the selected item, so "Two" stays selected.
    QCOMPARE(combo->currentText(), QString("Two"));
    QCOMPARE(container.value(TestKeys::Choice), QVariant(2));

    // A read-back of a value the box lacks, then a user choice from the box.
    container.setValue(TestKeys::Choice, 7);
    // 7 matches no item, so the box selects nothing and the key keeps 7 until the user picks an
    // item with Down.
    QCOMPARE(combo->currentIndex(), -1);
    QCOMPARE(container.value(TestKeys::Choice), QVariant(7));
    combo->show();
    QTest::keyClick(combo, Qt::Key_Down);
    QVERIFY(combo->showsValue());
    QCOMPARE(container.value(TestKeys::Choice), combo->currentData());
}

void TestUIBinding::spinBoxKeepsValueBeyondItsRange_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QVariant>("shownFirst");

    // The integer box ranges 0 to 1000, the double box -100 to 100 with 2 decimals.
    QTest::newRow("above the range") << "QSpinBox" << QVariant(70000) << QVariant(1000);
    // -5 lies below 0, so the box first displays 0.
    QTest::newRow("below the range") << "QSpinBox" << QVariant(-5) << QVariant(0);
    QTest::newRow("double above the range")
        << "QDoubleSpinBox" << QVariant(250.5) << QVariant(100.0);
    // With two decimals 1.005 is displayed as 1.0 while the key keeps 1.005.
    QTest::newRow("more decimals") << "QDoubleSpinBox" << QVariant(1.005) << QVariant(1.0);
}

void TestUIBinding::spinBoxKeepsValueBeyondItsRange()
{
    QFETCH(QString, type);
    QFETCH(QVariant, stored);
    QFETCH(QVariant, shownFirst);

    CountingObserver<TestKeys> observer;
    TestContainer container;
    const int key = type == "QSpinBox" ? TestKeys::Count : TestKeys::Level;
    UIIWidget* input = createInput(type, m_pWindow.get());
    auto* spin = qobject_cast<QAbstractSpinBox*>(widgetOf(input));
    auto* doubleSpin = qobject_cast<QDoubleSpinBox*>(spin);
    if (doubleSpin)
        static_cast<UIWidgetFor<QDoubleSpinBox>*>(input)->setDecimals(2);
    TestBinding::bind(input, &container, key);
    container.addObserver(&observer);

    container.setValue(key, stored);
    QCOMPARE(container.value(key), stored);
    QCOMPARE(observer.changedKeys, (QList<int>{key}));
    QCOMPARE(input->value(), stored);
    QVERIFY(!input->showsValue());
    // Calling the base spin box value() skips the wrapper's value(), which reports the stored
    // value, and reads what the box actually displays.
    const QVariant shown = doubleSpin ? QVariant(doubleSpin->QDoubleSpinBox::value())
                                      : QVariant(static_cast<QSpinBox*>(spin)->QSpinBox::value());
    QCOMPARE(shown, shownFirst);

    // Leaving the field validates the block and writes nothing.
    auto* other = new QPushButton(m_pWindow.get());
    spin->show();
    other->show();
    QVERIFY(focusAndLeave(spin, other));
    QCOMPARE(container.value(key), stored);

    // Once the box reaches the value, it shows it, still without a write.
    if (doubleSpin) {
        // Widening the range, and for 1.005 raising the decimals to 3, lets the box reach the
        // stored value; it then shows it exactly, still without writing, so the observer keeps its
        // single notification.
        auto* box = static_cast<UIWidgetFor<QDoubleSpinBox>*>(input);
        box->setDecimals(3);
        box->setRange(-1000, 1000);
        QCOMPARE(doubleSpin->QDoubleSpinBox::value(), stored.toDouble());
    } else {
        auto* box = static_cast<UIWidgetFor<QSpinBox>*>(input);
        box->setRange(-100, 100000);
        QCOMPARE(box->QSpinBox::value(), stored.toInt());
    }
    QVERIFY(input->showsValue());
    QCOMPARE(observer.changedKeys, (QList<int>{key}));

    // Narrowing the range again clamps the display only.
    if (doubleSpin)
        static_cast<UIWidgetFor<QDoubleSpinBox>*>(input)->setRange(-1, 1);
    else
        static_cast<UIWidgetFor<QSpinBox>*>(input)->setRange(10, 20);
    // Narrowed to 10..20 or -1..1, the box can no longer show the value, while the key and the
    // notification list stay as they were.
    QVERIFY(!input->showsValue());
    QCOMPARE(container.value(key), stored);
    QCOMPARE(observer.changedKeys, (QList<int>{key}));

    // A user edit replaces it.
    userEdit(spin, true, doubleSpin ? "0.5" : "15");
    // The user edit to 15 or 0.5, both inside the narrowed ranges, replaces the kept value and is
    // written.
    QVERIFY(input->showsValue());
    QCOMPARE(container.value(key), input->value());
    QVERIFY(container.value(key) != stored);
    container.removeObserver(&observer);
}

// ---- enablers ----

void TestUIBinding::enablerModes_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("reference");
    QTest::addColumn<bool>("initiallyEnabled");
    QTest::addColumn<QList<int>>("values");
    // The targets' state right after creation, then after each value.
    QTest::addColumn<QList<bool>>("enabled");

    // Reference 2 with values 1, 2, 3: off, on, and still on, because EnableWhenEqual only enables
    // and never disables when the source leaves 2.
    QTest::newRow("enable when equal")
        << int(UIWidgetEnabler::EnableWhenEqual) << 2 << false << QList<int>{1, 2, 3}
        << QList<bool>{false, false, true, true};
    // Reference 0 equals the spin box's starting value, so the enabler acts at creation; the later
    // 4 does not undo it.
    QTest::newRow("enable when equal, at once")
        << int(UIWidgetEnabler::EnableWhenEqual) << 0 << false << QList<int>{4}
        << QList<bool>{true, true};
    // The mirror case: disabled at 2 and left disabled at 3.
    QTest::newRow("disable when equal")
        << int(UIWidgetEnabler::DisableWhenEqual) << 2 << true << QList<int>{1, 2, 3}
        << QList<bool>{true, true, false, false};
    QTest::newRow("disable when equal, at once")
        << int(UIWidgetEnabler::DisableWhenEqual) << 0 << true << QList<int>{4}
        << QList<bool>{false, false};
    // Nothing happens at creation; the first change, to 5, enables the targets.
    QTest::newRow("enable when changed") << int(UIWidgetEnabler::EnableWhenChanged) << 0 << false
                                         << QList<int>{5} << QList<bool>{false, true};
}

void TestUIBinding::enablerModes()
{
    QFETCH(int, mode);
    QFETCH(int, reference);
    QFETCH(bool, initiallyEnabled);
    QFETCH(QList<int>, values);
    QFETCH(QList<bool>, enabled);

    auto* source = new UIWidgetFor<QSpinBox>(m_pWindow.get());
    auto* targetInput = new UIWidgetFor<QLineEdit>(m_pWindow.get());
    auto* targetWidget = new QPushButton(m_pWindow.get());
    targetInput->setEnabled(initiallyEnabled);
    targetWidget->setEnabled(initiallyEnabled);

    // No pointer is kept: the enabler's lifetime follows its source, as
    // enablerSurvivesGoneTargetsAndDiesWithSource checks.
    new UIWidgetEnabler(source, targetInput, targetWidget, static_cast<UIWidgetEnabler::Mode>(mode),
                        reference);
    QCOMPARE(targetInput->isEnabled(), enabled.at(0));
    QCOMPARE(targetWidget->isEnabled(), enabled.at(0));
    for (int step = 0; step < values.count(); ++step) {
        source->setValue(values.at(step));
        QCOMPARE(targetInput->isEnabled(), enabled.at(step + 1));
        QCOMPARE(targetWidget->isEnabled(), enabled.at(step + 1));
    }
}

void TestUIBinding::enableWhenChangedFollowsLastSeenValue()
{
    auto* source = new UIWidgetFor<QSpinBox>(m_pWindow.get());
    auto* target = new QPushButton(m_pWindow.get());
    target->setEnabled(false);
    auto* enabler =
        new UIWidgetEnabler(source, nullptr, target, UIWidgetEnabler::EnableWhenChanged);

    // Unchanged value: nothing happens.
    enabler->onSourceChanged();
    // onSourceChanged, called while the value still held its starting 0, found no change and left
    // the target off.
    QVERIFY(!target->isEnabled());

    // A change the enabler did not see, taken as the new baseline: still nothing.
    {
        // The blocker hides the change to 6 from the enabler; syncToSource then adopts 6 as its
        // remembered value, so onSourceChanged again finds no change.
        const QSignalBlocker blocker(source);
        source->QSpinBox::setValue(6);
    }
    enabler->syncToSource();
    enabler->onSourceChanged();
    QVERIFY(!target->isEnabled());

    // Up steps from 6 to 7, a real change: the target is enabled and 7 becomes lastValue.
    QTest::keyClick(source, Qt::Key_Up);
    QVERIFY(target->isEnabled());
    QCOMPARE(enabler->lastValue(), QVariant(7));
}

void TestUIBinding::enablerPairFollowsEveryToggle()
{
    auto* box = new UIWidgetFor<QCheckBox>(m_pWindow.get());
    auto* file = new UIWidgetFor<QLineEdit>(m_pWindow.get());
    auto* label = new QLabel("Configuration file", m_pWindow.get());
    auto* browse = new QPushButton("Browse", m_pWindow.get());
    // With hiding on and a buddy set, disabling the line edit also hides it and disables and hides
    // its label.
    file->setHideWhenDisabled(true);
    file->setBuddy(label);
    // Each target gets a disable-on-false and an enable-on-true enabler, so every toggle moves it
    // both ways, unlike a single EnableWhenEqual that never disables.
    box->disableWhenEqual(file, false);
    box->enableWhenEqual(file, true);
    box->disableWidgetWhenEqual(browse, false);
    box->enableWidgetWhenEqual(browse, true);

    // QCOMPARE returns from the lambda only, so each check call reports its own step.
    const auto check = [&](bool on) {
        QCOMPARE(file->isEnabled(), on);
        QCOMPARE(file->isHidden(), !on);
        QCOMPARE(label->isEnabled(), on);
        QCOMPARE(label->isHidden(), !on);
        QCOMPARE(browse->isEnabled(), on);
    };
    check(false);
    QTest::keyClick(box, Qt::Key_Space);
    check(true);
    box->setValue(false);
    check(false);
    box->setValue(true);
    check(true);
    QTest::keyClick(box, Qt::Key_Space);
    check(false);
}

void TestUIBinding::enablerSurvivesGoneTargetsAndDiesWithSource()
{
    auto* source = new UIWidgetFor<QCheckBox>(m_pWindow.get());
    auto* targetInput = new UIWidgetFor<QLineEdit>(m_pWindow.get());
    auto* targetWidget = new QPushButton(m_pWindow.get());
    QPointer<UIWidgetEnabler> inputEnabler = source->enableWhenEqual(targetInput, true);
    QPointer<UIWidgetEnabler> widgetEnabler = source->enableWidgetWhenEqual(targetWidget, true);
    // With both targets deleted, user toggles and program writes must leave the enablers running
    // without them.
    delete targetInput;
    delete targetWidget;
    QTest::keyClick(source, Qt::Key_Space);
    source->setValue(false);
    source->setValue(true);

    // The flush runs any deferred deletion, after which both enablers must be gone together with
    // their source.
    delete source;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(inputEnabler.isNull());
    QVERIFY(widgetEnabler.isNull());
}

// ---- validators ----

void TestUIBinding::widgetValidatorCorrects_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<bool>("tip");

    // Limit 100: a typed 150 is corrected to 100 with one error tip, while 99 passes untouched.
    QTest::newRow("spin box above limit") << "QSpinBox"
                                          << "150"
                                          << "100" << true;
    QTest::newRow("spin box within limit") << "QSpinBox"
                                           << "99"
                                           << "99" << false;
    // A line edit takes the same limit: 1000 becomes "100", 12 stays.
    QTest::newRow("line edit above limit") << "QLineEdit"
                                           << "1000"
                                           << "100" << true;
    QTest::newRow("line edit within limit") << "QLineEdit"
                                            << "12"
                                            << "12" << false;
}

void TestUIBinding::widgetValidatorCorrects()
{
    QFETCH(QString, type);
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    QFETCH(bool, tip);

    TestContainer container;
    const int key = type == "QSpinBox" ? TestKeys::Count : TestKeys::Text;
    // Count holds a number and Text a string; both start at 1.
    container.setValue(key, type == "QSpinBox" ? QVariant(1) : QVariant("1"));
    UIIWidget* input = createInput(type, m_pWindow.get());
    TestBinding::bind(input, &container, key);
    // Setting a validator twice must leave a single UIWidgetValidator child, so the second
    // replaces the first rather than stacking on it.
    input->setValidator(std::make_shared<LimitValidator>(100));
    input->setValidator(std::make_shared<LimitValidator>(100));
    QCOMPARE(widgetOf(input)->findChildren<UIWidgetValidator*>().count(), 1);

    userEdit(widgetOf(input), true, typed);
    QCOMPARE(input->valueText(), shown);
    // Compared as strings so one check fits both keys: the corrected value reaches the container,
    // not the typed one.
    QCOMPARE(container.value(key).toString(), shown);
    const QList<QLabel*> tips = tipsOf(m_pWindow.get(), UIInfoTip::Error);
    QCOMPARE(tips.count(), tip ? 1 : 0);
    if (tip)
        QCOMPARE(tips.first()->toolTip(), QString("At most 100."));
}

void TestUIBinding::widgetValidatorDoesNotRecurse()
{
    // A check box's setValue finishes a change too; a correction must not validate itself again.
    auto* box = new UIWidgetFor<QCheckBox>(m_pWindow.get());
    auto validator = std::make_shared<RefuseAllValidator>();
    box->setValidator(validator);
    QTest::keyClick(box, Qt::Key_Space);
    // One call for one toggle: the refused value was corrected, and the write of that correction
    // was not validated again.
    QCOMPARE(validator->calls, 1);
    QCOMPARE(tipsOf(m_pWindow.get(), UIInfoTip::Error).count(), 1);

    // setValidator(nullptr) removes the helper child, so a further toggle no longer calls the
    // validator.
    box->setValidator(nullptr);
    QVERIFY(box->findChildren<UIWidgetValidator*>().isEmpty());
    QTest::keyClick(box, Qt::Key_Space);
    QCOMPARE(validator->calls, 1);
}

void TestUIBinding::doubleValidatorFixup_data()
{
    QTest::addColumn<double>("bottom");
    QTest::addColumn<double>("top");
    QTest::addColumn<int>("decimals");
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("fixed");

    const QLocale c = QLocale::c();
    const QLocale german(QLocale::German, QLocale::Germany);
    // Bounds of ±1e10: unreadable, empty and nan input all become the bottom, -1e+10, and numbers
    // outside are clamped to the nearer bound.
    QTest::newRow("not a number") << -1e10 << 1e10 << 5 << c << "abc"
                                  << "-1e+10";
    QTest::newRow("empty") << -1e10 << 1e10 << 5 << c << ""
                           << "-1e+10";
    QTest::newRow("above top") << -1e10 << 1e10 << 5 << c << "2e11"
                               << "1e+10";
    QTest::newRow("below bottom") << -1e10 << 1e10 << 5 << c << "-3e10"
                                  << "-1e+10";
    QTest::newRow("in range") << -1e10 << 1e10 << 5 << c << "3.5"
                              << "3.5";
    QTest::newRow("nan") << -1e10 << 1e10 << 5 << c << "nan"
                         << "-1e+10";
    // Digits grouped with a space read as 1000; "6 000" is clamped to 5000.
    QTest::newRow("grouped digits") << 0.0 << 5000.0 << 2 << c << "1 000"
                                    << "1000";
    QTest::newRow("grouped digits above top") << 0.0 << 5000.0 << 2 << c << "6 000"
                                              << "5000";
    // -1 below a bottom of 0 becomes "0".
    QTest::newRow("zero bottom") << 0.0 << 1.0 << 8 << c << "-1"
                                 << "0";
    // In the German locale the fixed text uses a decimal comma, so the bottom 0.5 reads "0,5".
    QTest::newRow("decimal comma, not a number") << 0.5 << 2.5 << 3 << german << "x"
                                                 << "0,5";
    QTest::newRow("decimal comma, above top") << 0.5 << 2.5 << 3 << german << "7"
                                              << "2,5";
    QTest::newRow("decimal comma, in range") << 0.5 << 2.5 << 3 << german << "1,25"
                                             << "1,25";
    // -9 below the bottom -2.5 becomes "-2,5".
    QTest::newRow("decimal comma, negative") << -2.5 << 2.5 << 3 << german << "-9"
                                             << "-2,5";
}

void TestUIBinding::doubleValidatorFixup()
{
    QFETCH(double, bottom);
    QFETCH(double, top);
    QFETCH(int, decimals);
    QFETCH(QLocale, locale);
    QFETCH(QString, input);
    QFETCH(QString, fixed);

    UIDoubleValidator validator(bottom, top, decimals);
    validator.setLocale(locale);
    QString text = input;
    validator.fixup(text);
    QCOMPARE(text, fixed);
    // Whatever fixup produced must itself pass validate as Acceptable; position only fills the
    // signature.
    int position = 0;
    QCOMPARE(validator.validate(text, position), QValidator::Acceptable);
}

void TestUIBinding::doubleValidatorWhileTyping_data()
{
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");

    const QLocale german(QLocale::German, QLocale::Germany);
    // The typed 2e11 ends as the top, 1e+10, once Return is pressed.
    QTest::newRow("above top") << QLocale::c() << "2e11"
                               << "1e+10";
    // Letters are refused as they are typed; the empty field then becomes the bottom.
    QTest::newRow("letters") << QLocale::c() << "abc"
                             << "-1e+10";
    QTest::newRow("in range") << QLocale::c() << "3.5"
                              << "3.5";
    // With the German locale "3,5" is accepted and kept as typed.
    QTest::newRow("decimal comma") << german << "3,5"
                                   << "3,5";
}

void TestUIBinding::doubleValidatorWhileTyping()
{
    QFETCH(QLocale, locale);
    QFETCH(QString, typed);
    QFETCH(QString, shown);

    TestContainer container;
    container.setValue(TestKeys::Text, "1");
    auto* scale = new UIWidgetFor<QLineEdit>(m_pWindow.get());
    // Parented to the line edit, so Qt deletes the validator with it.
    auto* validator = new UIDoubleValidator(-1e10, 1e10, 5, scale);
    validator->setLocale(locale);
    scale->setValidator(validator);
    TestBinding::bind(scale, &container, TestKeys::Text);

    userEdit(scale, false, typed);
    // Before Return nothing is written: Text keeps "1".
    QCOMPARE(container.value(TestKeys::Text), QVariant("1"));
    QTest::keyClick(scale, Qt::Key_Return);
    // After Return the fixed text is both displayed and stored.
    QCOMPARE(scale->text(), shown);
    QCOMPARE(container.value(TestKeys::Text), QVariant(shown));
}

// ---- info tips and the register ----

void TestUIBinding::infoTipShowsAndExpires_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("icon");

    // Each kind has its own icon, which the tip must show pixel for pixel.
    QTest::newRow("error") << int(UIInfoTip::Error) << ":/rc/error_small.png";
    QTest::newRow("information") << int(UIInfoTip::Information) << ":/rc/info_small.png";
}

void TestUIBinding::infoTipShowsAndExpires()
{
    QFETCH(int, kind);
    QFETCH(QString, icon);

    auto* field = new QLineEdit(m_pWindow.get());
    field->move(50, 40);
    field->show();
    QPointer<UIInfoTip> tip = UIInfoTip::showTip(kind, field, "Explained here");
    QVERIFY(tip);
    QCOMPARE(tip->parentWidget(), m_pWindow.get());
    // The field sits at (50, 40), so the tip lands 12 px left and 8 px up at (38, 32), in window
    // coordinates because the window is its parent.
    QCOMPARE(tip->pos(), QPoint(38, 32));
    // The tip is sized exactly to its icon.
    QCOMPARE(tip->size(), QPixmap(icon).size());
    QVERIFY(sameImage(tip->pixmap(Qt::ReturnByValue), icon));
    QCOMPARE(tip->toolTip(), QString("Explained here"));
    // The InfoTip property holds the kind, which is what tipsOf filters on.
    QCOMPARE(tip->property("InfoTip"), QVariant(kind));
    QVERIFY(tip->isVisible());

    QTimer* timer = tip->expiryTimer();
    QVERIFY(timer);
    QCOMPARE(timer->interval(), 5000);
    QVERIFY(timer->isSingleShot());
    QVERIFY(timer->isActive());
    expire(tip);
    QVERIFY(tip.isNull());

    // A timeout of -1 creates a tip without an expiry timer.
    QPointer<UIInfoTip> lasting = UIInfoTip::showTip(kind, field, "Stays", -1);
    QVERIFY(lasting);
    QVERIFY(!lasting->expiryTimer());
}

void TestUIBinding::infoTipReplacesSameKindOnly()
{
    auto* first = new UIWidgetFor<QSpinBox>(m_pWindow.get());
    auto* second = new UIWidgetFor<QLineEdit>(m_pWindow.get());
    second->move(0, 60);
    first->showErrorTip("First");
    QPointer<UIInfoTip> info = UIInfoTip::showTip(UIInfoTip::Information, first, "Note");
    // The second field's error tip removes the first field's, while the information tip stays.
    second->showErrorTip("Second");

    const QList<QLabel*> errors = tipsOf(m_pWindow.get(), UIInfoTip::Error);
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.first()->toolTip(), QString("Second"));
    // second sits at (0, 60), so its tip lands at (-12, 52), partly outside the window.
    QCOMPARE(errors.first()->pos(), QPoint(-12, 52));
    QVERIFY(sameImage(errors.first()->pixmap(Qt::ReturnByValue), ":/rc/error_small.png"));
    QCOMPARE(qobject_cast<UIInfoTip*>(errors.first())->expiryTimer()->interval(), 5000);
    QVERIFY(info);

    // A null field gives no tip; showTip returns null.
    QVERIFY(!UIInfoTip::showTip(UIInfoTip::Error, nullptr, "Nowhere"));
}

void TestUIBinding::userInputRegister()
{
    UIUserInputRegister inputs;
    auto* cpr = new UIWidgetFor<QSpinBox>(m_pWindow.get());
    auto* other = new UIWidgetFor<QSpinBox>(m_pWindow.get());
    auto* invert = new UIWidgetFor<QCheckBox>(m_pWindow.get());

    QVERIFY(!inputs.contains("Quadrature1CPR"));
    inputs.add("Quadrature1CPR", cpr);
    inputs.add("ADC1Invert", invert);
    QVERIFY(inputs.contains("Quadrature1CPR"));
    QCOMPARE(inputs.input("Quadrature1CPR"), static_cast<UIIUserInput*>(cpr));
    // Adding under a taken name replaces the entry.
    inputs.add("Quadrature1CPR", other);
    QCOMPARE(inputs.input("Quadrature1CPR"), static_cast<UIIUserInput*>(other));
    // Names come back in alphabetical order here, not in the order they were added.
    QCOMPARE(inputs.names(), (QStringList{"ADC1Invert", "Quadrature1CPR"}));

    // A destroyed input is gone from the register, not left dangling.
    delete other;
    // Deleting the input removes its name; no lookup is left pointing at it.
    QVERIFY(!inputs.contains("Quadrature1CPR"));
    QCOMPARE(inputs.names(), QStringList{"ADC1Invert"});

    // Adding nullptr removes the name.
    inputs.add("ADC1Invert", nullptr);
    QVERIFY(!inputs.contains("ADC1Invert"));
    inputs.add("Quadrature1CPR", cpr);
    // clear empties the register even while a live input is in it.
    inputs.clear();
    QVERIFY(inputs.names().isEmpty());
}

QTEST_MAIN(TestUIBinding)
#include "test_ui_binding.moc"
