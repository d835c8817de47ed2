#pragma once

#include <QMainWindow>

class QLabel;
class QPushButton;

// The updater's one window: on "Next" it moves the old executable aside as Velmora.old and copies
// the downloaded application package (Velmora.pkg in the program's data folder) in its place.
// It shares nothing with Velmora but the data folder's location and these file names.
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

    QString packagePath() const { return m_packagePath; }
    QString executablePath() const { return m_executablePath; }
    QString oldPath() const { return m_oldPath; }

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

    QString m_dataDir;
    QString m_packagePath;
    QString m_executablePath;
    QString m_oldPath;
    QLabel* m_pMessage = nullptr;
    QPushButton* m_pNext = nullptr;
    QPushButton* m_pCancel = nullptr;
};
