#pragma once

#include <QDialog>

class QLabel;
class QProgressBar;

// The small modal window shown while the firmware is written: one centred text and the pages of
// the image written so far. No buttons: the update cannot be stopped half-way.
class PackageFirmwareUpdaterDialog : public QDialog
{
    Q_OBJECT

public:
    explicit PackageFirmwareUpdaterDialog(QWidget* parent = nullptr);

    void setText(const QString& text);
    // Pages written of total; the bar shows nothing until the first report.
    void setProgress(int written, int total);

    QLabel* label() const { return m_pLabel; }
    QProgressBar* progressBar() const { return m_pProgressBar; }

private:
    QLabel* m_pLabel;
    QProgressBar* m_pProgressBar;
};
