#pragma once

#include <QString>

// Thrown while reading a stream whose format version this program does not know. Carries where the
// check sits (source file and line) so that the message names the part that refused the data.
class StreamableVersionException
{
public:
    StreamableVersionException(const QString& sourceFile, int line, int version)
        : m_sourceFile(sourceFile)
        , m_line(line)
        , m_version(version)
    {
    }

    QString sourceFile() const { return m_sourceFile; }
    int line() const { return m_line; }
    int version() const { return m_version; }

private:
    QString m_sourceFile;
    int m_line = 0;
    int m_version = 0;
};
