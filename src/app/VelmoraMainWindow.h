#pragma once

#include "app/VelmoraMeasurementTab.h"
#include "document/VelmoraDocument.h"
#include "stream/PlotUSBDataStream.h"
#include "ui/UIUserInputRegister.h"
#include "update/PackageUpdateDownloader.h"
#include "usb/USBConnectionState.h"
#include "usb/USBReconnector.h"
#include "usb/USBResult.h"

#include <QMainWindow>
#include <QPointer>

#include <memory>

class QCloseEvent;
class QLabel;
class QTabWidget;
class PackageFirmwareUpdater;
class VelmoraApplicationTraits;
class VelmoraFirmwareUpdatePrompt;
class VelmoraHomeTab;
class VelmoraIOTab;
class VelmoraRequestDispatcher;
class VelmoraStreamInterpreter;

// The main window: a tab widget with a status bar that tells whether an instrument is connected
// and when instruments come and go. It owns the long-lived objects of the program and ties them to
// the connection: on connect it routes stream data and errors and reads the instrument's
// configuration back into the document.
class VelmoraMainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit VelmoraMainWindow(QWidget* parent = nullptr);
    ~VelmoraMainWindow() override;

    USBConnectionState& connectionState() { return m_connectionState; }
    VelmoraDocument& document() { return m_document; }
    PlotUSBDataStream& dataStream() { return m_dataStream; }
    UIUserInputRegister& userInputs() { return m_userInputs; }
    PackageUpdateDownloader& updateDownloader() { return m_updateDownloader; }
    USBReconnector& reconnector() { return m_reconnector; }
    std::shared_ptr<VelmoraRequestDispatcher> dispatcher() const { return m_pDispatcher; }
    std::shared_ptr<VelmoraStreamInterpreter> interpreter() const { return m_pInterpreter; }
    QTabWidget* tabWidget() const { return m_pTabWidget; }
    VelmoraHomeTab* homeTab() const { return m_pHomeTab; }
    // The "IO" page while an instrument is connected.
    VelmoraIOTab* ioTab() const;
    QLabel* connectionIcon() const { return m_pConnectionIcon; }
    // Present while an instrument is connected.
    VelmoraMeasurementTab* measurementTab() const { return m_pMeasurementTab; }
    // The updater the close offer starts; by default VelmoraUpdater beside this program.
    QString updaterPath() const { return m_updaterPath; }
    void setUpdaterPath(const QString& path) { m_updaterPath = path; }
    // The folder this program runs from (by default the executable's). Where the user cannot
    // replace the program there (a system package), closing never offers VelmoraUpdater.
    QString programDirectory() const { return m_programDirectory; }
    void setProgramDirectory(const QString& directory);
    std::shared_ptr<PackageFirmwareUpdater> firmwareUpdater() const { return m_pFirmwareUpdater; }
    VelmoraFirmwareUpdatePrompt* firmwareUpdatePrompt() const { return m_pFirmwarePrompt.get(); }

public slots:
    void onStatusMessage(USBResult result);
    void onConnectionStatusChanged();
    void onAvailableDevicesChanged();
    // Shows the update download's progress in the status bar while the check runs.
    void onUpdateCheckProgress(int percentage);
    void onUpdateCheckFinished();
    // The waiting for a lost instrument ended without it (Disconnect, another instrument).
    void onReconnectWaitingChanged(bool waiting);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void setConnectionIcon(bool connected);
    // Takes the measurement page out of the tab widget at once, detaches it from the long-lived
    // objects and deletes it later.
    void dropMeasurementPage();
    void dropIOPage();
    // Offers the downloaded application package when it differs from the running program.
    void offerUpdate();

    VelmoraHomeTab* m_pHomeTab = nullptr;
    VelmoraDocument m_document;
    USBConnectionState m_connectionState;
    // Brings a lost instrument back; the pages stay while it is waited for.
    USBReconnector m_reconnector{&m_connectionState};
    // The pages' inputs by name, so that they can find each other; emptied on every connect.
    UIUserInputRegister m_userInputs;
    PackageUpdateDownloader m_updateDownloader{QStringLiteral("Velmora")};
    PlotUSBDataStream m_dataStream;
    // Asks and shows progress for the firmware updater; outlives every check it runs.
    std::unique_ptr<VelmoraFirmwareUpdatePrompt> m_pFirmwarePrompt;
    std::shared_ptr<PackageFirmwareUpdater> m_pFirmwareUpdater;
    std::shared_ptr<VelmoraRequestDispatcher> m_pDispatcher;
    std::shared_ptr<VelmoraStreamInterpreter> m_pInterpreter;
    std::shared_ptr<VelmoraApplicationTraits> m_pTraits;
    QTabWidget* m_pTabWidget = nullptr;
    QPointer<VelmoraIOTab> m_pIOTab;
    QPointer<VelmoraMeasurementTab> m_pMeasurementTab;
    QLabel* m_pConnectionIcon = nullptr;
    QString m_updaterPath;
    QString m_programDirectory;
};
