#pragma once

#include "stream/PlotUSBDataStream.h"

#include <QFile>
#include <QObject>
#include <QPointF>
#include <QString>
#include <QTimer>
#include <QVector>

#include <functional>
#include <memory>
#include <vector>

// Records every sample a data stream delivers to a CSV file as it arrives, in the layout of the
// plot's export (index and times continuing across runs). Rows go to the file as soon as every
// channel has its point; the file is pushed to the disk at least once a second, so a crash or a
// power cut loses at most the last second and leaves whole rows. A write that fails (a full disk,
// a file that went away) stops the recording: the file is cut back to its last whole row, and the
// failure handler is told why. Shared by the measurement tab and velmora-cli.
class PlotStreamRecorder : public QObject
{
public:
    struct Channel {
        QString name; // as in the CSV header, e.g. "ADC 1"
        int mask;
        bool counter;
    };

    explicit PlotStreamRecorder(PlotUSBDataStream* stream, QObject* parent = nullptr);
    ~PlotStreamRecorder() override;

    // Creates (or empties) path, writes the header and starts taking the stream's points. False
    // with errorString() when the file cannot be written.
    bool open(const QString& path, const QVector<Channel>& channels);
    // Writes what is left (a channel's extra points with empty cells for the others), pushes the
    // file to the disk and lets go of the stream. Safe to call more than once.
    void close();
    bool isOpen() const { return m_file.isOpen(); }

    QString fileName() const { return m_file.fileName(); }
    QString errorString() const { return m_error; }
    // Rows written so far (samples per channel).
    qint64 rowCount() const { return m_rows; }
    qint64 fileSize() const { return m_size; }

    // Told once when a write failed and the recording stopped.
    void setFailureHandler(std::function<void(const QString&)> handler)
    {
        m_failureHandler = std::move(handler);
    }
    // Pushes what was written to the disk (also done by a one-second timer while open).
    void sync();

private:
    class ChannelClient;

    void take(int channel, const QVector<QPointF>& points);
    // Writes the rows that every channel has a point for; with all, the rest as well.
    void writeRows(bool all);
    bool writeBytes(const QByteArray& bytes);
    void fail(const QString& reason);
    void detachFromStream();

    PlotUSBDataStream* m_pStream;
    std::vector<std::unique_ptr<ChannelClient>> m_clients;
    QVector<QVector<QPointF>> m_pending;
    QFile m_file;
    QTimer m_syncTimer;
    QString m_error;
    std::function<void(const QString&)> m_failureHandler;
    qint64 m_rows = 0;
    qint64 m_size = 0;
    bool m_dirty = false;
    // The clients are registered with the stream.
    bool m_registered = false;
};
