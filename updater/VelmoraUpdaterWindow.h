#pragma once

#include <QMainWindow>

class QLabel;
class QPushButton;

// The updater's one window: on "Next" it moves the old executable aside as Velmora.old and puts
// the downloaded application package (Velmora.pkg in the program's data folder) in its place.
// It shares nothing with Velmora but the data folder's location and these file names.
//
// Only a package that the stored update information (Velmora.pkm) publishes is installed: not
// empty, its CRC-32 as published, its version newer than the installed one. The package is copied
// to Velmora.new and checked there, then renamed into place, and every run first mends what an
// earlier run cut short (power loss, a kill): whatever state it left, a run ends with a Velmora,
// the new one or the old one.
class VelmoraUpdaterWindow : public QMainWindow
{
    Q_OBJECT

public:
    // programDir empty: the updater's own directory; dataDir empty: the writable data location of
    // "Halvicor"/"Velmora" (the package folder).
    explicit VelmoraUpdaterWindow(const QString& programDir = QString(),
                                  const QString& dataDir = QString(), QWidget* parent = nullptr);

    // The executable's file name on this platform ("Velmora.exe" on Windows, "Velmora" elsewhere).
    static QString executableName();

    // The version installed now; by default the one this updater was built with.
    void setInstalledVersion(int major, int minor);

    QString packagePath() const { return m_packagePath; }
    QString executablePath() const { return m_executablePath; }
    QString oldPath() const { return m_oldPath; }
    QString newPath() const { return m_newPath; }
    QString informationPath() const { return m_informationPath; }

    QLabel* messageLabel() const { return m_pMessage; }
    QPushButton* nextButton() const { return m_pNext; }
    QPushButton* cancelButton() const { return m_pCancel; }

    // Whether a running Velmora holds one of its instance locks in the data folder. A lock left by
    // a process that died is removed on the way.
    bool isVelmoraRunning() const;

public slots:
    void onNext();
    void onCancel();

private:
    void finish(const QString& message);
    // Brings the program directory back to a working executable after a cut-short run.
    void recover();
    // Why the package must not be installed; empty when it may.
    QString packageRefusal(quint32* checksum) const;

    QString m_dataDir;
    QString m_packagePath;
    QString m_executablePath;
    QString m_oldPath;
    QString m_newPath;
    QString m_informationPath;
    int m_installedMajor;
    int m_installedMinor;
    QLabel* m_pMessage = nullptr;
    QPushButton* m_pNext = nullptr;
    QPushButton* m_pCancel = nullptr;
};
