#pragma once

#include "stream/PlotUSBDataStream.h"
#include "usb/USBResult.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include <memory>

class USBConnectionState;
class USBICommRequest;
class VelmoraDocument;

// The GUI thread's funnel for instrument commands: posts each request to the driver with itself as
// receiver, holds back a command that the same sender already has in flight, and decodes read-back
// replies into the document's blocks. Starts and stops acquisitions for the data stream.
class VelmoraRequestDispatcher : public QObject, public PlotUSBDataStream::IUSBDispatcher
{
public:
    explicit VelmoraRequestDispatcher(QObject* parent = nullptr);
    ~VelmoraRequestDispatcher() override;

    void setContext(VelmoraDocument* document, USBConnectionState* connectionState);

    // originator may be null (no bookkeeping); description is kept with the request id.
    USBResult send(std::shared_ptr<USBICommRequest> request, QObject* originator,
                   const QString& description);
    // False while a request with this command from this originator is in flight.
    bool canSend(QObject* originator, quint8 command) const;
    // Forgets every request in flight (on each connect, so nothing of an earlier connection
    // blocks).
    void clearPending();

    // Decodes the reply of a finished read instruction into the document's block (block
    // assignment, so its observers follow). Write instructions and failed replies change nothing.
    void applyReply(const USBICommRequest& request);

    // PlotUSBDataStream::IUSBDispatcher
    void startAcquisition() override;
    void stopAcquisition() override;
    void acquisitionStopped() override;

protected:
    void customEvent(QEvent* event) override;

private:
    void updatePeakPeakActive();
    void updateSweepActive();

    VelmoraDocument* m_pDocument = nullptr;
    USBConnectionState* m_pConnectionState = nullptr;
    QHash<int, QObject*> m_originatorById;
    QHash<int, QString> m_descriptionById;
    QHash<QObject*, QSet<quint8>> m_pendingByOriginator;
};
