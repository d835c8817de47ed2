/*
 * Builds the recording side panel from three groups (runs, file, view) and a status label, and
 * answers the measurement tab through plain getters on those widgets. The view combo box and the
 * window spin box feed one signal, timeWindowChanged, whose value always comes from timeWindow():
 * 0 for the whole recording, else the seconds. browse() runs a save dialog under a
 * VelmoraModalGuard, fills in the file, ticks Record and stores the chosen folder in QSettings,
 * which lastFolder() reads back in a later session. setRunning() locks only the inputs that shape
 * a run, so the view can still change mid-run.
 */
#include "app/VelmoraRecordingPanel.h"

#include "app/VelmoraModalGuard.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// The one key that lastFolder() reads and browse() writes; both must use it or the remembered
// folder is never found.
const char LastFolderKey[] = "Recording/LastFolder";

} // namespace

VelmoraRecordingPanel::VelmoraRecordingPanel(QWidget* parent)
    : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);

    auto* runs = new QGroupBox(QStringLiteral("Runs"), this);
    auto* runsLayout = new QVBoxLayout(runs);
    m_pRepeat = new QCheckBox(QStringLiteral("Repeat"), runs);
    m_pRepeat->setObjectName(QStringLiteral("Repeat"));
    m_pRepeat->setToolTip(QStringLiteral("When a run is complete, start the next one at once "
                                         "with the same settings, until stopped."));
    runsLayout->addWidget(m_pRepeat);
    layout->addWidget(runs);

    auto* file = new QGroupBox(QStringLiteral("Record"), this);
    auto* fileLayout = new QVBoxLayout(file);
    m_pRecord = new QCheckBox(QStringLiteral("Record every sample to a file"), file);
    m_pRecord->setObjectName(QStringLiteral("Record"));
    auto* fileRow = new QHBoxLayout;
    m_pFile = new QLineEdit(file);
    m_pFile->setObjectName(QStringLiteral("RecordFile"));
    m_pFile->setPlaceholderText(QStringLiteral("recording.csv"));
    m_pBrowse = new QToolButton(file);
    m_pBrowse->setObjectName(QStringLiteral("BrowseRecordFile"));
    m_pBrowse->setText(QStringLiteral("..."));
    m_pBrowse->setToolTip(QStringLiteral("Choose the file to record to."));
    fileRow->addWidget(m_pFile, 1);
    fileRow->addWidget(m_pBrowse);
    fileLayout->addWidget(m_pRecord);
    fileLayout->addLayout(fileRow);
    auto* note = new QLabel(QStringLiteral("The configuration is saved beside it (.vmc)."), file);
    note->setWordWrap(true);
    fileLayout->addWidget(note);
    layout->addWidget(file);

    auto* view = new QGroupBox(QStringLiteral("View"), this);
    auto* viewLayout = new QFormLayout(view);
    m_pView = new QComboBox(view);
    m_pView->setObjectName(QStringLiteral("View"));
    m_pView->addItem(QStringLiteral("Whole recording"));
    m_pView->addItem(QStringLiteral("Last seconds"));
    m_pWindow = new QDoubleSpinBox(view);
    m_pWindow->setObjectName(QStringLiteral("WindowSeconds"));
    m_pWindow->setRange(0.1, 86400.0);
    m_pWindow->setDecimals(1);
    m_pWindow->setValue(10.0);
    m_pWindow->setSuffix(QStringLiteral(" s"));
    // Disabled at first because the combo box starts at index 0, "Whole recording"; the index
    // lambda below enables it only for index 1.
    m_pWindow->setEnabled(false);
    viewLayout->addRow(QStringLiteral("Show"), m_pView);
    viewLayout->addRow(QStringLiteral("Window"), m_pWindow);
    layout->addWidget(view);

    m_pStatus = new QLabel(this);
    m_pStatus->setObjectName(QStringLiteral("RecordingStatus"));
    m_pStatus->setWordWrap(true);
    layout->addWidget(m_pStatus);
    layout->addStretch(1);

    connect(m_pBrowse, &QToolButton::clicked, this, &VelmoraRecordingPanel::browse);
    // Index 1 is "Last seconds": switching to it with the spin box at 10.0 emits 10.0, and
    // switching back emits 0.0.
    connect(m_pView, qOverload<int>(&QComboBox::currentIndexChanged), this, [this](int index) {
        m_pWindow->setEnabled(index == 1);
        emit timeWindowChanged(timeWindow());
    });
    // Spin box edits are only signalled in the rolling view; in the whole-recording view
    // timeWindow() stays 0, so there is nothing new to report.
    connect(m_pWindow, qOverload<double>(&QDoubleSpinBox::valueChanged), this, [this] {
        if (m_pView->currentIndex() == 1)
            emit timeWindowChanged(timeWindow());
    });
}

bool VelmoraRecordingPanel::repeat() const
{
    return m_pRepeat->isChecked();
}

bool VelmoraRecordingPanel::recordToFile() const
{
    return m_pRecord->isChecked();
}

QString VelmoraRecordingPanel::recordFile() const
{
    const QString path = m_pFile->text().trimmed();
    if (path.isEmpty())
        return QString();
    // Only a missing extension gets ".csv": "run1" becomes "run1.csv", while "run1.txt" is kept as
    // it is.
    return QFileInfo(path).suffix().isEmpty() ? path + QStringLiteral(".csv") : path;
}

void VelmoraRecordingPanel::setRecordFile(const QString& path)
{
    m_pFile->setText(path);
}

double VelmoraRecordingPanel::timeWindow() const
{
    // 0.0 can stand for the whole recording because the spin box's range starts at 0.1, so a
    // rolling window is never 0.
    return m_pView->currentIndex() == 1 ? m_pWindow->value() : 0.0;
}

void VelmoraRecordingPanel::setRunning(bool running)
{
    // The view and window inputs are left out of this list, so the shown span stays adjustable
    // while a run goes.
    for (QWidget* input : std::initializer_list<QWidget*>{m_pRepeat, m_pRecord, m_pFile, m_pBrowse})
        input->setEnabled(!running);
}

void VelmoraRecordingPanel::setStatus(const QString& text)
{
    m_pStatus->setText(text);
}

QString VelmoraRecordingPanel::status() const
{
    return m_pStatus->text();
}

QString VelmoraRecordingPanel::lastFolder()
{
    const QString folder = QSettings(QStringLiteral("Halvicor"), QStringLiteral("Velmora"))
                               .value(QLatin1String(LastFolderKey))
                               .toString();
    // Falls back to the home folder when nothing is stored or the stored path is no longer a
    // directory.
    return !folder.isEmpty() && QFileInfo(folder).isDir() ? folder : QDir::homePath();
}

void VelmoraRecordingPanel::browse()
{
    // Keeps this panel alive through the dialog's loop: a deleteWhenIdle() on the panel or a
    // parent waits until this guard ends on return.
    const VelmoraModalGuard guard(this);
    // A typed path is the dialog's starting point, so it opens on that file; only an empty entry
    // uses the remembered folder.
    const QString start = m_pFile->text().isEmpty() ? lastFolder() : m_pFile->text();
    const QString chosen = QFileDialog::getSaveFileName(this, QStringLiteral("Record to"), start,
                                                        QStringLiteral("*.csv"));
    // A cancelled dialog returns an empty string and leaves the entry, the Record box and the
    // stored folder as they were.
    if (chosen.isEmpty())
        return;
    m_pFile->setText(chosen);
    // Choosing a file implies recording to it, so the box is ticked for the user.
    m_pRecord->setChecked(true);
    // Stores the file's folder, not the file itself, which is what the isDir() check in
    // lastFolder() expects.
    QSettings(QStringLiteral("Halvicor"), QStringLiteral("Velmora"))
        .setValue(QLatin1String(LastFolderKey), QFileInfo(chosen).absolutePath());
}
