#pragma once

#include <QString>
#include <QWidget>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QToolButton;

// The "Recording" side tab of the measurement tab: repeat runs back to back, record every sample
// to a file (chosen with a file dialog that remembers its folder), show the whole recording or a
// rolling window of the last seconds, and what a recording has come to so far.
class VelmoraRecordingPanel : public QWidget
{
    Q_OBJECT

public:
    explicit VelmoraRecordingPanel(QWidget* parent = nullptr);

    bool repeat() const;
    bool recordToFile() const;
    // The file to record to, with ".csv" appended where it has no extension; empty when none.
    QString recordFile() const;
    void setRecordFile(const QString& path);
    // 0: the whole recording; else the seconds of the rolling window.
    double timeWindow() const;
    // The controls that shape a run are fixed while one is going.
    void setRunning(bool running);
    void setStatus(const QString& text);
    QString status() const;

    QCheckBox* repeatBox() const { return m_pRepeat; }
    QCheckBox* recordBox() const { return m_pRecord; }
    QLineEdit* fileEdit() const { return m_pFile; }
    QToolButton* browseButton() const { return m_pBrowse; }
    QComboBox* viewInput() const { return m_pView; }
    QDoubleSpinBox* windowInput() const { return m_pWindow; }

    // Where the file dialog opens and the last choice is kept between sessions.
    static QString lastFolder();

signals:
    void timeWindowChanged(double seconds);

public slots:
    void browse();

private:
    QCheckBox* m_pRepeat = nullptr;
    QCheckBox* m_pRecord = nullptr;
    QLineEdit* m_pFile = nullptr;
    QToolButton* m_pBrowse = nullptr;
    QComboBox* m_pView = nullptr;
    QDoubleSpinBox* m_pWindow = nullptr;
    QLabel* m_pStatus = nullptr;
};
