#pragma once

#include <QHash>
#include <QMetaType>
#include <QPair>
#include <QString>

// The outcome of an update check: whether it succeeded (else the error text) and the versions and
// CRC-32 checksums that the update information gives for the application and, per
// (device id, device version), for the instrument firmware.
struct PackageUpdaterResult {
    using FirmwareKey = QPair<int, int>;

    bool success = true;
    QString errorText;
    int applicationMajor = 0;
    int applicationMinor = 0;
    quint32 applicationChecksum = 0;
    QHash<FirmwareKey, int> firmwareMajor;
    QHash<FirmwareKey, int> firmwareMinor;
    QHash<FirmwareKey, quint32> firmwareChecksum;

    void reset() { *this = PackageUpdaterResult(); }
    void fail(const QString& text)
    {
        success = false;
        errorText = text;
    }
};

Q_DECLARE_METATYPE(PackageUpdaterResult)
