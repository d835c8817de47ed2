#pragma once

#include <QString>

// Thrown while reading a stream that is damaged, cut short or not what the reader expects.
class StreamableUnexpectedContentsException
{
public:
    explicit StreamableUnexpectedContentsException(const QString& message)
        : m_message(message)
    {
    }

    QString message() const { return m_message; }

private:
    QString m_message;
};
