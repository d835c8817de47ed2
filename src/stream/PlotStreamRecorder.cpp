/*
 * Records the stream's points to a CSV file, one row per sample index and one column group per
 * channel. open registers one ChannelClient per channel with the stream, and each delivery appends
 * to that channel's list in m_pending. writeRows then writes as many rows as every channel can
 * fill, numbering them on from m_rows. writeBytes keeps m_size at the end of the last whole write
 * and cuts a partial write back to it before fail stops the recording. A one-second timer and
 * close call sync to push the file to the disk.
 */
#include "stream/PlotStreamRecorder.h"

#include "stream/PlotCsvExport.h"

#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

#include <algorithm>

// One channel's end of the stream: hands the points on to the recorder.
class PlotStreamRecorder::ChannelClient : public PlotUSBDataStream::IStreamClient
{
public:
    ChannelClient(PlotStreamRecorder* recorder, int channel)
        : m_pRecorder(recorder)
        , m_channel(channel)
    {
    }

    void dataDelivered(PlotChannelBuffer& buffer) override
    {
        m_pRecorder->take(m_channel, buffer.takePoints());
    }
    void updated() override { m_pRecorder->writeRows(false); }
    // Nulling the pointer keeps detachFromStream from calling into a stream that is being
    // destroyed.
    void streamGone() override { m_pRecorder->m_pStream = nullptr; }
    QVector<QPointF> processedPoints() const override { return {}; }

private:
    PlotStreamRecorder* m_pRecorder;
    int m_channel;
};

PlotStreamRecorder::PlotStreamRecorder(PlotUSBDataStream* stream, QObject* parent)
    : QObject(parent)
    , m_pStream(stream)
{
    m_syncTimer.setInterval(1000);
    connect(&m_syncTimer, &QTimer::timeout, this, [this] { sync(); });
}

// close detaches the clients from the stream before clear destroys them, so the stream never keeps
// a pointer to a deleted client.
PlotStreamRecorder::~PlotStreamRecorder()
{
    close();
    m_clients.clear();
}

bool PlotStreamRecorder::open(const QString& path, const QVector<Channel>& channels)
{
    close();
    m_error.clear();
    m_rows = 0;
    m_size = 0;
    if (channels.isEmpty()) {
        m_error = QStringLiteral("No channel is acquired.");
        return false;
    }
    // Unbuffered: a write that fails is seen at once, not when a buffer happens to fill.
    m_file.setFileName(path);
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        m_error = QStringLiteral("Unable to write the recording to %1: %2")
                      .arg(QFileInfo(path).absoluteFilePath(), m_file.errorString());
        return false;
    }
    QStringList names;
    for (const Channel& channel : channels)
        names.append(channel.name);
    if (!writeBytes(PlotCsvExport::header(names).toUtf8())) {
        m_file.close();
        return false;
    }
    m_pending = QVector<QVector<QPointF>>(channels.size());
    m_clients.clear();
    m_registered = true;
    if (m_pStream) {
        for (int i = 0; i < channels.size(); ++i) {
            m_clients.push_back(std::make_unique<ChannelClient>(this, i));
            m_pStream->addClient(m_clients.back().get(), channels.at(i).mask,
                                 channels.at(i).counter);
        }
    }
    m_syncTimer.start();
    return true;
}

void PlotStreamRecorder::close()
{
    detachFromStream();
    if (!m_file.isOpen())
        return;
    writeRows(true);
    sync();
    m_syncTimer.stop();
    m_file.close();
    m_pending.clear();
}

void PlotStreamRecorder::detachFromStream()
{
    if (!m_registered)
        return;
    // The clients themselves stay until the next open or the end: a failed write may come from
    // within one of their calls. Once they are out, the stream is not ours to touch any more (it
    // may go before this recorder does).
    if (m_pStream) {
        for (const auto& client : m_clients)
            m_pStream->removeClient(client.get());
    }
    m_registered = false;
}

void PlotStreamRecorder::take(int channel, const QVector<QPointF>& points)
{
    // Before open and after fail, m_pending is empty, so deliveries are dropped here.
    if (!m_file.isOpen() || channel < 0 || channel >= m_pending.size())
        return;
    m_pending[channel] += points;
    writeRows(false);
}

void PlotStreamRecorder::writeRows(bool all)
{
    if (!m_file.isOpen() || m_pending.isEmpty())
        return;
    int complete = m_pending.first().size();
    int longest = complete;
    for (const QVector<QPointF>& points : qAsConst(m_pending)) {
        complete = std::min(complete, points.size());
        longest = std::max(longest, points.size());
    }
    // Example: pending sizes 5 and 3 give complete 3 and longest 5. A normal call writes 3 rows
    // and leaves 2 points queued on the first channel; with all it writes 5 rows, with empty cells
    // for the second channel's last two.
    const int rows = all ? longest : complete;
    if (rows == 0)
        return;
    QByteArray text;
    text.reserve(rows * m_pending.size() * 32);
    QVector<const QPointF*> cells(m_pending.size());
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < m_pending.size(); ++c)
            cells[c] = r < m_pending.at(c).size() ? &m_pending.at(c).at(r) : nullptr;
        PlotCsvExport::appendRow(text, m_rows + r, cells);
    }
    // On failure fail has already closed the file and cleared m_pending, so m_rows stays at the
    // last whole write.
    if (!writeBytes(text))
        return;
    m_rows += rows;
    for (QVector<QPointF>& points : m_pending)
        points.remove(0, std::min(rows, points.size()));
}

bool PlotStreamRecorder::writeBytes(const QByteArray& bytes)
{
    const qint64 written = m_file.write(bytes);
    if (written == bytes.size()) {
        m_size += written;
        m_dirty = true;
        return true;
    }
    // Whole rows only: what did get written of these is taken back.
    const QString reason = m_file.errorString();
    // m_size counts only fully written chunks, so truncating to it removes the partial chunk.
    m_file.resize(m_size);
    fail(QStringLiteral("Unable to write the recording to %1: %2")
             .arg(QFileInfo(m_file.fileName()).absoluteFilePath(), reason));
    return false;
}

void PlotStreamRecorder::sync()
{
    // m_dirty skips the system call when nothing was written since the last sync; on other
    // platforms only the flag is reset.
    if (!m_file.isOpen() || !m_dirty)
        return;
    m_dirty = false;
#ifdef Q_OS_UNIX
    ::fdatasync(m_file.handle());
#endif
}

// Detaching comes first and stops further deliveries; the handler is called last, so it sees a
// closed file and errorString already set.
void PlotStreamRecorder::fail(const QString& reason)
{
    m_error = reason;
    detachFromStream();
    m_syncTimer.stop();
    if (m_file.isOpen()) {
#ifdef Q_OS_UNIX
        ::fdatasync(m_file.handle());
#endif
        m_file.close();
    }
    m_pending.clear();
    if (m_failureHandler)
        m_failureHandler(reason);
}
