#include "app/VelmoraMainWindow.h"

#include "app/VelmoraFirmwareUpdatePrompt.h"
#include "app/VelmoraHomeTab.h"
#include "app/VelmoraIOTab.h"
#include "app/VelmoraMeasurementTab.h"
#include "app/VelmoraModalGuard.h"
#include "device/VelmoraApplicationTraits.h"
#include "firmware/PackageFirmwareUpdater.h"
#include "stream/VelmoraRequestDispatcher.h"
#include "stream/VelmoraStreamInterpreter.h"
#include "update/PackageInstallation.h"
#include "usb/USBDevice.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QStatusBar>
#include <QTabWidget>

VelmoraMainWindow::VelmoraMainWindow(QWidget* parent)
    : QMainWindow(parent)
{
    m_pTraits = std::make_shared<VelmoraApplicationTraits>();
    m_pInterpreter = std::make_shared<VelmoraStreamInterpreter>();
    m_pDispatcher = std::make_shared<VelmoraRequestDispatcher>();
    m_pFirmwarePrompt = std::make_unique<VelmoraFirmwareUpdatePrompt>(this);
    m_pFirmwareUpdater = std::make_shared<PackageFirmwareUpdater>(m_pFirmwarePrompt.get(),
                                                                  QStringLiteral("Velmora"), true);

    m_pDispatcher->setContext(&m_document, &m_connectionState);
    m_dataStream.setDispatcher(m_pDispatcher);
    m_dataStream.setInterpreter(m_pInterpreter);
    m_connectionState.setTraits(m_pTraits);
    m_connectionState.setUpdater(m_pFirmwareUpdater);

    m_pTabWidget = new QTabWidget(this);
    setCentralWidget(m_pTabWidget);
    m_pHomeTab = new VelmoraHomeTab(m_pTabWidget, &m_document, &m_connectionState, m_pDispatcher,
                                    &m_dataStream, m_pInterpreter);
    connect(m_pHomeTab, &VelmoraHomeTab::statusMessage, statusBar(), &QStatusBar::showMessage);
    m_pTabWidget->addTab(m_pHomeTab, QStringLiteral("Home"));
    // A run that ends early (a refused start, a block that does not fit the configuration) is
    // reported in the status bar; the connection stays. A broken link goes to the home tab.
    m_dataStream.setFailureReporter([this](const USBResult& result) { onStatusMessage(result); });
    m_pConnectionIcon = new QLabel(this);
    setConnectionIcon(false);
    statusBar()->addPermanentWidget(m_pConnectionIcon);

#ifdef Q_OS_WIN
    m_updaterPath = QCoreApplication::applicationDirPath() + QStringLiteral("/VelmoraUpdater.exe");
#else
    m_updaterPath = QCoreApplication::applicationDirPath() + QStringLiteral("/VelmoraUpdater");
#endif
    setProgramDirectory(QCoreApplication::applicationDirPath());
    resize(850, 600);
    setWindowTitle(QStringLiteral("Velmora"));

    connect(&m_connectionState, &USBConnectionState::connectionStatusChanged, this,
            &VelmoraMainWindow::onConnectionStatusChanged);
    connect(&m_connectionState, &USBConnectionState::availableDevicesChanged, this,
            &VelmoraMainWindow::onAvailableDevicesChanged);
    connect(&m_reconnector, &USBReconnector::waitingChanged, this,
            &VelmoraMainWindow::onReconnectWaitingChanged);
    m_pHomeTab->setReconnector(&m_reconnector);
    m_connectionState.start();

    connect(&m_updateDownloader, &PackageUpdateDownloader::checkFinished, m_pHomeTab,
            &VelmoraHomeTab::onUpdateCheckFinished);
    connect(&m_updateDownloader, &PackageUpdateDownloader::checkProgress, this,
            &VelmoraMainWindow::onUpdateCheckProgress);
    connect(&m_updateDownloader, &PackageUpdateDownloader::checkFinished, this,
            &VelmoraMainWindow::onUpdateCheckFinished);
    if (m_document.globalSettings().value(VelmoraGlobalSettings::OnlineUpdateCheck).toBool())
        m_updateDownloader.checkOnline();
    else
        m_updateDownloader.checkLocal();
}

VelmoraMainWindow::~VelmoraMainWindow()
{
    // Stop routing before the receivers go.
    m_connectionState.setErrorReceiver(nullptr);
    m_connectionState.unregisterStreamReceiver(0);
    // The connection state holds the updater longer than the prompt lives.
    m_pFirmwareUpdater->setUserInterface(nullptr);
}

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
    // Code 1 leaves the instrument usable: a warning. Anything else failed.
    const QString format = result.code() == USBResult::Warning
                               ? QStringLiteral("Warning: %1")
                               : QStringLiteral("Operation failed: %1");
    statusBar()->showMessage(format.arg(result.text()), 3000);
}

void VelmoraMainWindow::onConnectionStatusChanged()
{
    if (m_connectionState.isOpen()) {
        // The same instrument back by itself: its pages, plot and inputs stay as they are.
        const auto device = m_connectionState.driver().device();
        const bool restoring = m_reconnector.isWaiting() && m_pIOTab && m_pMeasurementTab &&
                               device && device->serialNumber() == m_reconnector.serialNumber();
        m_reconnector.connectionChanged(true);
        if (!restoring)
            m_userInputs.clear();
        m_pDispatcher->clearPending();
        setConnectionIcon(true);
        statusBar()->showMessage(QStringLiteral("Connected"), 2000);
        // A firmware check that could not finish lets the connection stand; say why.
        const USBResult check = m_pFirmwareUpdater->lastResult();
        if (check.isWarning())
            statusBar()->showMessage(check.text().replace(QLatin1Char('\n'), QLatin1Char(' ')),
                                     10000);
        if (!restoring) {
            dropIOPage();
            m_pIOTab = new VelmoraIOTab(m_pTabWidget, &m_document, m_pDispatcher, &m_userInputs);
            connect(m_pIOTab, &VelmoraIOTab::statusMessage, this,
                    &VelmoraMainWindow::onStatusMessage);
            connect(m_pIOTab, &VelmoraIOTab::statusText, this,
                    [this](const QString& text) { statusBar()->showMessage(text, 5000); });
            // Right after "Home", whatever other pages there are.
            m_pTabWidget->insertTab(m_pTabWidget->indexOf(m_pHomeTab) + 1, m_pIOTab,
                                    QStringLiteral("IO"));
            // After the I/O tab, whose inputs (counts per revolution) it looks up. A connect
            // without a disconnect in between still gets a fresh page.
            dropMeasurementPage();
            m_pMeasurementTab =
                new VelmoraMeasurementTab(m_pTabWidget, &m_document, m_pDispatcher, &m_dataStream,
                                          m_pInterpreter, &m_userInputs);
            connect(m_pMeasurementTab, &VelmoraMeasurementTab::statusMessage, this,
                    &VelmoraMainWindow::onStatusMessage);
            m_pTabWidget->insertTab(m_pTabWidget->indexOf(m_pIOTab) + 1, m_pMeasurementTab,
                                    QStringLiteral("Measurements"));
        }
        m_connectionState.setErrorReceiver(m_pHomeTab);
        m_connectionState.registerStreamReceiver(0, &m_dataStream);
        // After clearPending and the routing, so that the stop it sends reports back to the
        // stream and the old run's last block reaches it.
        m_dataStream.connectionChanged(true);
        if (restoring) {
            // An instrument that was powered off holds its defaults: the document's
            // configuration goes back to it, then a held sequence of runs goes on.
            m_pHomeTab->restoreConfiguration();
            m_pMeasurementTab->connectionRestored();
        } else if (!m_pHomeTab->autoLoad()) {
            // The auto-load file's upload reads every block back but the sampling, which the
            // file holds and the instrument only learns with a start. Without it, the
            // instrument's blocks.
            m_document.readBack(*m_pDispatcher);
        }
    } else {
        const bool waiting = m_reconnector.connectionChanged(false);
        setConnectionIcon(false);
        if (waiting)
            statusBar()->showMessage(
                QStringLiteral("Connection lost: waiting for %1 (%2) to come back")
                    .arg(m_reconnector.description(), m_reconnector.serialNumber()));
        else
            statusBar()->showMessage(QStringLiteral("Disconnected"), 2000);
        m_connectionState.setErrorReceiver(nullptr);
        m_connectionState.unregisterStreamReceiver(0);
        if (m_pMeasurementTab)
            m_pMeasurementTab->setReconnecting(waiting);
        // Nothing more of a run can come: it ends now, not never.
        m_dataStream.connectionChanged(false);
        if (!waiting) {
            dropIOPage();
            dropMeasurementPage();
        }
    }
}

void VelmoraMainWindow::onReconnectWaitingChanged(bool waiting)
{
    if (waiting || m_connectionState.isOpen())
        return;
    statusBar()->showMessage(QStringLiteral("Disconnected"), 2000);
    if (m_pMeasurementTab)
        m_pMeasurementTab->setReconnecting(false);
    dropIOPage();
    dropMeasurementPage();
}

void VelmoraMainWindow::dropIOPage()
{
    if (!m_pIOTab)
        return;
    m_pTabWidget->removeTab(m_pTabWidget->indexOf(m_pIOTab));
    m_pIOTab->hide();
    // Not under a dialog that the page (or a widget on it) has open.
    VelmoraModalGuard::deleteWhenIdle(m_pIOTab);
    m_pIOTab = nullptr;
}

void VelmoraMainWindow::dropMeasurementPage()
{
    if (m_pMeasurementTab) {
        // Until it is deleted the tab must neither register inputs nor follow the stream or the
        // document of the next connection.
        m_pMeasurementTab->detach();
        m_pTabWidget->removeTab(m_pTabWidget->indexOf(m_pMeasurementTab));
        m_pMeasurementTab->hide();
        // A save dialog of the page may be open: it goes when that has returned.
        VelmoraModalGuard::deleteWhenIdle(m_pMeasurementTab);
        m_pMeasurementTab = nullptr;
    }
}

void VelmoraMainWindow::onAvailableDevicesChanged()
{
    statusBar()->showMessage(QStringLiteral("Devices added/removed"), 2000);
}

void VelmoraMainWindow::onUpdateCheckProgress(int percentage)
{
    statusBar()->showMessage(QStringLiteral("Downloading updates: %1%").arg(percentage));
}

void VelmoraMainWindow::onUpdateCheckFinished()
{
    // Only the progress text is ours to take away; the home tab tells the outcome.
    if (statusBar()->currentMessage().startsWith(QLatin1String("Downloading updates: ")))
        statusBar()->clearMessage();
}

void VelmoraMainWindow::setProgramDirectory(const QString& directory)
{
    m_programDirectory = directory;
    m_pHomeTab->setProgramDirectory(directory);
}

void VelmoraMainWindow::offerUpdate()
{
    // VelmoraUpdater would fail to replace a program the user does not own; the home tab's notice
    // has said where the new version comes from instead.
    if (!PackageInstallation::canReplaceProgram(m_programDirectory))
        return;
    const PackageRepository repository(QStringLiteral("Velmora"));
    if (!repository.hasNewApplicationPackage(QCoreApplication::applicationFilePath()))
        return;
    const VelmoraModalGuard guard(this);
    QMessageBox question(QMessageBox::Question, QStringLiteral("Updates"),
                         QStringLiteral("A new update for Velmora is available.\nUpdate now?"),
                         QMessageBox::Yes | QMessageBox::No, this);
    if (question.exec() != QMessageBox::Yes)
        return;
    const QString directory = QFileInfo(m_updaterPath).absolutePath();
    if (QProcess::startDetached(m_updaterPath, QStringList(), directory))
        return;
    QMessageBox failure(QMessageBox::Critical, QStringLiteral("Updates"),
                        QStringLiteral("Unable to launch the updater.\nVelmora must be "
                                       "re-installed?"),
                        QMessageBox::Ok, this);
    failure.exec();
}

void VelmoraMainWindow::closeEvent(QCloseEvent* event)
{
    m_updateDownloader.abortDownload();
    offerUpdate();
    QMainWindow::closeEvent(event);
}

VelmoraIOTab* VelmoraMainWindow::ioTab() const
{
    return m_pIOTab;
}
