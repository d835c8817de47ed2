/*
 * Builds the home tab: a device list with a connect button, icon buttons for open, save and global
 * settings (and calibration with -dev), and labels for update notices, the instrument's signature
 * and its extension modules. Connection-state signals rebuild the list and enable or clear the
 * rest. While the reconnector waits, the connect button stops the wait. Loading a configuration
 * file assigns it to the document and then uploads the document; an UploadWatch counts the write
 * results and reports once. A packet error either closes a lost connection or opens a single
 * application-modal box whose only button disconnects.
 */
#include "app/VelmoraHomeTab.h"

#include "app/VelmoraCalibrateDialog.h"
#include "app/VelmoraModalGuard.h"
#include "app/VelmoraSettingsDialog.h"

#include "document/VelmoraConfigurationFile.h"
#include "document/VelmoraDocument.h"
#include "firmware/Bootloader.h"
#include "stream/PlotUSBDataStream.h"
#include "stream/VelmoraRequestDispatcher.h"
#include "stream/VelmoraStreamInterpreter.h"
#include "update/PackageInstallation.h"
#include "update/PackageRepository.h"
#include "usb/USBConnectionState.h"
#include "usb/USBDevice.h"
#include "usb/USBPacketErrorEvent.h"
#include "usb/USBReconnector.h"
#include "usb/USBRequestEvent.h"

#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <functional>
#include <utility>

namespace {

// The open and save dialogs share this filter, so only .vmc files are offered.
const QString ConfigurationFilter = QStringLiteral("Velmora configurations (*.vmc)");

// A flat (auto-raise) tool button with a 32 by 32 icon from the given resource path; the caller
// adds it to a layout and connects it.
QToolButton* iconButton(QWidget* parent, const QString& icon, const QString& toolTip)
{
    auto* button = new QToolButton(parent);
    button->setIcon(QIcon(icon));
    button->setIconSize(QSize(32, 32));
    button->setToolTip(toolTip);
    button->setAutoRaise(true);
    return button;
}

} // namespace

// Waits for the results of one upload's write instructions and reports once: an empty text when
// all succeeded, else the first failure (or the reason it stopped waiting).
class VelmoraHomeTab::UploadWatch : public QObject
{
public:
    // writes is the number of results to wait for; report is called at most once, from finish().
    UploadWatch(int writes, std::function<void(const QString&)> report, QObject* parent)
        : QObject(parent)
        , m_outstanding(writes)
        , m_report(std::move(report))
    {
    }

    void stop(const QString& reason) { finish(reason); }
    // Reports nothing (the caller reported already).
    void dismiss()
    {
        // With the callback dropped first, any result that still arrives ends in finish()'s early
        // return.
        m_report = nullptr;
        deleteLater();
    }

protected:
    void customEvent(QEvent* event) override
    {
        // Events other than request results go to QObject's handler.
        if (event->type() != USBRequestEvent::EventType) {
            QObject::customEvent(event);
            return;
        }
        event->accept();
        const USBResult& result = static_cast<USBRequestEvent*>(event)->result();
        // Each USBRequestEvent is one write's result, and a warning counts as confirmed like a
        // success. Example with writes = 3: two successes leave 1, then a warning leaves 0 and
        // reports an empty text; a failure at any point reports its text at once.
        if (!result.isSuccess() && !result.isWarning())
            finish(result.text());
        else if (--m_outstanding <= 0)
            finish(QString());
    }

private:
    void finish(const QString& failure)
    {
        // A second finish does nothing, whether it comes from a later result or from a stop()
        // after the report.
        if (!m_report)
            return;
        // The callback is taken out and cleared before it runs, so a stop() reached from inside
        // the report finds nothing to call. deleteLater waits until control is back in the event
        // loop, so this object stays valid while report runs.
        const auto report = std::move(m_report);
        m_report = nullptr;
        deleteLater();
        report(failure);
    }

    // Results still awaited; only writes that succeeded or warned decrement it.
    int m_outstanding;
    std::function<void(const QString&)> m_report;
};

VelmoraHomeTab::VelmoraHomeTab(QWidget* parent, VelmoraDocument* document,
                               USBConnectionState* connectionState,
                               std::shared_ptr<VelmoraRequestDispatcher> dispatcher,
                               PlotUSBDataStream* dataStream,
                               std::shared_ptr<VelmoraStreamInterpreter> interpreter)
    : QWidget(parent)
    , m_pDocument(document)
    , m_pConnectionState(connectionState)
    , m_pDispatcher(std::move(dispatcher))
    , m_pDataStream(dataStream)
    , m_pInterpreter(std::move(interpreter))
{
    // From top to bottom: device row, icon row, update notice, device information (stretching
    // while disconnected), extension modules, then a stretch.
    m_pLayout = new QVBoxLayout(this);

    auto* deviceRow = new QHBoxLayout;
    deviceRow->addWidget(new QLabel(QStringLiteral("Devices"), this));
    m_pDeviceList = new QComboBox(this);
    deviceRow->addWidget(m_pDeviceList, 1);
    m_pConnectButton = new QPushButton(QStringLiteral("Connect"), this);
    deviceRow->addWidget(m_pConnectButton);
    m_pLayout->addLayout(deviceRow);

    auto* buttonRow = new QHBoxLayout;
    buttonRow->addStretch();
    m_pOpenButton =
        iconButton(this, QStringLiteral(":/rc/open.png"), "Open a device configuration file.");
    m_pSaveButton =
        iconButton(this, QStringLiteral(":/rc/save.png"), "Save the current configuration.");
    m_pSettingsButton = iconButton(this, QStringLiteral(":/rc/settings.png"), "Global settings.");
    buttonRow->addWidget(m_pOpenButton);
    buttonRow->addWidget(m_pSaveButton);
    buttonRow->addWidget(m_pSettingsButton);
    // The calibration button exists only when the program was started with -dev. Otherwise
    // m_pCalibrateButton stays null, and every use checks it.
    if (developerMode()) {
        m_pCalibrateButton =
            iconButton(this, QStringLiteral(":/rc/screwdriver.png"), "Perform calibration.");
        buttonRow->addWidget(m_pCalibrateButton);
        m_pCalibrateButton->setEnabled(false);
    }
    // Open and save need an instrument; onConnectionStatusChanged enables them on connect.
    m_pOpenButton->setEnabled(false);
    m_pSaveButton->setEnabled(false);
    m_pLayout->addLayout(buttonRow);

    m_pUpdateNotice = new QLabel(this);
    // Kept for onUpdateCheckFinished, which asks whether the program in this directory can be
    // replaced.
    m_programDirectory = QCoreApplication::applicationDirPath();
    m_pLayout->addWidget(m_pUpdateNotice, 0, Qt::AlignCenter);
    m_pDeviceInfo = new QLabel(this);
    m_pDeviceInfo->setTextFormat(Qt::RichText);
    m_pLayout->addWidget(m_pDeviceInfo, 1);
    m_pLayout->addSpacing(20);
    m_pExtModules = new QLabel(this);
    m_pExtModules->setTextFormat(Qt::RichText);
    m_pLayout->addWidget(m_pExtModules, 0);
    m_pLayout->addStretch(1);

    // The extension-module table follows the document's block. blockDestroyed clears m_pDocument,
    // so the destructor does not unregister from a block that is gone.
    if (m_pDocument)
        m_pDocument->extModule().addBlockObserver(this);

    connect(m_pConnectionState, &USBConnectionState::connectionStatusChanged, this,
            &VelmoraHomeTab::onConnectionStatusChanged);
    connect(m_pConnectionState, &USBConnectionState::availableDevicesChanged, this,
            &VelmoraHomeTab::onAvailableDevicesChanged);
    // Connected to pressed, not clicked, so each action runs on the mouse press.
    connect(m_pConnectButton, &QPushButton::pressed, this, &VelmoraHomeTab::onConnectClicked);
    connect(m_pOpenButton, &QToolButton::pressed, this, &VelmoraHomeTab::onOpenClicked);
    connect(m_pSaveButton, &QToolButton::pressed, this, &VelmoraHomeTab::onSaveClicked);
    connect(m_pSettingsButton, &QToolButton::pressed, this, &VelmoraHomeTab::onSettingsClicked);
    if (m_pCalibrateButton)
        connect(m_pCalibrateButton, &QToolButton::pressed, this,
                &VelmoraHomeTab::onCalibrateClicked);
}

VelmoraHomeTab::~VelmoraHomeTab()
{
    if (m_pDocument)
        m_pDocument->extModule().removeBlockObserver(this);
}

bool VelmoraHomeTab::developerMode()
{
    // The argument must match -dev exactly, case included.
    return QCoreApplication::arguments().contains(QStringLiteral("-dev"), Qt::CaseSensitive);
}

QString VelmoraHomeTab::tableRow(const QString& name, const QString& value) const
{
    // Name and value are inserted as given, and callers escape text that comes from the
    // instrument. Each cell is indented by two non-breaking spaces.
    return QStringLiteral("<tr><td><b>&nbsp;&nbsp;%1</b></td><td>&nbsp;&nbsp;%2</td></tr>")
        .arg(name, value);
}

void VelmoraHomeTab::blockChanged(VelmoraDriverExtModule* block)
{
    // Any value of the block's presence flag that converts to true shows the amplifier; anything
    // else shows None.
    auto moduleText = [block](int key) {
        return block->value(key).toBool() ? QStringLiteral("Current log amplifier")
                                          : QStringLiteral("None");
    };
    m_pExtModules->setText(QStringLiteral("<table width=0>") +
                           tableRow(QStringLiteral("Extension module 1"),
                                    moduleText(VelmoraDriverExtModule::Adc1ModulePresent)) +
                           tableRow(QStringLiteral("Extension module 2"),
                                    moduleText(VelmoraDriverExtModule::Adc2ModulePresent)) +
                           QStringLiteral("</table>"));
}

void VelmoraHomeTab::blockDestroyed(VelmoraDriverExtModule*)
{
    // Only the pointer is dropped; after that, every document access in this tab is skipped.
    m_pDocument = nullptr;
}

void VelmoraHomeTab::onAvailableDevicesChanged()
{
    // The user's choice stays chosen when others come and go.
    const int previous = m_pDeviceList->currentIndex();
    // value() gives a null pointer for an index outside the old list, such as -1 when nothing was
    // chosen.
    const std::shared_ptr<USBDevice> chosen = m_listedDevices.value(previous);
    m_pDeviceList->clear();
    int selected = -1;
    const auto devices = m_pConnectionState->availableDevices();
    m_listedDevices = devices;
    for (int i = 0; i < devices.size(); ++i) {
        QString text = devices.at(i)->description();
        // Picking it explains how to get the rights (the open fails with that text).
        if (!devices.at(i)->isAccessible())
            text += QStringLiteral(" (no access)");
        if (m_pConnectionState->isOpenDevice(devices.at(i))) {
            text += QStringLiteral(" (Connected)");
            selected = i;
        }
        m_pDeviceList->addItem(text);
    }
    // Without an open device, the previous choice is looked up by identity. Example: the list is
    // A, B with B chosen; A is unplugged, the new list is just B, so index 0 is selected.
    for (int i = 0; selected < 0 && chosen && i < devices.size(); ++i) {
        if (devices.at(i)->isSameDevice(*chosen))
            selected = i;
    }
    // Falls back to the first entry when neither an open device nor the previous one is listed,
    // and to no selection when the list is empty.
    m_pDeviceList->setCurrentIndex(devices.isEmpty() ? -1 : qMax(selected, 0));
}

void VelmoraHomeTab::setReconnector(USBReconnector* reconnector)
{
    m_pReconnector = reconnector;
    if (!m_pReconnector)
        return;
    connect(m_pReconnector, &USBReconnector::waitingChanged, this,
            &VelmoraHomeTab::onReconnectWaitingChanged);
    // Choosing another instrument while waiting for one: the user has moved on.
    connect(m_pDeviceList, qOverload<int>(&QComboBox::activated), this, [this](int index) {
        // activated fires only for the user's choices, not for setCurrentIndex, so rebuilding the
        // list never cancels the wait.
        const auto chosen = m_listedDevices.value(index);
        // Picking the awaited instrument again, or an entry without a device, keeps waiting.
        if (m_pReconnector->isWaiting() && chosen &&
            chosen->serialNumber() != m_pReconnector->serialNumber())
            m_pReconnector->cancel();
    });
}

void VelmoraHomeTab::onReconnectWaitingChanged(bool waiting)
{
    // The connection is closed while waiting, yet the button reads Disconnect, because pressing it
    // now stops the wait (see onConnectClicked).
    if (waiting) {
        m_pConnectButton->setText(QStringLiteral("Disconnect"));
        m_pDeviceInfo->setText(
            QStringLiteral("<b>The instrument went away.</b><br>Waiting for %1 (%2) to come "
                           "back; it is connected again and its configuration restored as soon "
                           "as it is there. Disconnect stops waiting.")
                .arg(m_pReconnector->description().toHtmlEscaped(),
                     m_pReconnector->serialNumber().toHtmlEscaped()));
    } else if (!m_pConnectionState->isOpen()) {
        // With a connection open, the button and the information belong to
        // onConnectionStatusChanged, so only the closed case is reset here.
        m_pConnectButton->setText(QStringLiteral("Connect"));
        m_pDeviceInfo->clear();
    }
}

void VelmoraHomeTab::onConnectClicked()
{
    // A close the user asks for: nothing to wait for afterwards.
    if (m_pReconnector && (m_pConnectionState->isOpen() || m_pReconnector->isWaiting())) {
        // There are three cases. Waiting without a connection only cancels the wait. An open
        // connection cancels any wait and is closed below. With neither, the chosen device is
        // opened.
        const bool waiting = !m_pConnectionState->isOpen();
        m_pReconnector->cancel();
        if (waiting)
            return;
    }
    if (m_pConnectionState->isOpen()) {
        m_pConnectionState->close();
        return;
    }
    // The instrument the list shows, by identity: the bus may have reordered its entries since
    // (a re-plug) without a change of the set that would have refreshed the list.
    const std::shared_ptr<USBDevice> chosen = m_listedDevices.value(m_pDeviceList->currentIndex());
    if (!chosen)
        return;
    const USBResult result = m_pConnectionState->open(chosen);
    if (!result.isSuccess())
        showCritical(QStringLiteral("Error connecting"), result.text());
}

void VelmoraHomeTab::onDisconnect()
{
    // The error box's finished signal lands here even when the connection has closed in the
    // meantime, hence the check.
    if (m_pConnectionState->isOpen())
        m_pConnectionState->close();
}

void VelmoraHomeTab::onConnectionStatusChanged()
{
    const bool connected = m_pConnectionState->isOpen();
    if (!connected) {
        // Writes still unconfirmed will never be: their requests went with the connection.
        const auto watches = std::exchange(m_uploadWatches, {});
        for (const QPointer<UploadWatch>& watch : watches) {
            if (watch)
                watch->stop(QStringLiteral(
                    "The instrument was disconnected before it confirmed the configuration."));
        }
        m_pOpenButton->setEnabled(false);
        m_pSaveButton->setEnabled(false);
        if (m_pCalibrateButton)
            m_pCalibrateButton->setEnabled(false);
        m_pConnectButton->setText(QStringLiteral("Connect"));
        m_pDeviceInfo->clear();
        m_pExtModules->clear();
        m_pLayout->setStretchFactor(m_pDeviceInfo, 1);
    } else {
        // The signature is read through the driver in application mode. If the read fails, the
        // buttons are enabled all the same and the information shows the error.
        ProductSignature signature;
        const Bootloader bootloader(BootloaderTarget::ApplicationMode);
        const USBResult result = bootloader.readSignature(m_pConnectionState->driver(), &signature);
        if (!result.isSuccess()) {
            m_pDeviceInfo->setText(
                QStringLiteral("<B>Unable to obtaining product signature:\n%1</b>")
                    .arg(result.text().toHtmlEscaped()));
        } else {
            // The firmware version is shown as major.minor and the firmware date as
            // day/month/year.
            m_pDeviceInfo->setText(
                QStringLiteral("<table width=0>") +
                tableRow(QStringLiteral("Description"), signature.description.toHtmlEscaped()) +
                tableRow(QStringLiteral("Serial number"), signature.serialNumber.toHtmlEscaped()) +
                tableRow(QStringLiteral("Firmware version"), QStringLiteral("%1.%2")
                                                                 .arg(signature.firmwareMajor)
                                                                 .arg(signature.firmwareMinor)) +
                tableRow(QStringLiteral("Firmware date"), QStringLiteral("%1/%2/%3")
                                                              .arg(signature.firmwareDay)
                                                              .arg(signature.firmwareMonth)
                                                              .arg(signature.firmwareYear)) +
                QStringLiteral("</table>"));
        }
        m_pOpenButton->setEnabled(true);
        m_pSaveButton->setEnabled(true);
        if (m_pCalibrateButton)
            m_pCalibrateButton->setEnabled(true);
        // Without a connection, the information label takes the free space; when connected, it
        // shrinks to its table.
        m_pLayout->setStretchFactor(m_pDeviceInfo, 0);
        m_pConnectButton->setText(QStringLiteral("Disconnect"));
    }
    // The list is rebuilt in both cases, so the (Connected) mark follows the open device.
    onAvailableDevicesChanged();
}

bool VelmoraHomeTab::autoLoad()
{
    // The result is true only when auto-load is on and the file loaded into the document; a load
    // that succeeds but whose upload fails still gives true.
    if (!m_pDocument ||
        !m_pDocument->globalSettings().value(VelmoraGlobalSettings::AutoLoadEnabled).toBool())
        return false;
    return loadConfiguration(
        m_pDocument->globalSettings().value(VelmoraGlobalSettings::AutoLoadFile).toString());
}

void VelmoraHomeTab::onOpenClicked()
{
    // Opened window-modal with open() and deleted on close; a cancelled dialog emits no
    // fileSelected.
    auto* dialog =
        new QFileDialog(this, QStringLiteral("Load configuration"), QString(), ConfigurationFilter);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::ExistingFile);
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString& fileName) {
        if (!fileName.isEmpty())
            loadConfiguration(fileName);
    });
    dialog->open();
}

void VelmoraHomeTab::onSaveClicked()
{
    auto* dialog =
        new QFileDialog(this, QStringLiteral("Save configuration"), QString(), ConfigurationFilter);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString& fileName) {
        if (!fileName.isEmpty())
            saveConfiguration(fileName);
    });
    dialog->open();
}

void VelmoraHomeTab::onUpdateCheckFinished(PackageUpdaterResult result)
{
    // After a successful check, a notice appears only when a newer application package exists.
    // Whether the program directory can be replaced decides between the close-to-install text and
    // the system's own update notice.
    if (result.success) {
        const PackageRepository repository(QStringLiteral("Velmora"));
        if (!repository.hasNewApplicationPackage(QCoreApplication::applicationFilePath()))
            return;
        if (PackageInstallation::canReplaceProgram(m_programDirectory))
            m_pUpdateNotice->setText(QStringLiteral("A new version of Velmora is available. Close "
                                                    "the application to install the new version."));
        else
            m_pUpdateNotice->setText(PackageInstallation::systemUpdateNotice());
        return;
    }
    // A failed check is reported only when online update checks are enabled in the settings.
    if (m_pDocument &&
        m_pDocument->globalSettings().value(VelmoraGlobalSettings::OnlineUpdateCheck).toBool())
        m_pUpdateNotice->setText(QStringLiteral("Unable to check for updates. ") +
                                 result.errorText);
}

void VelmoraHomeTab::onSettingsClicked()
{
    if (!m_pDocument)
        return;
    const VelmoraModalGuard guard(this);
    // The dialog edits its own copy of the settings; the document's settings are assigned only on
    // accept.
    QPointer<VelmoraSettingsDialog> dialog =
        new VelmoraSettingsDialog(this, m_pDocument->globalSettings());
    const int accepted = dialog->exec();
    // The document may have gone while the dialog ran its own event loop.
    if (!dialog)
        return;
    if (accepted != QDialog::Accepted || !m_pDocument) {
        delete dialog;
        return;
    }
    // Example: auto-load is enabled with a file that no longer exists. The warning is shown and
    // the settings are saved with auto-load off. Because the box does not block, the assignment
    // goes on at once.
    VelmoraGlobalSettings& copy = dialog->settings();
    if (copy.value(VelmoraGlobalSettings::AutoLoadEnabled).toBool() &&
        !QFileInfo::exists(copy.value(VelmoraGlobalSettings::AutoLoadFile).toString())) {
        auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Settings"),
                                    QStringLiteral("Invalid auto-load configuration file "
                                                   "specified.\nDisabling auto-load feature."),
                                    QMessageBox::Ok, this);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
        copy.setValue(VelmoraGlobalSettings::AutoLoadEnabled, false);
    }
    m_pDocument->globalSettings().assign(copy);
    m_pDocument->globalSettings().save();
    delete dialog;
}

void VelmoraHomeTab::onCalibrateClicked()
{
    if (!m_pDocument)
        return;
    const VelmoraModalGuard guard(this);
    // On the heap: the tab may go while the dialog runs its own event loop, and take it along.
    QPointer<VelmoraCalibrateDialog> dialog =
        new VelmoraCalibrateDialog(m_pDocument, m_pDispatcher, m_pDataStream, m_pInterpreter, this);
    // Losing the instrument ends a run and the dialog with it.
    VelmoraCalibrateDialog* target = dialog;
    // target is the context object, so Qt drops this connection when the dialog is deleted and the
    // lambda never runs on a deleted dialog.
    connect(m_pConnectionState, &USBConnectionState::connectionStatusChanged, target,
            [this, target] {
                if (!m_pConnectionState->isOpen())
                    target->onConnectionLost();
            });
    dialog->exec();
    // delete on a null QPointer does nothing, which covers a dialog that has already gone with the
    // tab.
    delete dialog;
}

bool VelmoraHomeTab::loadConfiguration(const QString& name)
{
    if (!m_pDocument)
        return false;
    const QString fileName = VelmoraConfigurationFile::withExtension(name);
    // Assigned only after the whole file was read and found sound.
    const QString error = VelmoraConfigurationFile::load(fileName, m_pDocument);
    if (!error.isEmpty()) {
        showCritical(QStringLiteral("Loading configuration"), error);
        return false;
    }
    // The instrument may have gone away while the file dialog was open, or go away (or refuse a
    // block) before it confirmed every write: then the document holds the file, but the
    // instrument does not, and the user has to know.
    if (!m_pDispatcher || !m_pConnectionState || !m_pConnectionState->isOpen()) {
        // Reported like a failed upload, so the user sees the warning box; the load itself still
        // counts as done.
        uploadFinished(QStringLiteral("No instrument is connected."));
        return true;
    }
    uploadDocument([this](const QString& failure) { uploadFinished(failure); });
    return true;
}

void VelmoraHomeTab::uploadDocument(const std::function<void(const QString&)>& report)
{
    // One result is awaited per upload request. The watch is passed to upload, and its customEvent
    // counts the results it receives as USBRequestEvents.
    auto* watch = new UploadWatch(m_pDocument->uploadRequests().size(), report, this);
    const USBResult sent = m_pDocument->upload(*m_pDispatcher, watch);
    // When sending fails outright, the watch is dismissed without a report and the send's own text
    // is reported, so report still runs exactly once.
    if (!sent.isSuccess() && !sent.isWarning()) {
        watch->dismiss();
        report(sent.text());
        return;
    }
    // Null QPointers are watches that already reported and deleted themselves; pruning them keeps
    // the list to the ones still waiting.
    m_uploadWatches.removeAll(nullptr);
    m_uploadWatches.append(watch);
}

void VelmoraHomeTab::restoreConfiguration()
{
    if (!m_pDocument || !m_pDispatcher)
        return;
    // Name and serial are copied now, so the message names the instrument of this reconnect even
    // if the reconnector changes before the writes are confirmed.
    const QString name = m_pReconnector ? m_pReconnector->description() : QString();
    const QString serial = m_pReconnector ? m_pReconnector->serialNumber() : QString();
    uploadDocument([this, name, serial](const QString& failure) {
        // Both outcomes go to the status bar for ten seconds; no box interrupts the reconnect.
        if (failure.isEmpty())
            emit statusMessage(QStringLiteral("Reconnected to %1 (%2) and restored its "
                                              "configuration.")
                                   .arg(name, serial),
                               10000);
        else
            emit statusMessage(QStringLiteral("Reconnected to %1 (%2), but its configuration "
                                              "could not be restored: %3")
                                   .arg(name, serial, failure),
                               10000);
    });
}

void VelmoraHomeTab::uploadFinished(const QString& failure)
{
    // An empty text means every write was confirmed.
    if (failure.isEmpty()) {
        emit statusMessage(QStringLiteral("Configuration opened."), 5000);
        return;
    }
    // The box does not block and is deleted on close; the document keeps the loaded file either
    // way.
    auto* box = new QMessageBox(
        QMessageBox::Warning, QStringLiteral("Loading configuration"),
        QStringLiteral("The configuration was loaded, but not sent to the instrument:\n   %1")
            .arg(failure),
        QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
    emit statusMessage(QStringLiteral("Configuration loaded but not sent."), 5000);
}

void VelmoraHomeTab::saveConfiguration(const QString& name)
{
    if (!m_pDocument)
        return;
    const QString fileName = VelmoraConfigurationFile::withExtension(name);
    const QString error = VelmoraConfigurationFile::save(fileName, *m_pDocument);
    if (!error.isEmpty()) {
        showCritical(QStringLiteral("Saving configuration"), error);
        return;
    }
    emit statusMessage(QStringLiteral("Configuration saved."), 5000);
}

void VelmoraHomeTab::showCritical(const QString& title, const QString& text)
{
    // Not the static helper: the box is an object of its own that tests (and screen readers)
    // can find and answer.
    auto* box = new QMessageBox(QMessageBox::Critical, title, text, QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void VelmoraHomeTab::customEvent(QEvent* event)
{
    // Only packet errors are handled here; other custom events go to QWidget.
    if (event->type() != USBPacketErrorEvent::EventType) {
        QWidget::customEvent(event);
        return;
    }
    auto* error = static_cast<USBPacketErrorEvent*>(event);
    error->accept();
    // The link broke because the instrument is gone (unplugged, reset): a lost instrument, which
    // the poll handles (and may wait for), not a stream to ask the user about.
    if (m_pConnectionState->closeIfLost())
        return;
    // One error box at a time: errors that arrive while it is shown are accepted and dropped.
    if (m_pErrorBox)
        return;
    auto* box =
        new QMessageBox(QMessageBox::Critical, QStringLiteral("Communication error"), QString(),
                        QMessageBox::NoButton, this, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Application-modal, so no other window can be used while the box is open.
    box->setWindowModality(Qt::ApplicationModal);
    box->addButton(QMessageBox::Cancel)->setText(QStringLiteral("Disconnect"));
    box->setText(QStringLiteral("A problem was encountered while processing packet data from the "
                                "connected device:\n") +
                 error->result().text());
    connect(box, &QMessageBox::finished, this, &VelmoraHomeTab::onDisconnect);
    m_pErrorBox = box;
    // show(), not open(): open() would make it window-modal.
    box->show();
}
