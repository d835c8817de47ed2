/*
 * Tests the main window against a TestBus of simulated instruments: the painted splash picture,
 * the window frame, polling that notices plugged devices, switching between and losing
 * connections, and how results reach the status bar. Each test builds its own TestBus before the
 * window, so the window is destroyed first while the bus still exists. Most tests call
 * USBConnectionState::onTimeout directly rather than waiting for the window's timer.
 */
#include "support/TestBus.h"

#include "app/VelmoraMainWindow.h"
#include "app/VelmoraSplash.h"
#include "usb/USBDevice.h"

#include <QLabel>
#include <QStatusBar>
#include <QTabWidget>
#include <QtTest>

class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { Q_INIT_RESOURCE(velmora); }
    void splash();
    void frame();
    void pollAnnouncesDevices();
    void connectUnplugAndSwitch();
    void statusMessageSlot();
};

void TestMainWindow::splash()
{
    QCOMPARE(VelmoraSplash::buildDate(), QDate(2014, 2, 17));
    QCOMPARE(VelmoraSplash::versionText(), QString("Version 1.0.170214"));
    const QPixmap picture = VelmoraSplash::pixmap();
    QVERIFY(!picture.isNull());
    QVERIFY(picture.width() >= 540);
    // The text lines are painted: the picture differs from the plain resource at the top right.
    const QImage plain = QImage(":/rc/splash.png").convertToFormat(QImage::Format_ARGB32);
    const QImage painted = picture.toImage().convertToFormat(QImage::Format_ARGB32);
    int differing = 0;
    // The 175 × 50 region (x 350–524, y 25–74) holds 8750 pixels; more than 100 must differ for
    // the text to count as painted.
    for (int y = 25; y < 75; ++y)
        for (int x = 350; x < 525; ++x)
            differing += plain.pixel(x, y) != painted.pixel(x, y);
    QVERIFY(differing > 100);
}

void TestMainWindow::frame()
{
    TestBus bus;
    VelmoraMainWindow window;
    QCOMPARE(window.windowTitle(), QString("Velmora"));
    QCOMPARE(window.size(), QSize(850, 600));
    QVERIFY(qobject_cast<QTabWidget*>(window.centralWidget()));
    QCOMPARE(window.connectionIcon()->objectName(), QString("disconnected"));
    QVERIFY(!window.connectionIcon()->pixmap(Qt::ReturnByValue).isNull());
}

void TestMainWindow::pollAnnouncesDevices()
{
    TestBus bus;
    VelmoraMainWindow window;
    // Plugged after the window exists, so only the window's timer can announce it.
    bus.plug();
    // The window's own poll (every 2 s) notices the new instrument.
    QTRY_COMPARE_WITH_TIMEOUT(window.statusBar()->currentMessage(),
                              QString("Devices added/removed"), 5000);
    QCOMPARE(window.connectionState().availableDevices().size(), 1);
}

void TestMainWindow::connectUnplugAndSwitch()
{
    TestBus bus;
    // Kept so that this instrument can be unplugged later; both share a serial and differ only in
    // the second argument.
    auto first = bus.plug("QXah00301", 0x11);
    bus.plug("QXah00301", 0x12);
    VelmoraMainWindow window;
    USBConnectionState& state = window.connectionState();
    // Polls at once, so both devices are listed without waiting for the timer.
    state.onTimeout();
    const auto devices = state.availableDevices();
    QCOMPARE(devices.size(), 2);

    QStringList messages;
    // Empty messages, which come when the status bar clears, are dropped so that only
    // announcements are compared.
    connect(window.statusBar(), &QStatusBar::messageChanged, this, [&](const QString& message) {
        if (!message.isEmpty())
            messages.append(message);
    });

    QVERIFY(state.open(devices.at(0)).isSuccess());
    QCOMPARE(window.connectionIcon()->objectName(), QString("connected"));
    QVERIFY(state.open(devices.at(1)).isSuccess());
    // Opening a second device while one is open closes the first, which yields "Disconnected"
    // between the two "Connected".
    QCOMPARE(messages, (QStringList{"Connected", "Disconnected", "Connected"}));

    // Unplugging the connected instrument is noticed on the next tick.
    messages.clear();
    // Closing first makes the next open a plain connect rather than a switch.
    state.close();
    QVERIFY(state.open(devices.at(0)).isSuccess());
    messages.clear();
    bus.bus->unplug(first);
    // The next poll finds the open device gone and reports it as lost rather than closed.
    state.onTimeout();
    // Lost, not closed: it is waited for.
    QVERIFY(messages.contains("Connection lost: waiting for Strovak-u (QXah00301) to come back"));
    QVERIFY(window.reconnector().isWaiting());
    QCOMPARE(window.connectionIcon()->objectName(), QString("disconnected"));
}

void TestMainWindow::statusMessageSlot()
{
    TestBus bus;
    VelmoraMainWindow window;
    // Code 1 leaves the instrument usable; code 2 is a failure.
    window.onStatusMessage(USBResult("link slow", 1));
    QCOMPARE(window.statusBar()->currentMessage(), QString("Warning: link slow"));
    window.onStatusMessage(USBResult("gone", 2));
    QCOMPARE(window.statusBar()->currentMessage(), QString("Operation failed: gone"));
}

QTEST_MAIN(TestMainWindow)
#include "test_main_window.moc"
