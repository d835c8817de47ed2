/*
 * Builds a fixed modal progress window: a centred label above a page counter bar, whose text the
 * caller sets and whose pages it reports as they are written.
 */
#include "app/PackageFirmwareUpdaterDialog.h"

#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

PackageFirmwareUpdaterDialog::PackageFirmwareUpdaterDialog(QWidget* parent)
    : QDialog(parent)
    , m_pLabel(new QLabel(this))
    , m_pProgressBar(new QProgressBar(this))
{
    setWindowTitle(QStringLiteral("Firmware update"));
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint & ~Qt::WindowCloseButtonHint);
    setModal(true);

    m_pLabel->setAlignment(Qt::AlignCenter);
    m_pProgressBar->setObjectName(QStringLiteral("pagesWritten"));
    // A 0..1 range at value 0 with the text hidden draws an empty bar rather than the busy
    // indicator a 0..0 range would show.
    m_pProgressBar->setRange(0, 1);
    m_pProgressBar->setValue(0);
    m_pProgressBar->setTextVisible(false);

    auto* layout = new QVBoxLayout(this);
    layout->addStretch();
    layout->addWidget(m_pLabel);
    layout->addWidget(m_pProgressBar);
    layout->addStretch();
    setMinimumWidth(420);
}

void PackageFirmwareUpdaterDialog::setText(const QString& text)
{
    m_pLabel->setText(text);
}

void PackageFirmwareUpdaterDialog::setProgress(int written, int total)
{
    // total is raised to at least 1 for the same reason, and written is clamped into the range:
    // written 7 of total 5 shows "5 of 5 pages", and total 0 shows "0 of 1 pages".
    m_pProgressBar->setRange(0, qMax(1, total));
    m_pProgressBar->setValue(qBound(0, written, qMax(1, total)));
    m_pProgressBar->setFormat(QStringLiteral("%v of %m pages"));
    m_pProgressBar->setTextVisible(true);
}
