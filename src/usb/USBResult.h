#pragma once

#include <QMetaType>
#include <QString>

// Outcome of every device-related operation: 0 success, 1 a failure that lets the operation go on
// (a warning), 2 a failure. Device and protocol code throws these inside the USB layers.
class USBResult
{
public:
    enum Code { Success = 0, Warning = 1, Failure = 2 };

    USBResult() = default;
    USBResult(const QString& message, int code)
        : m_code(code)
        , m_message(message)
    {
    }

    int code() const { return m_code; }
    bool isSuccess() const { return m_code == Success; }
    bool isWarning() const { return m_code == Warning; }
    // The stored message for a failure; "Success" for code 0.
    QString message() const { return m_code == Success ? QStringLiteral("Success") : m_message; }
    QString text() const { return message(); }

private:
    int m_code = Success;
    QString m_message;
};

// Carried by signals (a page's failure report to the main window's status bar).
Q_DECLARE_METATYPE(USBResult)
