#pragma once

#include "device/VelmoraDriverExtModule.h"
#include "update/PackageUpdaterResult.h"

#include <QList>
#include <QPointer>
#include <QWidget>

#include <memory>

class PlotUSBDataStream;
class QComboBox;
class QLabel;
class QMessageBox;
class QPushButton;
class QToolButton;
class QVBoxLayout;
class USBDevice;
class USBReconnector;
class USBConnectionState;
class VelmoraDocument;
class VelmoraRequestDispatcher;
class VelmoraStreamInterpreter;

// The first page: pick an instrument, connect and disconnect, see what is connected, open and save
// configuration files. Errors of the packet stream are reported here, with the offer to
// disconnect.
class VelmoraHomeTab : public QWidget, public VelmoraDriverExtModule::IExtModuleChangeObserver
{
    Q_OBJECT

public:
    VelmoraHomeTab(QWidget* parent, VelmoraDocument* document, USBConnectionState* connectionState,
                   std::shared_ptr<VelmoraRequestDispatcher> dispatcher,
                   PlotUSBDataStream* dataStream,
                   std::shared_ptr<VelmoraStreamInterpreter> interpreter);
    ~VelmoraHomeTab() override;

    // Developer mode: the program was started with "-dev".
    static bool developerMode();

    // VelmoraDriverExtModule::IExtModuleChangeObserver
    void blockChanged(VelmoraDriverExtModule* block) override;
    void blockDestroyed(VelmoraDriverExtModule* block) override;

    QComboBox* deviceList() const { return m_pDeviceList; }
    QPushButton* connectButton() const { return m_pConnectButton; }
    QToolButton* openButton() const { return m_pOpenButton; }
    QToolButton* saveButton() const { return m_pSaveButton; }
    QToolButton* settingsButton() const { return m_pSettingsButton; }
    QToolButton* calibrateButton() const { return m_pCalibrateButton; }
    QLabel* updateNoticeLabel() const { return m_pUpdateNotice; }
    // The folder this program runs from (by default the executable's): decides whether a new
    // version is installed by VelmoraUpdater or by the system's package manager.
    void setProgramDirectory(const QString& directory) { m_programDirectory = directory; }
    QLabel* deviceInfoLabel() const { return m_pDeviceInfo; }
    QLabel* extModuleLabel() const { return m_pExtModules; }

signals:
    void statusMessage(const QString& message, int timeoutMs);

public slots:
    // The outcome of the update check: the notice of a new version, or (when online checks are on)
    // why the check failed.
    void onUpdateCheckFinished(PackageUpdaterResult result);
    void onConnectionStatusChanged();
    void onAvailableDevicesChanged();
    void onDisconnect();
    void onConnectClicked();
    void onOpenClicked();
    void onSaveClicked();
    void onSettingsClicked();
    void onCalibrateClicked();

    // Reads a configuration file into the document and sends it to the instrument. A file that
    // cannot be read is shown in a box and leaves the document as it was; a file that was read but
    // could not be sent (no instrument, or it went away) is reported as loaded but not sent.
    // True when the file was read into the document (sent or not).
    bool loadConfiguration(const QString& fileName);
    // Loads the auto-load file when the preferences ask for it, once a connection is set up;
    // true when the document now holds the file.
    bool autoLoad();
    // After the same instrument came back by itself: sends the document's configuration (the
    // sampling goes with the next start) and says so in the status bar once it is confirmed.
    void restoreConfiguration();
    // Told whether a lost instrument is being waited for; Disconnect and choosing another
    // instrument end the waiting.
    void setReconnector(USBReconnector* reconnector);
    void saveConfiguration(const QString& fileName);

protected:
    void customEvent(QEvent* event) override;

private:
    void showCritical(const QString& title, const QString& text);
    // "Configuration opened." once every write of the file's upload succeeded, otherwise the file
    // is reported as loaded but not sent, with the reason.
    void uploadFinished(const QString& failure);
    void onReconnectWaitingChanged(bool waiting);
    // Starts an upload of the document whose outcome goes to report.
    void uploadDocument(const std::function<void(const QString&)>& report);
    QString tableRow(const QString& name, const QString& value) const;

    VelmoraDocument* m_pDocument;
    USBConnectionState* m_pConnectionState;
    std::shared_ptr<VelmoraRequestDispatcher> m_pDispatcher;
    PlotUSBDataStream* m_pDataStream;
    std::shared_ptr<VelmoraStreamInterpreter> m_pInterpreter;
    QPointer<QMessageBox> m_pErrorBox;
    // The instruments as the device list shows them, row by row.
    QList<std::shared_ptr<USBDevice>> m_listedDevices;
    USBReconnector* m_pReconnector = nullptr;
    // Uploads of opened files whose writes the instrument has not all confirmed yet.
    class UploadWatch;
    QList<QPointer<UploadWatch>> m_uploadWatches;

    QVBoxLayout* m_pLayout = nullptr;
    QComboBox* m_pDeviceList = nullptr;
    QPushButton* m_pConnectButton = nullptr;
    QToolButton* m_pOpenButton = nullptr;
    QToolButton* m_pSaveButton = nullptr;
    QToolButton* m_pSettingsButton = nullptr;
    QToolButton* m_pCalibrateButton = nullptr;
    QLabel* m_pUpdateNotice = nullptr;
    QString m_programDirectory;
    QLabel* m_pDeviceInfo = nullptr;
    QLabel* m_pExtModules = nullptr;
};
