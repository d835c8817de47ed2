#pragma once

// Outside tools for the update tests: archives made by Info-ZIP's zip and Python's zipfile (never
// by our own code), and a real FTP server (pyftpdlib) on loopback.

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <zlib.h>

namespace UpdateTestTools {

inline QString python()
{
    return QStringLiteral(VELMORA_TEST_PYTHON);
}

inline QString scriptPath(const QString& name)
{
    return QStringLiteral(VELMORA_TEST_SCRIPTS) + QLatin1Char('/') + name;
}

inline quint32 crcOf(const QByteArray& bytes)
{
    return quint32(crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.constData()),
                         uInt(bytes.size())));
}

// A decompression bomb in qCompress framing: size zero bytes, deflated a piece at a time (so that
// the test never holds them), behind a length header that claims only claimed bytes.
inline QByteArray compressedZeros(qint64 size, quint32 claimed)
{
    z_stream stream{};
    deflateInit(&stream, 9);
    const QByteArray zeros(1024 * 1024, '\0');
    QByteArray out(4, Qt::Uninitialized);
    qToBigEndian(claimed, out.data());
    char buffer[64 * 1024];
    for (qint64 left = size;;) {
        const int chunk = int(qMin<qint64>(left, zeros.size()));
        left -= chunk;
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.constData()));
        stream.avail_in = uInt(chunk);
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        int status = Z_OK;
        do {
            stream.next_out = reinterpret_cast<Bytef*>(buffer);
            stream.avail_out = sizeof buffer;
            status = deflate(&stream, flush);
            out.append(buffer, int(sizeof buffer - stream.avail_out));
        } while (stream.avail_out == 0);
        if (flush == Z_FINISH && status == Z_STREAM_END)
            break;
    }
    deflateEnd(&stream);
    return out;
}

inline bool writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

inline QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Runs a program to its end; returns whether it exited with 0. Output goes to the test log on
// failure.
inline bool runTool(const QString& program, const QStringList& args, const QString& workDir,
                    const QByteArray& input = QByteArray())
{
    QProcess process;
    process.setWorkingDirectory(workDir);
    process.start(program, args);
    if (!process.waitForStarted(10000)) {
        qWarning("cannot start %s", qPrintable(program));
        return false;
    }
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(60000))
        return false;
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        qWarning("%s %s failed: %s", qPrintable(program), qPrintable(args.join(' ')),
                 process.readAllStandardError().constData());
        return false;
    }
    return true;
}

// Info-ZIP zip: adds files (relative to workDir) to archive; options such as "-0", "-9",
// "-P" PASSWORD, "-z" (comment from input).
inline bool infoZip(const QString& workDir, const QString& archive, const QStringList& options,
                    const QStringList& files, const QByteArray& input = QByteArray())
{
    QStringList args = QStringList{QStringLiteral("-q"), QStringLiteral("-X")} + options;
    args << archive << files;
    return runTool(QStringLiteral("zip"), args, workDir, input);
}

struct PyEntry {
    QString name;
    QByteArray data;
    bool deflate = false;
    int version = 0; // 0: as zipfile writes it
};

// Python's zipfile, with names exactly as given (also "../x" or "/x").
inline bool pythonZip(const QString& archive, const QList<PyEntry>& entries)
{
    QJsonArray list;
    for (const PyEntry& entry : entries) {
        QJsonObject object{{"name", entry.name},
                           {"hex", QString::fromLatin1(entry.data.toHex())},
                           {"deflate", entry.deflate}};
        if (entry.version)
            object.insert("version", entry.version);
        list.append(object);
    }
    return runTool(python(), {scriptPath(QStringLiteral("make_zip.py")), archive},
                   QFileInfo(archive).absolutePath(), QJsonDocument(list).toJson());
}

// Archives made byte by byte by hand_zip.py, in shapes that zip tools do not make (see there).
inline bool handZip(const QString& shape, const QString& archive, const QStringList& args)
{
    return runTool(python(),
                   QStringList{scriptPath(QStringLiteral("hand_zip.py")), shape, archive} + args,
                   QFileInfo(archive).absolutePath());
}

// The application archive as the server offers it: Info-ZIP with the archive password, holding the
// executable under the platform's name.
inline bool makeApplicationArchive(const QString& archive, const QByteArray& executable,
                                   const QString& password, const QString& entryName)
{
    QTemporaryDir work;
    return writeFile(work.filePath(entryName), executable) &&
           infoZip(work.path(), archive, {QStringLiteral("-P"), password}, {entryName});
}

// Information text with one "app" element and one "firmware" element per package.
struct Package {
    int deviceId;
    int deviceVersion;
    QByteArray bytes;
};

// applicationVersion: what the "app" element publishes (newer than the running 1.0 by default).
inline QByteArray informationXml(const QByteArray& executable, const QList<Package>& packages,
                                 const QByteArray& applicationVersion = "1.2")
{
    const QList<QByteArray> version = applicationVersion.split('.');
    QByteArray xml = "<?xml version=\"1.0\"?>\n<updates>\n  <app MajorVersion=\"" +
                     version.value(0) + "\" MinorVersion=\"" + version.value(1) + "\" Checksum=\"" +
                     QByteArray::number(crcOf(executable)) + "\"/>\n";
    for (const Package& package : packages) {
        xml += "  <firmware DeviceID=\"" + QByteArray::number(package.deviceId) +
               "\" DeviceVersion=\"" + QByteArray::number(package.deviceVersion) +
               "\" MajorVersion=\"1\" MinorVersion=\"" + QByteArray::number(package.deviceVersion) +
               "\" Checksum=\"" + QByteArray::number(crcOf(package.bytes)) + "\"/>\n";
    }
    return xml + "</updates>\n";
}

// pyftpdlib serving root for one user; stopped by the destructor.
class FtpServer
{
public:
    ~FtpServer() { stop(); }

    // faults: ftp_server.py's options ("--cut", NAME, "--stall", NAME, "--silent").
    bool start(const QString& root, const QString& user, const QString& password,
               const QStringList& faults = QStringList())
    {
        m_process.setProgram(python());
        m_process.setArguments(
            QStringList{scriptPath(QStringLiteral("ftp_server.py")), root, user, password} +
            faults);
        m_process.setProcessChannelMode(qEnvironmentVariableIsSet("VELMORA_FTP_LOG")
                                            ? QProcess::ForwardedErrorChannel
                                            : QProcess::SeparateChannels);
        m_process.start();
        if (!m_process.waitForStarted(10000))
            return false;
        while (!m_process.canReadLine()) {
            if (!m_process.waitForReadyRead(20000)) {
                qWarning("ftp server: %s", m_process.readAllStandardError().constData());
                return false;
            }
        }
        m_port = m_process.readLine().trimmed().toInt();
        return m_port > 0;
    }

    void stop()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.closeWriteChannel();
            if (!m_process.waitForFinished(5000)) {
                m_process.kill();
                m_process.waitForFinished(5000);
            }
        }
    }

    int port() const { return m_port; }
    QString url() const { return QStringLiteral("ftp://127.0.0.1:%1/").arg(m_port); }

private:
    QProcess m_process;
    int m_port = 0;
};

} // namespace UpdateTestTools
