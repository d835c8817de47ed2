#pragma once

#include "stream/PlotUSBDataStream.h"
#include "usb/USBResult.h"

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <memory>

class USBConnectionState;
class USBICommRequest;
class VelmoraDocument;

// The GUI thread's funnel for instrument commands: posts each request to the driver with itself as
// receiver, holds back a command that the same sender already has in flight, and decodes read-back
// replies into the document's blocks. Starts and stops acquisitions for the data stream.
//
// How a sender learns what became of its request
// -----------------------------------------------
// When a request sent with an originator has finished (performed, failed, or timed out), the
// dispatcher first decodes a read-back reply into the document, then hands the originator a
// USBRequestEvent (type 1002) carrying the request and its USBResult, synchronously through
// QCoreApplication::sendEvent. The originator is held by QPointer: one destroyed meanwhile gets
// nothing, and neither does one whose record clearPending() dropped (a tab of an earlier
// connection). A page (the I/O tab, the measurement tab, a DAC or PWM widget) therefore
//
//     void MyTab::customEvent(QEvent* event)
//     {
//         if (event->type() != USBRequestEvent::EventType)
//             return QWidget::customEvent(event);
//         const USBResult& result = static_cast<USBRequestEvent*>(event)->result();
//         if (!result.isSuccess())
//             emit statusMessage(result); // connected to VelmoraMainWindow::onStatusMessage
//     }
//
// and the main window connects the page's signal to onStatusMessage when it creates the page
// ("Warning: %1" for code 1, "Operation failed: %1" for code 2). request()->id() and command()
// tell which of its requests it was. A send that fails at once ("No device is open") is the
// return value of send() instead, and no event follows.
class VelmoraRequestDispatcher : public QObject, public PlotUSBDataStream::IUSBDispatcher
{
public:
    explicit VelmoraRequestDispatcher(QObject* parent = nullptr);
    ~VelmoraRequestDispatcher() override;

    void setContext(VelmoraDocument* document, USBConnectionState* connectionState);

    // originator may be null (no bookkeeping, no result event); description is kept with the
    // request id. A command the originator already has in flight is not sent again (success).
    USBResult send(std::shared_ptr<USBICommRequest> request, QObject* originator,
                   const QString& description);
    // False while a request with this command from this originator is in flight.
    bool canSend(QObject* originator, quint8 command) const;
    // Forgets every request in flight and who sent it (on each connect, so nothing of an earlier
    // connection blocks a sender or reaches one).
    void clearPending();
    // The description sent with a request still in flight; empty when none.
    QString description(int requestId) const;

    // Decodes the reply of a finished read instruction into the document's block (block
    // assignment, so its observers follow). Write instructions and failed replies change nothing.
    void applyReply(const USBICommRequest& request);

    // PlotUSBDataStream::IUSBDispatcher. Never held back as duplicates: the data stream decides
    // when a run starts and ends. Their results reach the originator as above.
    PlotUSBDataStream::Instruction startAcquisition(QObject* originator) override;
    PlotUSBDataStream::Instruction stopAcquisition(QObject* originator) override;
    void acquisitionStopped() override;

protected:
    void customEvent(QEvent* event) override;

private:
    struct Originator {
        QObject* key = nullptr;  // the m_pendingByOriginator key, valid or not
        QPointer<QObject> alive; // null once the originator is gone
    };

    USBResult post(std::shared_ptr<USBICommRequest> request, QObject* originator,
                   const QString& description, bool holdBackDuplicates);
    void updatePeakPeakActive();
    void updateSweepActive();

    VelmoraDocument* m_pDocument = nullptr;
    USBConnectionState* m_pConnectionState = nullptr;
    QHash<int, Originator> m_originatorById;
    QHash<int, QString> m_descriptionById;
    QHash<QObject*, QSet<quint8>> m_pendingByOriginator;
};
