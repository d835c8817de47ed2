#pragma once

#include "usb/USBConnectionState.h"
#include "usb/USBResult.h"

#include <QMainWindow>

#include <memory>

class QCloseEvent;
class QLabel;
class QTabWidget;
class VelmoraApplicationTraits;

// The main window: a tab widget with a status bar that tells whether an instrument is connected
// and when instruments come and go. It owns the long-lived objects of the program.
class VelmoraMainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit VelmoraMainWindow(QWidget* parent = nullptr);
    ~VelmoraMainWindow() override;

    USBConnectionState& connectionState() { return m_connectionState; }
    QTabWidget* tabWidget() const { return m_pTabWidget; }
    QLabel* connectionIcon() const { return m_pConnectionIcon; }

public slots:
    void onStatusMessage(USBResult result);
    void onConnectionStatusChanged();
    void onAvailableDevicesChanged();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void setConnectionIcon(bool connected);

    USBConnectionState m_connectionState;
    std::shared_ptr<VelmoraApplicationTraits> m_pTraits;
    QTabWidget* m_pTabWidget = nullptr;
    QLabel* m_pConnectionIcon = nullptr;
};
