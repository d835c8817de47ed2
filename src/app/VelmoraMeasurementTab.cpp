#include "app/VelmoraMeasurementTab.h"

#include "app/VelmoraMeasurementSampleWidget.h"
#include "app/VelmoraModalGuard.h"
#include "app/VelmoraRecordingPanel.h"
#include "device/VelmoraDriverCommRequest.h"
#include "document/VelmoraConfigurationFile.h"
#include "document/VelmoraDocument.h"
#include "plot/Plot.h"
#include "plot/PlotInvertPostProcessor.h"
#include "plot/PlotScaleOffsetPostProcessor.h"
#include "plot/PlotSeries.h"
#include "plot/PlotStatisticsTable.h"
#include "plot/PlotToPhasorPostProcessor.h"
#include "plot/PlotTracerReading.h"
#include "stream/PlotRunProgress.h"
#include "stream/PlotRunSequencer.h"
#include "stream/PlotStreamRecorder.h"
#include "stream/VelmoraRequestDispatcher.h"
#include "stream/VelmoraStreamInterpreter.h"
#include "ui/UIDoubleValidator.h"
#include "ui/UIPropertyBinding.h"
#include "ui/UIUserInputRegister.h"
#include "ui/UIWidgetFor.h"
#include "usb/USBRequestEvent.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QShortcut>
#include <QSignalMapper>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

using PlotBinding = UIPropertyBinding<VelmoraPlotSettingsTraits>;
using RangeBinding = UIPropertyBinding<VelmoraDriverAnalogVoltageRangeTraits>;

// "Scale" and "Offset" are typed as text but stored as the doubles the settings hold, so that a
// saved configuration keeps its format. Text that is no number is not stored (the validator
// corrects it when editing ends).
class NumberBinding : public PlotBinding
{
public:
    using PlotBinding::PlotBinding;

    void commit() override
    {
        if (m_writing || isUpdating() || !container() || !input())
            return;
        QString text = input()->value().toString();
        text.remove(QLatin1Char(' '));
        bool ok = false;
        const double value = QLocale().toDouble(text, &ok);
        if (!ok)
            return;
        const QVariant stored = container()->value(key());
        if (stored.userType() == QMetaType::Double && stored.toDouble() == value)
            return;
        m_writing = true;
        container()->setValue(key(), value);
        m_writing = false;
    }

    void syncToWidget() override
    {
        if (!container() || !input())
            return;
        const QVariant stored = container()->value(key());
        if (!stored.isValid())
            return;
        input()->setValue(QLocale().toString(propertyToDouble(stored), 'g', 10));
    }

private:
    bool m_writing = false;
};

enum ChannelKind { AdcChannel, QuadratureChannel, EventChannel };

} // namespace

struct VelmoraMeasurementTab::ChannelInfo {
    int mask;
    ChannelKind kind;
    int number; // 1 or 2
    const char* name;
    Qt::GlobalColor colour;
    int firstSettingsKey; // of VelmoraPlotSettings: Filter/AsPhasor or Invert (events)
};

namespace {

using Settings = VelmoraPlotSettingsTraits;
using Channel = VelmoraMeasurementTab::ChannelInfo;

// The acquired channels in plot order. The settings keys of a channel follow its first one in
// the order of the generic names: ADC Filter, Invert, Offset, Factor; quadrature AsPhasor,
// Invert, Offset, Factor; events Invert, Offset, Factor.
const Channel Channels[] = {
    {1, AdcChannel, 1, "ADC 1", Qt::red, Settings::ADC1Filter},
    {2, AdcChannel, 2, "ADC 2", Qt::darkRed, Settings::ADC2Filter},
    {4, QuadratureChannel, 1, "Quadrature 1", Qt::blue, Settings::Quadrature1AsPhasor},
    {8, QuadratureChannel, 2, "Quadrature 2", Qt::darkBlue, Settings::Quadrature2AsPhasor},
    {16, EventChannel, 1, "Events 1", Qt::green, Settings::Event1Invert},
    {32, EventChannel, 2, "Events 2", Qt::darkGreen, Settings::Event2Invert},
};

// The settings key of a control of channel, by its generic name; -1 for a name the channel has
// no key for. "ADCRange" is a key of the voltage range block.
int settingsKey(const Channel& channel, const QString& name)
{
    static const char* const AdcNames[] = {"ADCFilter", "ADCInvert", "ADCOffset", "ADCFactor"};
    static const char* const QuadratureNames[] = {"QuadratureAsPhasor", "QuadratureInvert",
                                                  "QuadratureOffset", "QuadratureFactor"};
    static const char* const EventNames[] = {"EventInvert", "EventOffset", "EventFactor"};
    if (channel.kind == AdcChannel && name == QLatin1String("ADCRange"))
        return channel.number - 1;
    const char* const* names = channel.kind == AdcChannel          ? AdcNames
                               : channel.kind == QuadratureChannel ? QuadratureNames
                                                                   : EventNames;
    const int count = channel.kind == EventChannel ? 3 : 4;
    for (int i = 0; i < count; ++i) {
        if (name == QLatin1String(names[i]))
            return channel.firstSettingsKey + i;
    }
    return -1;
}

} // namespace

// Tells the tab about every write to the sampling block, also the ones that change no whole block
// (validate() raising the period when the MUX or the DAC asks for a longer one).
class VelmoraMeasurementTab::SamplingWatch : public VelmoraDriverSampling::IChangeObserver
{
public:
    SamplingWatch(VelmoraMeasurementTab* tab, VelmoraDriverSampling* sampling)
        : m_pTab(tab)
        , m_pSampling(sampling)
    {
        m_pSampling->addObserver(this);
    }
    ~SamplingWatch() override
    {
        if (m_pSampling)
            m_pSampling->removeObserver(this);
    }
    void propertyChanged(int, const QVariant&) override { m_pTab->onSamplingChanged(); }
    void propertyAdjusted(int, const QString&) override { m_pTab->onSamplingChanged(); }
    void propertiesDestroyed(Properties<VelmoraDriverSamplingTraits>*) override
    {
        m_pSampling = nullptr;
    }

private:
    VelmoraMeasurementTab* m_pTab;
    VelmoraDriverSampling* m_pSampling;
};

QKeySequence VelmoraMeasurementTab::startStopShortcut()
{
    // Not Ctrl+R: on some desktops that is the standard Refresh key, which refits the plot.
    return QKeySequence(Qt::Key_F9);
}

VelmoraMeasurementTab::VelmoraMeasurementTab(QWidget* parent, VelmoraDocument* document,
                                             std::shared_ptr<VelmoraRequestDispatcher> dispatcher,
                                             PlotUSBDataStream* dataStream,
                                             std::shared_ptr<VelmoraStreamInterpreter> interpreter,
                                             UIUserInputRegister* userInputs)
    : QWidget(parent)
    , m_pDocument(document)
    , m_pDispatcher(std::move(dispatcher))
    , m_pDataStream(dataStream)
    , m_pInterpreter(std::move(interpreter))
    , m_pUserInputs(userInputs)
{
    m_pPlot = new Plot(this);

    const auto makeButton = [this](const char* icon, const QString& toolTip) {
        auto* pButton = new QToolButton(this);
        pButton->setIcon(QIcon(QString::fromLatin1(icon)));
        pButton->setIconSize(QSize(32, 32));
        pButton->setToolTip(toolTip);
        pButton->setAutoRaise(true);
        return pButton;
    };
    m_pStartStop = makeButton(":/rc/forward.png",
                              QStringLiteral("Start or stop the measurement (%1).")
                                  .arg(startStopShortcut().toString(QKeySequence::NativeText)));
    m_pStartStop->setObjectName(QStringLiteral("StartStop"));
    m_pCsvButton = makeButton(":/rc/export_dat.png", QStringLiteral("Save graph in CSV format."));
    m_pCsvButton->setObjectName(QStringLiteral("SaveCSV"));
    m_pPngButton = makeButton(":/rc/export_png.png", QStringLiteral("Save graph to *.png file."));
    m_pPngButton->setObjectName(QStringLiteral("SavePNG"));
    m_pStatusIcon = new QLabel(this);
    m_pStatusText = new QLabel(this);
    m_pProgressText = new QLabel(this);
    m_pProgressText->setObjectName(QStringLiteral("RunProgress"));

    auto* pControls = new QHBoxLayout;
    pControls->addSpacing(50);
    pControls->addWidget(m_pStatusIcon);
    pControls->addWidget(m_pStatusText);
    pControls->addSpacing(10);
    pControls->addWidget(m_pProgressText);
    pControls->addSpacing(30);
    pControls->addStretch(1);
    pControls->addWidget(m_pStartStop);
    pControls->addSpacing(30);
    pControls->addWidget(m_pPlot->backButton());
    pControls->addWidget(m_pCsvButton);
    pControls->addWidget(m_pPngButton);
    pControls->addSpacing(50);

    m_pSideTabs = new QTabWidget(this);
    m_pSideTabs->setTabPosition(QTabWidget::West);
    m_pSampleWidget = new VelmoraMeasurementSampleWidget(m_pSideTabs, &m_pDocument->sampling());
    m_pSideTabs->addTab(m_pSampleWidget, QStringLiteral("Sampling"));
    // The last side tab; rebuildPlot() puts the channels and the cursors before it.
    m_pRecordingPanel = new VelmoraRecordingPanel(m_pSideTabs);
    // The whole recording, or a rolling window of its last seconds.
    connect(m_pRecordingPanel, &VelmoraRecordingPanel::timeWindowChanged, m_pPlot,
            &Plot::setTimeWindow);
    if (m_pDataStream) {
        m_pSequencer = new PlotRunSequencer(m_pDataStream, this);
        m_pSequencer->setFinishedHandler([this](const QString&) { onSequenceFinished(); });
        // Repeated runs wait for an instrument that is expected back; a single run ends.
        m_pSequencer->setHoldWhenCut(
            [this] { return m_reconnecting && m_pRecordingPanel->repeat(); });
        m_pRecorder = new PlotStreamRecorder(m_pDataStream, this);
        m_pRecorder->setFailureHandler([this](const QString& reason) {
            stop();
            emit statusMessage(USBResult(reason, USBResult::Failure));
        });
    }

    // The plot takes the room; the side tabs keep to what their controls need.
    m_pSideTabs->setMaximumWidth(400);
    m_pPlot->widget()->setMinimumSize(400, 300);
    auto* pBody = new QHBoxLayout;
    pBody->addWidget(m_pPlot->widget(), 1);
    pBody->addWidget(m_pSideTabs, 0);
    auto* pLayout = new QVBoxLayout(this);
    pLayout->addLayout(pControls);
    pLayout->addLayout(pBody, 1);
    m_pPlot->widget()->show();

    m_pUpdateTimer = new QTimer(this);
    m_pUpdateTimer->setInterval(100);
    m_pClearMapper = new QSignalMapper(this);
    connect(m_pClearMapper, &QSignalMapper::mappedString, this,
            &VelmoraMeasurementTab::onClearCounterClicked);

    connect(m_pStartStop, &QToolButton::pressed, this,
            &VelmoraMeasurementTab::onStartStopMeasureClicked);
    connect(m_pCsvButton, &QToolButton::pressed, this, &VelmoraMeasurementTab::onSaveCSV);
    connect(m_pPngButton, &QToolButton::pressed, this, &VelmoraMeasurementTab::onSavePNG);
    connect(m_pUpdateTimer, &QTimer::timeout, this, &VelmoraMeasurementTab::updatePlot);
    connect(m_pSampleWidget, &VelmoraMeasurementSampleWidget::samplingChanged, this,
            &VelmoraMeasurementTab::onSamplingChanged);
    // Active while the page is shown, wherever the focus is in the window.
    m_pStartStopShortcut = new QShortcut(startStopShortcut(), this);
    connect(m_pStartStopShortcut, &QShortcut::activated, this,
            &VelmoraMeasurementTab::onStartStopMeasureClicked);

    rebuildPlot();
    m_pSamplingWatch = std::make_unique<SamplingWatch>(this, &m_pDocument->sampling());
    // The display follows the stream: a run that is going on (started elsewhere) shows as such.
    stateChanged(m_pDataStream ? m_pDataStream->state() : PlotUSBDataStream::Stopped);

    m_pDocument->inputInterface().addBlockObserver(this);
    m_pDocument->analogMux().addBlockObserver(this);
    m_pDocument->sampling().addBlockObserver(this);
    if (m_pDataStream)
        m_pDataStream->addStateObserver(this);
}

VelmoraMeasurementTab::~VelmoraMeasurementTab()
{
    forgetDocument();
    if (m_pDataStream)
        m_pDataStream->removeStateObserver(this);
    // The series unregister from the stream when the plot (a child) goes; do it while the
    // stream pointer is known to be good.
    delete m_pPlot;
    m_pPlot = nullptr;
}

void VelmoraMeasurementTab::detach()
{
    m_pUpdateTimer->stop();
    m_pStartStopShortcut->setEnabled(false);
    forgetDocument();
    if (m_pDataStream)
        m_pDataStream->removeStateObserver(this);
    // The points stay: a save dialog that is open on this page still exports what was measured.
    m_pPlot->appendNewData();
    m_pPlot->detachFromStream();
    // A recording keeps every sample that came before the instrument went.
    delete m_pSequencer;
    m_pSequencer = nullptr;
    if (m_pRecorder) {
        m_pRecorder->close();
        delete m_pRecorder;
        m_pRecorder = nullptr;
    }
    m_pRecordingPanel->setRunning(false);
    m_pDataStream = nullptr;
    m_pUserInputs = nullptr;
    m_pDispatcher.reset();
    m_pInterpreter.reset();
}

void VelmoraMeasurementTab::forgetDocument()
{
    if (!m_pDocument)
        return;
    m_pSamplingWatch.reset();
    m_pDocument->inputInterface().removeBlockObserver(this);
    m_pDocument->analogMux().removeBlockObserver(this);
    m_pDocument->sampling().removeBlockObserver(this);
    m_pDocument = nullptr;
}

// --- slots ---

void VelmoraMeasurementTab::updatePlot()
{
    m_pPlot->appendNewData();
    updateRecordingStatus();
    updateProgress();
}

void VelmoraMeasurementTab::updateProgress()
{
    // The document's sampling is the one the run goes with: a change stops the run, and a run
    // started elsewhere (the calibration) puts its own into the document.
    if (!m_pDataStream || !m_pDocument || m_pDataStream->state() != PlotUSBDataStream::Running) {
        m_pProgressText->clear();
        return;
    }
    const VelmoraDriverSampling& sampling = m_pDocument->sampling();
    m_pProgressText->setText(
        PlotRunProgress::text(m_pDataStream->runSampleCount(),
                              propertyToInt(sampling.value(VelmoraDriverSampling::SampleCount)),
                              sampling.periodSeconds()));
}

void VelmoraMeasurementTab::updateRecordingStatus()
{
    if (!m_pSequencer || m_pSequencer->elapsedSeconds() <= 0.0)
        return;
    const qint64 seconds = qint64(m_pSequencer->elapsedSeconds());
    QString text = QStringLiteral("%1 complete runs, %2:%3:%4")
                       .arg(m_pSequencer->completedRuns())
                       .arg(seconds / 3600)
                       .arg((seconds / 60) % 60, 2, 10, QLatin1Char('0'))
                       .arg(seconds % 60, 2, 10, QLatin1Char('0'));
    if (m_pSequencer->lastGapSeconds() >= 0.0)
        text += QStringLiteral(", gap between runs %1 ms")
                    .arg(m_pSequencer->lastGapSeconds() * 1000.0, 0, 'f', 1);
    if (m_pRecorder && (m_pRecorder->isOpen() || m_pRecorder->rowCount() > 0))
        text += QStringLiteral("\n%1 samples per channel, %2 written to %3")
                    .arg(m_pRecorder->rowCount())
                    .arg(QLocale().formattedDataSize(m_pRecorder->fileSize()))
                    .arg(QDir::toNativeSeparators(m_pRecorder->fileName()));
    m_pRecordingPanel->setStatus(text);
}

bool VelmoraMeasurementTab::startSequence()
{
    if (!m_pSequencer)
        return false;
    if (m_pRecorder && m_pRecordingPanel->recordToFile()) {
        const QString path = m_pRecordingPanel->recordFile();
        if (path.isEmpty()) {
            emit statusMessage(
                USBResult(QStringLiteral("Choose the file to record to on \"Recording\"."),
                          USBResult::Failure));
            return false;
        }
        QVector<PlotStreamRecorder::Channel> channels;
        for (const Channel& channel : Channels) {
            if (m_seriesIds.contains(channel.mask))
                channels.append(
                    {QString::fromLatin1(channel.name), channel.mask, channel.kind != AdcChannel});
        }
        if (!m_pRecorder->open(path, channels)) {
            emit statusMessage(USBResult(m_pRecorder->errorString(), USBResult::Failure));
            return false;
        }
        // The configuration in force beside it, so that the recording can be made again.
        const QString error = VelmoraConfigurationFile::save(
            VelmoraConfigurationFile::besideRecording(path), *m_pDocument);
        if (!error.isEmpty())
            emit statusMessage(USBResult(error, USBResult::Warning));
    }
    m_pSequencer->setRunLimit(m_pRecordingPanel->repeat() ? 0 : 1);
    m_pRecordingPanel->setRunning(true);
    if (m_pSequencer->start(1))
        return true;
    if (m_pRecorder)
        m_pRecorder->close();
    m_pRecordingPanel->setRunning(false);
    return false;
}

void VelmoraMeasurementTab::setReconnecting(bool reconnecting)
{
    m_reconnecting = reconnecting;
    if (reconnecting)
        return;
    // No instrument will come back for a held sequence: it ends here, its recording closed.
    if (m_pSequencer && m_pSequencer->isHeld())
        m_pSequencer->stop();
}

void VelmoraMeasurementTab::connectionRestored()
{
    m_reconnecting = false;
    // An instrument that was powered off holds its defaults: what this page last saw it hold is
    // gone. The restored configuration's read-back tells again.
    m_instrumentInputInterface.clear();
    m_instrumentMux.clear();
    if (m_pSequencer && m_pSequencer->isHeld())
        m_pSequencer->resume();
}

void VelmoraMeasurementTab::onSequenceFinished()
{
    if (m_pRecorder)
        m_pRecorder->close();
    m_pRecordingPanel->setRunning(false);
    updateRecordingStatus();
    m_pPlot->appendNewData();
    showStopped();
}

void VelmoraMeasurementTab::onStartStopMeasureClicked()
{
    if (!m_pDataStream)
        return;
    if (m_pDataStream->state() != PlotUSBDataStream::Stopped)
        stop();
    else if (m_pStartStop->isEnabled())
        start();
}

void VelmoraMeasurementTab::onClearCounterClicked(const QString& name)
{
    const quint8 mask = VelmoraDriverCommRequest::clearCountersMask(name);
    send(VelmoraDriverCommRequest::ClearCounters, QByteArray(1, char(mask)),
         QStringLiteral("Clear counter"));
    // Exactly the cleared channel counts from 0 again; the others keep their unwrapping.
    if (m_pDataStream && mask != 0)
        m_pDataStream->resetCounter(mask);
}

void VelmoraMeasurementTab::onSamplingChanged()
{
    // Writes of the sampling notify once per value, and a stop may notify again.
    if (m_refitting || !m_pDocument)
        return;
    m_refitting = true;
    // A run goes on with what it was started with; a different sampling or range ends it.
    if (isRunning() && runConfiguration() != m_runConfiguration)
        stopForChange(QStringLiteral("The measurement settings changed, so the run was stopped. "
                                     "Its samples stay on the plot."));
    refitTimeAxis();
    updateInfoText();
    m_refitting = false;
}

void VelmoraMeasurementTab::onSaveCSV()
{
    // The instrument may go away while the dialog is open; this page then stays until it closes.
    const VelmoraModalGuard guard(this);
    QString fileName = QFileDialog::getSaveFileName(this, QStringLiteral("Save to PNG"), QString(),
                                                    QStringLiteral("*.csv;;*.dat"));
    if (fileName.isEmpty())
        return;
    const QString lower = fileName.toLower();
    if (!lower.endsWith(QLatin1String(".dat")) && !lower.endsWith(QLatin1String(".csv")))
        fileName += QLatin1String(".csv");
    if (!m_pPlot->exportCsv(QFileInfo(fileName))) {
        QMessageBox::critical(this, QStringLiteral("Save error"),
                              QStringLiteral("Unable to save CSV file to %1").arg(fileName),
                              QMessageBox::Ok);
    }
}

void VelmoraMeasurementTab::onSavePNG()
{
    const VelmoraModalGuard guard(this);
    QString fileName = QFileDialog::getSaveFileName(this, QStringLiteral("Save to PNG"), QString(),
                                                    QStringLiteral("*.png"));
    if (fileName.isEmpty())
        return;
    if (!fileName.toLower().endsWith(QLatin1String(".png")))
        fileName += QLatin1String(".png");
    if (!m_pPlot->saveAsPng(QFileInfo(fileName))) {
        QMessageBox::critical(this, QStringLiteral("Save error"),
                              QStringLiteral("Unable to save PNG file to %1").arg(fileName),
                              QMessageBox::Ok);
    }
}

void VelmoraMeasurementTab::keyPressEvent(QKeyEvent* event)
{
    if (event->matches(QKeySequence::Refresh)) {
        m_pPlot->autoRange();
        event->accept();
        return;
    }
    event->ignore();
}

void VelmoraMeasurementTab::customEvent(QEvent* event)
{
    if (event->type() != USBRequestEvent::EventType) {
        QWidget::customEvent(event);
        return;
    }
    auto* pRequestEvent = static_cast<USBRequestEvent*>(event);
    pRequestEvent->accept();
    const USBResult& result = pRequestEvent->result();
    if (result.isSuccess())
        return;
    const int command = pRequestEvent->request() ? pRequestEvent->request()->command() : -1;
    const bool ioWrite = command == VelmoraDriverCommRequest::WriteInputInterface ||
                         command == VelmoraDriverCommRequest::WriteAnalogMux;
    if (!ioWrite || result.isWarning()) {
        emit statusMessage(result);
        return;
    }
    // The instrument kept its old configuration: sent again with the next start, and a run that
    // started meanwhile would be decoded with the wrong one.
    if (command == VelmoraDriverCommRequest::WriteInputInterface)
        m_instrumentInputInterface.clear();
    else
        m_instrumentMux.clear();
    if (isRunning() || m_pPlot->hasData()) {
        stop();
        m_pPlot->clearData();
        m_pPlot->autoRange();
        emit statusMessage(
            USBResult(QStringLiteral("The instrument did not take the I/O configuration, so the "
                                     "run was stopped and discarded: %1")
                          .arg(result.text()),
                      result.code()));
        return;
    }
    emit statusMessage(result);
}

// --- observers ---

void VelmoraMeasurementTab::blockChanged(VelmoraDriverInputInterface* block)
{
    m_instrumentInputInterface = block->toBytes();
    wiringChanged();
}

void VelmoraMeasurementTab::blockChanged(VelmoraDriverAnalogMUX* block)
{
    m_instrumentMux = block->toBytes();
    wiringChanged();
}

void VelmoraMeasurementTab::blockDestroyed(VelmoraDriverAnalogMUX*)
{
    forgetDocument();
}

QByteArray VelmoraMeasurementTab::runConfiguration() const
{
    if (!m_pDocument)
        return m_runConfiguration;
    return m_pDocument->sampling().toBytes() + m_pDocument->voltageRange().toBytes() +
           m_pDocument->inputInterface().toBytes() + m_pDocument->analogMux().toBytes();
}

QByteArray VelmoraMeasurementTab::plotLayout() const
{
    if (!m_pDocument)
        return m_plotLayout;
    QByteArray layout = QByteArray::number(propertyToInt(
        m_pDocument->inputInterface().value(VelmoraDriverInputInterface::AcquisitionChannels)));
    for (int adc = 0; adc < 2; ++adc) {
        layout += ',';
        layout += QByteArray::number(
            propertyToInt(m_pDocument->analogMux().value(VelmoraDriverAnalogMUX::muxKey(adc))));
    }
    return layout;
}

void VelmoraMeasurementTab::wiringChanged()
{
    updateStartStopEnabled();
    // The instrument now acquires otherwise than the run's samples are decoded.
    if (isRunning() && runConfiguration() != m_runConfiguration)
        stopForChange(QStringLiteral("The instrument's channels changed, so the run was stopped. "
                                     "Its samples stay on the plot until the next start."));
    // A read-back that leaves the channels as they were changes nothing on the plot.
    if (plotLayout() == m_plotLayout) {
        m_rebuildPending = false;
        return;
    }
    // A run on the plot is never wiped by a configuration change: the new channels come with
    // the next start. Nor may the blocks of a run that is ending reach new series.
    if (m_pPlot->hasData() ||
        (m_pDataStream && m_pDataStream->state() != PlotUSBDataStream::Stopped)) {
        m_rebuildPending = true;
        return;
    }
    rebuildPlot();
}

void VelmoraMeasurementTab::blockDestroyed(VelmoraDriverInputInterface*)
{
    forgetDocument();
}

void VelmoraMeasurementTab::blockChanged(VelmoraDriverSampling*)
{
    onSamplingChanged();
}

void VelmoraMeasurementTab::blockDestroyed(VelmoraDriverSampling*)
{
    forgetDocument();
}

void VelmoraMeasurementTab::stateChanged(int state)
{
    switch (state) {
    case PlotUSBDataStream::Running:
        m_pStatusIcon->setPixmap(QPixmap(QStringLiteral(":/rc/running.png")));
        m_pStatusText->setText(QStringLiteral("Running"));
        break;
    case PlotUSBDataStream::Armed:
        // The stream is no longer stopped, so this only sets up the display.
        start();
        break;
    default:
        // Between two runs of a sequence: the next one follows at once, or when the instrument
        // is back.
        if (m_pSequencer && m_pSequencer->isActive() && !m_stopAsked) {
            m_pPlot->appendNewData();
            if (m_reconnecting) {
                m_pStatusIcon->setPixmap(QPixmap(QStringLiteral(":/rc/waiting.png")));
                m_pStatusText->setText(QStringLiteral("Waiting for the instrument"));
            }
            break;
        }
        // The last points of the run are drawn before the display says it has stopped.
        // Only the display: by the time this arrives another observer (the calibration) may
        // already have started a run of its own, which is not ours to stop.
        m_pPlot->appendNewData();
        showStopped();
        if (m_rebuildPending && !m_pPlot->hasData())
            rebuildPlot();
        break;
    }
    updateStartStopEnabled();
}

void VelmoraMeasurementTab::streamDestroyed(PlotUSBDataStream* stream)
{
    if (stream == m_pDataStream)
        m_pDataStream = nullptr;
}

// --- start and stop ---

void VelmoraMeasurementTab::start()
{
    // The next run of a repeated sequence goes on where the last one ended.
    const bool continuing =
        m_pSequencer && m_pSequencer->isActive() && m_pSequencer->startedRuns() > 1;
    if (!continuing) {
        // Channels that changed after the last run get their series now, as the old run goes.
        if (m_rebuildPending || plotLayout() != m_plotLayout)
            rebuildPlot();
        m_stopAsked = false;
        // Until this tab's own start has gone out: a run another observer (the calibration)
        // started is shown, never stopped for a change of the tab's settings.
        m_ownRun = false;
        m_pPlot->clearData();
        refitTimeAxis(true);
    }
    m_pStartStop->setIcon(QIcon(QStringLiteral(":/rc/stop.png")));
    m_pCsvButton->setEnabled(false);
    m_pPngButton->setEnabled(false);
    m_pUpdateTimer->start(100);
    m_pStatusIcon->setPixmap(QPixmap(QStringLiteral(":/rc/waiting.png")));
    m_pStatusText->setText(QStringLiteral("Waiting for trigger"));

    if (!m_pDataStream || !m_pDocument || m_pDataStream->state() != PlotUSBDataStream::Stopped)
        return;
    const VelmoraDriverAnalogVoltageRange& ranges = m_pDocument->voltageRange();
    QByteArray data;
    data.append(char(propertyToInt(ranges.value(VelmoraDriverAnalogVoltageRange::Adc1Range))));
    data.append(char(propertyToInt(ranges.value(VelmoraDriverAnalogVoltageRange::Adc2Range))));
    sendPendingIOConfiguration();
    send(VelmoraDriverCommRequest::WriteAnalogVoltageRange, data,
         QStringLiteral("Write analog voltage ranges"));
    m_runConfiguration = runConfiguration();
    if (m_pInterpreter) {
        m_pInterpreter->setConfiguration(m_pDocument->inputInterface(), m_pDocument->analogMux(),
                                         m_pDocument->sampling(), m_pDocument->voltageRange(),
                                         m_pDocument->userData());
    }
    if (!startSequence()) {
        showStopped();
        return;
    }
    m_ownRun = m_pDataStream->state() != PlotUSBDataStream::Stopped;
}

void VelmoraMeasurementTab::stop()
{
    showStopped();
    if (m_pSequencer && m_pSequencer->isActive()) {
        m_stopAsked = true;
        m_pSequencer->stop();
    } else if (m_pDataStream && m_pDataStream->state() != PlotUSBDataStream::Stopped) {
        m_stopAsked = true;
        m_pDataStream->stop();
    }
}

bool VelmoraMeasurementTab::isRunning() const
{
    return m_pDataStream && m_pDataStream->state() != PlotUSBDataStream::Stopped && !m_stopAsked;
}

void VelmoraMeasurementTab::stopForChange(const QString& reason)
{
    if (!isRunning() || !m_ownRun)
        return;
    stop();
    emit statusMessage(USBResult(reason, USBResult::Warning));
}

void VelmoraMeasurementTab::updateStartStopEnabled()
{
    // A run that is going can always be stopped, whatever the configuration says meanwhile.
    const bool going = m_pDataStream && m_pDataStream->state() != PlotUSBDataStream::Stopped;
    const int acquired = m_pDocument ? propertyToInt(m_pDocument->inputInterface().value(
                                           VelmoraDriverInputInterface::AcquisitionChannels))
                                     : 0;
    const bool enabled = going || acquired != 0;
    m_pStartStop->setEnabled(enabled);
    m_pStartStopShortcut->setEnabled(enabled && m_pDataStream);
}

void VelmoraMeasurementTab::sendPendingIOConfiguration()
{
    // Edits on "IO" (an ADC's function, pull-ups) change the document at once, but reach the
    // instrument only with an upload. The samples of this run are decoded with the document's
    // configuration, so the instrument must acquire with it too.
    const QByteArray inputInterface = m_pDocument->inputInterface().toBytes();
    if (inputInterface != m_instrumentInputInterface) {
        send(VelmoraDriverCommRequest::WriteInputInterface, inputInterface,
             QStringLiteral("Write input interface"));
        m_instrumentInputInterface = inputInterface;
    }
    const QByteArray mux = m_pDocument->analogMux().toBytes();
    if (mux != m_instrumentMux) {
        send(VelmoraDriverCommRequest::WriteAnalogMux, mux, QStringLiteral("Write analog MUX"));
        m_instrumentMux = mux;
    }
}

void VelmoraMeasurementTab::showStopped()
{
    m_pCsvButton->setEnabled(true);
    m_pPngButton->setEnabled(true);
    m_pStartStop->setIcon(QIcon(QStringLiteral(":/rc/forward.png")));
    m_pStatusIcon->setPixmap(QPixmap(QStringLiteral(":/rc/stopped.png")));
    m_pStatusText->setText(QStringLiteral("Stopped"));
    m_pProgressText->clear();
    m_pUpdateTimer->stop();
}

void VelmoraMeasurementTab::send(int instruction, const QByteArray& data,
                                 const QString& description)
{
    if (!m_pDispatcher)
        return;
    auto request = std::make_shared<VelmoraDriverCommRequest>(instruction);
    request->setData(data);
    const USBResult result = m_pDispatcher->send(request, this, description);
    if (!result.isSuccess())
        emit statusMessage(result);
}

// --- plot ---

void VelmoraMeasurementTab::refitTimeAxis(bool force)
{
    if (!m_pDocument)
        return;
    // Nothing is cleared: a run on the plot keeps its times, and F5 shows all of it.
    const double duration = m_pDocument->sampling().duration();
    if (!force && duration == m_shownDuration)
        return;
    m_shownDuration = duration;
    for (const int id : qAsConst(m_seriesIds))
        m_pPlot->series(id)->setTimeSpan(duration);
    m_pPlot->autoRange();
}

void VelmoraMeasurementTab::updateInfoText()
{
    if (!m_pDocument)
        return;
    const VelmoraDriverAnalogMUX& mux = m_pDocument->analogMux();
    const VelmoraDriverSampling& sampling = m_pDocument->sampling();
    const QString row =
        QStringLiteral("<tr><td>%1</td><td width=5></td><td>%2</td><td "
                       "width=10></td><td>%3</td><td width=5></td><td>%4</td></tr>");
    QString text = QStringLiteral("<table width=0>");
    text +=
        row.arg(QStringLiteral("ADC 1"), mux.describe(0), QStringLiteral("ADC 2"), mux.describe(1));
    text += row.arg(QString(), sampling.signalFrequencyHint(mux, 0), QString(),
                    sampling.signalFrequencyHint(mux, 1));
    text += QStringLiteral("</table>");
    m_pSampleWidget->setInfoText(text);
}

void VelmoraMeasurementTab::rebuildPlot()
{
    if (!m_pDocument)
        return;
    // The plot first: its series and cursors use the inputs of the side tabs.
    m_pPlot->clear();
    m_seriesIds.clear();
    for (QWidget* pPage : qAsConst(m_channelTabs))
        delete pPage;
    m_channelTabs.clear();
    delete m_pCursorsTab;

    const int acquired = propertyToInt(
        m_pDocument->inputInterface().value(VelmoraDriverInputInterface::AcquisitionChannels));
    m_plotLayout = plotLayout();
    m_rebuildPending = false;
    updateStartStopEnabled();

    const double duration = m_pDocument->sampling().duration();
    m_shownDuration = duration;
    const VelmoraDriverAnalogMUX& mux = m_pDocument->analogMux();
    int plotted = 0;
    for (const Channel& channel : Channels) {
        if (!(acquired & channel.mask))
            continue;
        QString axisLabel;
        int scale = 0;
        if (channel.kind == AdcChannel) {
            const int function =
                propertyToInt(mux.value(VelmoraDriverAnalogMUX::muxKey(channel.number - 1)));
            // A function the instrument or a file made up is shown as voltage, like the
            // interpreter decodes it.
            const bool current = function == VelmoraDriverAnalogMUX::PositiveCurrentLog ||
                                 function == VelmoraDriverAnalogMUX::NegativeCurrentLog;
            axisLabel = current ? QStringLiteral("Current [A]") : QStringLiteral("Voltage [V]");
            scale = current ? 1 : 0;
        } else if (channel.kind == QuadratureChannel) {
            axisLabel = QStringLiteral("Count");
        } else {
            axisLabel = QStringLiteral("Event count");
        }
        auto series =
            std::make_shared<PlotSeries>(m_pDataStream, channel.mask, channel.kind != AdcChannel);
        series->setName(QString::fromLatin1(channel.name));
        series->setAxisLabel(axisLabel);
        series->setTimeSpan(duration);
        // Every channel has a value axis of its own, alternately left and right, so that volts
        // and counts do not squeeze each other.
        const int side = plotted % 2;
        const int axisIndex = plotted / 2;
        const int id = m_pPlot->addSeries(series, side, axisIndex, scale, QPen(channel.colour));
        m_seriesIds.insert(channel.mask, id);
        QWidget* pPage = createChannelTab(channel, id);
        m_channelTabs.insert(channel.mask, pPage);
        m_pSideTabs->addTab(pPage, QString::fromLatin1(channel.name));
        ++plotted;
    }
    m_pCursorsTab = createCursorsTab();
    m_pSideTabs->addTab(m_pCursorsTab, QStringLiteral("Cursors"));
    m_pSideTabs->removeTab(m_pSideTabs->indexOf(m_pRecordingPanel));
    m_pSideTabs->addTab(m_pRecordingPanel, QStringLiteral("Recording"));
    updateInfoText();
}

UIIUserInput* VelmoraMeasurementTab::countsPerRevolutionInput(int quadrature, QWidget* page)
{
    const QString name = QStringLiteral("Quadrature%1CPR").arg(quadrature);
    if (m_pUserInputs && m_pUserInputs->contains(name))
        return m_pUserInputs->input(name);
    // Without the I/O tab's input the same stored value is read through a hidden input of our
    // own, so the phasor always has its counts per revolution.
    auto* pHidden = new UIWidgetFor<QSpinBox>(page);
    pHidden->setRange(0, 65535);
    pHidden->hide();
    UIPropertyBinding<VelmoraDriverInputInterfaceTraits>::bind(
        pHidden, &m_pDocument->inputInterface(),
        quadrature == 1 ? VelmoraDriverInputInterface::Quadrature1CountsPerRevolution
                        : VelmoraDriverInputInterface::Quadrature2CountsPerRevolution);
    return pHidden;
}

QWidget* VelmoraMeasurementTab::createChannelTab(const ChannelInfo& channel, int seriesId)
{
    auto* pPage = new QWidget(m_pSideTabs);
    auto* pLayout = new QVBoxLayout(pPage);
    const std::shared_ptr<PlotSeries> series = m_pPlot->series(seriesId);
    VelmoraPlotSettings* pSettings = &m_pDocument->plotSettings();
    const QString number = QString::number(channel.number);

    const auto registerInput = [this, &number](const QString& pattern, UIIUserInput* input) {
        if (m_pUserInputs)
            m_pUserInputs->add(pattern.arg(number), input);
    };
    const auto makeCheckBox = [&](const QString& text, const QString& pattern,
                                  const char* genericName) {
        auto* pBox = new UIWidgetFor<QCheckBox>(pPage);
        pBox->setText(text);
        pBox->setObjectName(pattern.arg(number));
        PlotBinding::bind(pBox, pSettings, settingsKey(channel, QLatin1String(genericName)));
        pBox->connectChanged(m_pPlot, SLOT(updatePlotData()), UIIUserInput::UserEditing);
        registerInput(pattern, pBox);
        return pBox;
    };
    const auto makeNumber = [&](const QString& pattern, const char* genericName, double initial) {
        auto* pEdit = new UIWidgetFor<QLineEdit>(pPage);
        pEdit->setObjectName(pattern.arg(number));
        auto* pValidator = new UIDoubleValidator(-1e10, 1e10, 5, pEdit);
        pEdit->setValidator(static_cast<const QValidator*>(pValidator));
        pEdit->setText(pValidator->format(initial));
        auto* pBinding =
            new NumberBinding(pSettings, settingsKey(channel, QLatin1String(genericName)));
        pEdit->setBinding(pBinding);
        pEdit->connectChanged(m_pPlot, SLOT(updatePlotData()), UIIUserInput::ChangeFinished);
        registerInput(pattern, pEdit);
        return pEdit;
    };
    const auto addClearButton = [&](const QString& name, const QString& toolTip) {
        auto* pButton = new QToolButton(pPage);
        pButton->setObjectName(name);
        pButton->setIcon(QIcon(QStringLiteral(":/rc/zero.png")));
        pButton->setIconSize(QSize(32, 32));
        pButton->setToolTip(toolTip);
        connect(pButton, &QToolButton::clicked, m_pClearMapper, qOverload<>(&QSignalMapper::map));
        m_pClearMapper->setMapping(pButton, name);
        auto* pRow = new QHBoxLayout;
        pRow->addStretch(1);
        pRow->addWidget(pButton);
        pLayout->addLayout(pRow);
    };

    auto* pPost = new QGroupBox(QStringLiteral("Post-processing"), pPage);
    auto* pPostForm = new QFormLayout(pPost);

    if (channel.kind == AdcChannel) {
        auto* pSettingsBox = new QGroupBox(QStringLiteral("Settings"), pPage);
        auto* pSettingsForm = new QFormLayout(pSettingsBox);
        const int function = propertyToInt(
            m_pDocument->analogMux().value(VelmoraDriverAnalogMUX::muxKey(channel.number - 1)));
        if (function == VelmoraDriverAnalogMUX::PositiveCurrentLog ||
            function == VelmoraDriverAnalogMUX::NegativeCurrentLog) {
            pSettingsForm->addRow(QStringLiteral("Range:"),
                                  new QLabel(QStringLiteral("100 pA to 10 mA"), pSettingsBox));
        } else {
            auto* pRange = new UIWidgetFor<QComboBox>(pSettingsBox);
            pRange->setObjectName(QStringLiteral("ADC%1Range").arg(number));
            const char* const labels[] = {"10 V",   "5 V",    "2.5 V", "1 V",
                                          "500 mV", "250 mV", "100 mV"};
            for (int index = 0; index < 7; ++index)
                pRange->addItem(QString::fromLatin1(labels[index]), index);
            RangeBinding::bind(pRange, &m_pDocument->voltageRange(),
                               settingsKey(channel, QStringLiteral("ADCRange")));
            // A new range takes effect with the next start, like any sampling change.
            pRange->connectChanged(this, SLOT(onSamplingChanged()), UIIUserInput::AnyChange);
            registerInput(QStringLiteral("ADC%1Range"), pRange);
            pSettingsForm->addRow(QStringLiteral("Range"), pRange);
        }
        pLayout->addWidget(pSettingsBox);

        auto* pInvert =
            makeCheckBox(QStringLiteral("Invert"), QStringLiteral("ADC%1Invert"), "ADCInvert");
        auto* pScale = makeNumber(QStringLiteral("ADC%1Factor"), "ADCFactor", 1.0);
        auto* pOffset = makeNumber(QStringLiteral("ADC%1Offset"), "ADCOffset", 0.0);
        pPostForm->addRow(pInvert);
        pPostForm->addRow(QStringLiteral("Scale"), pScale);
        pPostForm->addRow(QStringLiteral("Offset"), pOffset);
        series->addPostProcessor(std::make_shared<PlotInvertPostProcessor>(pInvert));
        series->addPostProcessor(std::make_shared<PlotScaleOffsetPostProcessor>(pScale, pOffset));
        pLayout->addWidget(pPost);
    } else if (channel.kind == QuadratureChannel) {
        auto* pPhasor = makeCheckBox(QStringLiteral("Show as phasor"),
                                     QStringLiteral("Quadrature%1AsPhasor"), "QuadratureAsPhasor");
        auto* pInvert = makeCheckBox(QStringLiteral("Invert"), QStringLiteral("Quadrature%1Invert"),
                                     "QuadratureInvert");
        auto* pScale = makeNumber(QStringLiteral("Quadrature%1Factor"), "QuadratureFactor", 1.0);
        auto* pOffset = makeNumber(QStringLiteral("Quadrature%1Offset"), "QuadratureOffset", 0.0);
        pPostForm->addRow(pPhasor);
        pPostForm->addRow(pInvert);
        pPostForm->addRow(QStringLiteral("Scale"), pScale);
        pPostForm->addRow(QStringLiteral("Offset"), pOffset);
        series->addPostProcessor(std::make_shared<PlotToPhasorPostProcessor>(
            pPhasor, countsPerRevolutionInput(channel.number, pPage)));
        series->addPostProcessor(std::make_shared<PlotInvertPostProcessor>(pInvert));
        series->addPostProcessor(std::make_shared<PlotScaleOffsetPostProcessor>(pScale, pOffset));
        pLayout->addWidget(pPost);
        addClearButton(QStringLiteral("ClearQuad%1").arg(number),
                       QStringLiteral("Clear quadrature counter."));
    } else {
        auto* pInvert =
            makeCheckBox(QStringLiteral("Invert"), QStringLiteral("Event%1Invert"), "EventInvert");
        auto* pScale = makeNumber(QStringLiteral("Event%1Factor"), "EventFactor", 1.0);
        auto* pOffset = makeNumber(QStringLiteral("Event%1Offset"), "EventOffset", 0.0);
        pPostForm->addRow(pInvert);
        pPostForm->addRow(QStringLiteral("Scale"), pScale);
        pPostForm->addRow(QStringLiteral("Offset"), pOffset);
        series->addPostProcessor(std::make_shared<PlotInvertPostProcessor>(pInvert));
        series->addPostProcessor(std::make_shared<PlotScaleOffsetPostProcessor>(pScale, pOffset));
        pLayout->addWidget(pPost);
        addClearButton(QStringLiteral("ClearEvent%1").arg(number),
                       QStringLiteral("Clear event counter."));
    }
    pLayout->addStretch(1);
    return pPage;
}

QWidget* VelmoraMeasurementTab::createCursorsTab()
{
    auto* pPage = new QWidget(m_pSideTabs);
    auto* pLayout = new QVBoxLayout(pPage);
    VelmoraPlotSettings* pSettings = &m_pDocument->plotSettings();

    UIWidgetFor<QCheckBox>* pShow[2];
    for (int cursor = 0; cursor < 2; ++cursor) {
        const QString name = QStringLiteral("ShowCursor%1").arg(cursor + 1);
        pShow[cursor] = new UIWidgetFor<QCheckBox>(pPage);
        pShow[cursor]->setText(QStringLiteral("Show cursor %1").arg(cursor + 1));
        pShow[cursor]->setObjectName(name);
        PlotBinding::bind(pShow[cursor], pSettings,
                          cursor == 0 ? Settings::ShowCursor1 : Settings::ShowCursor2);
        if (m_pUserInputs)
            m_pUserInputs->add(name, pShow[cursor]);
        pLayout->addWidget(pShow[cursor]);
    }

    auto* pGrid = new QGridLayout;
    pGrid->addWidget(new QLabel(QStringLiteral("<b>Cursor 1</b>"), pPage), 0, 1);
    pGrid->addWidget(new QLabel(QStringLiteral("<b>Cursor 2</b>"), pPage), 0, 2);
    pGrid->addWidget(new QLabel(QStringLiteral("<b>Delta</b>"), pPage), 0, 3);
    int row = 1;
    bool first = true;
    for (const Channel& channel : Channels) {
        const int id = m_seriesIds.value(channel.mask, 0);
        if (id == 0)
            continue;
        UIIUserInput* t1 = m_pPlot->addTracer(1, id);
        UIIUserInput* t2 = m_pPlot->addTracer(2, id);
        pShow[0]->enableWhenEqual(t1, true);
        pShow[0]->disableWhenEqual(t1, false);
        pShow[1]->enableWhenEqual(t2, true);
        pShow[1]->disableWhenEqual(t2, false);
        const auto addRow = [&](const QString& label, int coordinate) {
            pGrid->addWidget(new QLabel(label, pPage), row, 0);
            pGrid->addWidget(new PlotTracerReading(t1, coordinate, pPage), row, 1);
            pGrid->addWidget(new PlotTracerReading(t2, coordinate, pPage), row, 2);
            pGrid->addWidget(new PlotTracerReading(t1, t2, coordinate, pPage), row, 3);
            ++row;
        };
        if (first) {
            addRow(QStringLiteral("<b>X</b>"), 0);
            pGrid->addWidget(new QLabel(QStringLiteral("<b>1/ΔX [Hz]</b>"), pPage), row, 0, 1, 3,
                             Qt::AlignRight);
            auto* pInverse = new PlotTracerReading(t1, t2, PlotTracerReading::InverseTime, pPage);
            pInverse->setObjectName(QStringLiteral("InverseDeltaX"));
            pGrid->addWidget(pInverse, row, 3);
            ++row;
        }
        first = false;
        addRow(QStringLiteral("<b>%1</b>").arg(QString::fromLatin1(channel.name)), 1);
    }
    pLayout->addLayout(pGrid);
    pLayout->addWidget(new QLabel(QStringLiteral("<b>Measurements</b>"), pPage));
    QList<int> plotted;
    for (const Channel& channel : Channels) {
        if (const int id = m_seriesIds.value(channel.mask, 0))
            plotted.append(id);
    }
    pLayout->addWidget(new PlotStatisticsTable(m_pPlot, plotted, pPage), 1);
    return pPage;
}
