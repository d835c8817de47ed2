#include "app/VelmoraMainWindow.h"

#include "device/VelmoraApplicationTraits.h"

#include <QCloseEvent>
#include <QLabel>
#include <QStatusBar>
#include <QTabWidget>

VelmoraMainWindow::VelmoraMainWindow(QWidget* parent)
    : QMainWindow(parent)
{
    m_pTraits = std::make_shared<VelmoraApplicationTraits>();
    m_connectionState.setTraits(m_pTraits);

    m_pTabWidget = new QTabWidget(this);
    setCentralWidget(m_pTabWidget);
    m_pConnectionIcon = new QLabel(this);
    setConnectionIcon(false);
    statusBar()->addPermanentWidget(m_pConnectionIcon);

    resize(850, 600);
    setWindowTitle(QStringLiteral("Velmora"));

    connect(&m_connectionState, &USBConnectionState::connectionStatusChanged, this,
            &VelmoraMainWindow::onConnectionStatusChanged);
    connect(&m_connectionState, &USBConnectionState::availableDevicesChanged, this,
            &VelmoraMainWindow::onAvailableDevicesChanged);
    m_connectionState.start();
}

VelmoraMainWindow::~VelmoraMainWindow() = default;

void VelmoraMainWindow::setConnectionIcon(bool connected)
{
    m_pConnectionIcon->setPixmap(QPixmap(connected ? QStringLiteral(":/rc/connect.png")
                                                   : QStringLiteral(":/rc/disconnect.png")));
    // Tests and screen readers tell the two states apart by name as well as by picture.
    m_pConnectionIcon->setObjectName(connected ? QStringLiteral("connected")
                                               : QStringLiteral("disconnected"));
}

void VelmoraMainWindow::onStatusMessage(USBResult result)
{
    const QString format = result.code() == USBResult::Warning
                               ? QStringLiteral("Operation failed: %1")
                               : QStringLiteral("Warning: %1");
    statusBar()->showMessage(format.arg(result.text()), 3000);
}

void VelmoraMainWindow::onConnectionStatusChanged()
{
    const bool connected = m_connectionState.isOpen();
    setConnectionIcon(connected);
    statusBar()->showMessage(
        connected ? QStringLiteral("Connected") : QStringLiteral("Disconnected"), 2000);
}

void VelmoraMainWindow::onAvailableDevicesChanged()
{
    statusBar()->showMessage(QStringLiteral("Devices added/removed"), 2000);
}

void VelmoraMainWindow::closeEvent(QCloseEvent* event)
{
    QMainWindow::closeEvent(event);
}
