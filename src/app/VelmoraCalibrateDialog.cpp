/*
 * Measures the zero offset of both ADCs for every voltage range at each calibrated sample period
 * and stores the averages in the instrument's user data. A run saves the document's sampling, MUX,
 * range and input-interface blocks, writes working copies to the instrument, then for each range
 * and period starts the stream while the interpreter passes raw ADC values to rawAdcValues. When
 * the stream reports Stopped, stateChanged calls step, which stores the mean and starts the next
 * measurement. finishRun or abandonRun puts the user's blocks back; write results arrive later
 * through customEvent.
 */
#include "app/VelmoraCalibrateDialog.h"

#include "device/VelmoraDriverCommRequest.h"
#include "document/VelmoraDocument.h"
#include "stream/VelmoraRequestDispatcher.h"
#include "usb/USBRequestEvent.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTabWidget>
#include <QTextOption>
#include <QVBoxLayout>

namespace {

// Every range 0..6 is measured.
const QVector<int> AllRanges{0, 1, 2, 3, 4, 5, 6};
// Period 3 is never measured, so its table entries keep what resetZeroOffsets left in the working
// user data.
const QVector<int> CalibratedPeriods{0, 1, 2, 4, 5};

// Sends one block write. With an originator its result comes back to it as a USBRequestEvent;
// without one, a write is never held back as a duplicate of an earlier one.
USBResult sendBlock(VelmoraRequestDispatcher& dispatcher, int instruction, const QByteArray& data,
                    QObject* originator = nullptr)
{
    auto request = std::make_shared<VelmoraDriverCommRequest>(instruction);
    request->setData(data);
    return dispatcher.send(request, originator, QString());
}

// Shows the offset table with tab stops of its own, so that every value sits under its period
// whatever the font: the first stop lies within the row names ("\t\t" of the header passes
// it), the second after them, then one per column.
class OffsetTableLabel : public QLabel
{
public:
    using QLabel::QLabel;

    // Measured with the same tab stops the painting uses; QFontMetrics::size expects a
    // zero-terminated tab array, hence the appended 0. The width is at least the last stop so the
    // final column always fits.
    QSize sizeHint() const override
    {
        const QVector<int> stops = tabStops();
        QVector<int> terminated = stops;
        terminated.append(0);
        const QSize text =
            fontMetrics().size(Qt::TextExpandTabs, this->text(), 0, terminated.data());
        const QMargins margins = contentsMargins();
        return QSize(qMax(text.width(), stops.last()) + margins.left() + margins.right(),
                     text.height() + margins.top() + margins.bottom());
    }
    // Never smaller than the text, so a layout cannot squeeze the columns together.
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    // Painted directly rather than by QLabel so that the tab array from tabStops applies; wrapping
    // is off so each row stays on one line.
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        drawFrame(&painter);
        QTextOption option(Qt::AlignLeft | Qt::AlignTop);
        option.setWrapMode(QTextOption::NoWrap);
        QList<qreal> positions;
        for (const int stop : tabStops())
            positions.append(stop);
        option.setTabArray(positions);
        painter.setPen(palette().color(foregroundRole()));
        painter.drawText(QRectF(contentsRect()), text(), option);
    }

private:
    // Example: if "ADC1-0  " is 80 pixels wide and a space 5, the stops are 40 and 85, then six
    // more, one column width apart. The header's two tabs reach 85, while a row name is already
    // past 40, so its single tab also lands on 85.
    QVector<int> tabStops() const
    {
        const QFontMetrics metrics = fontMetrics();
        const int names = metrics.horizontalAdvance(QStringLiteral("ADC1-0  "));
        const int column = metrics.horizontalAdvance(QStringLiteral("-000.0   "));
        QVector<int> stops{names / 2, names + metrics.horizontalAdvance(QLatin1Char(' '))};
        for (int i = 0; i < 6; ++i)
            stops.append(stops.last() + column);
        return stops;
    }
};

} // namespace

VelmoraCalibrateDialog::VelmoraCalibrateDialog(
    VelmoraDocument* document, std::shared_ptr<VelmoraRequestDispatcher> dispatcher,
    PlotUSBDataStream* stream, std::shared_ptr<VelmoraStreamInterpreter> interpreter,
    QWidget* parent)
    : QDialog(parent)
    , m_pDocument(document)
    , m_pDispatcher(std::move(dispatcher))
    , m_pStream(stream)
    , m_pInterpreter(std::move(interpreter))
{
    setWindowTitle(QStringLiteral("Global Settings"));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);

    auto* layout = new QVBoxLayout(this);
    auto* tabs = new QTabWidget(this);
    layout->addWidget(tabs);
    auto* adcPage = new QWidget(tabs);
    tabs->addTab(adcPage, QStringLiteral("ADC"));
    auto* pageLayout = new QVBoxLayout(adcPage);
    auto* zeroBox = new QGroupBox(QStringLiteral("Zero"), adcPage);
    pageLayout->addWidget(zeroBox);
    auto* boxLayout = new QVBoxLayout(zeroBox);
    m_pOffsetLabel = new OffsetTableLabel(zeroBox);
    m_pOffsetLabel->setTextFormat(Qt::PlainText);
    boxLayout->addWidget(m_pOffsetLabel);
    auto* row = new QHBoxLayout;
    row->addStretch();
    m_pRunButton = new QPushButton(QStringLiteral("Run calibration"), zeroBox);
    row->addWidget(m_pRunButton);
    boxLayout->addLayout(row);
    // How the last run ended, or why it could not start.
    m_pMessageLabel = new QLabel(zeroBox);
    m_pMessageLabel->setWordWrap(true);
    m_pMessageLabel->setTextFormat(Qt::PlainText);
    boxLayout->addWidget(m_pMessageLabel);

    connect(m_pRunButton, &QPushButton::pressed, this,
            &VelmoraCalibrateDialog::runADCZeroCalibration);

    if (m_pStream)
        m_pStream->addStateObserver(this);
    if (m_pDocument)
        m_pDocument->userData().addBlockObserver(this);
    refreshTable();
    resize(500, sizeHint().height());
}

VelmoraCalibrateDialog::~VelmoraCalibrateDialog()
{
    // Torn down with a run under way (its parent went): the document at least gets the user's
    // blocks back. Nothing is sent from here.
    if (m_running)
        abandonRun(false);
    if (m_pStream)
        m_pStream->removeStateObserver(this);
    if (m_pInterpreter)
        m_pInterpreter->setCalibrator(nullptr);
    if (m_pDocument)
        m_pDocument->userData().removeBlockObserver(this);
}

// One header row of period labels, then one row per channel and range, named from 1 for the
// channel and from 0 for the range, each followed by six tab-separated offsets with one decimal,
// e.g. "ADC1-2  \t-3.4\t…".
QString VelmoraCalibrateDialog::offsetTable(const VelmoraDriverUserData& userData)
{
    QString text = QStringLiteral("\t\t2u\t5u\t10u\t20u\t50u\t100u\n");
    for (int channel = 0; channel < VelmoraDriverUserData::ChannelCount; ++channel) {
        for (int range = 0; range < VelmoraDriverUserData::RangeCount; ++range) {
            text += QStringLiteral("ADC%1-%2  \t").arg(channel + 1).arg(range);
            for (int period = 0; period <= 5; ++period) {
                text += QString::number(userData.zeroOffset(channel, range, period), 'f', 1);
                text += QLatin1Char('\t');
            }
            text += QLatin1Char('\n');
        }
    }
    return text;
}

// --- the run ---

void VelmoraCalibrateDialog::runADCZeroCalibration()
{
    // A second press during a run is ignored.
    if (m_running)
        return;
    if (!m_pDocument || !m_pStream || !m_pDispatcher || !m_pInterpreter) {
        m_pMessageLabel->setText(QStringLiteral("The calibration cannot run: no instrument."));
        return;
    }
    // The run drives the stream itself, so it cannot share it with a measurement of the user's.
    if (m_pStream->state() != PlotUSBDataStream::Stopped) {
        m_pMessageLabel->setText(
            QStringLiteral("A measurement is running. Stop it before running the calibration."));
        return;
    }
    m_pMessageLabel->clear();
    m_pRunButton->setEnabled(false);

    VelmoraDocument& document = *m_pDocument;
    // The saved copies restore the user's settings afterwards; only the working copies are changed
    // and sent.
    m_savedSampling.assign(document.sampling());
    m_workingSampling.assign(document.sampling());
    m_workingSampling.setValue(VelmoraDriverSampling::SampleCount, SamplesPerMeasurement);
    m_workingSampling.setValue(VelmoraDriverSampling::Trigger,
                               VelmoraDriverSampling::TriggerManually);
    // Both channels measure absolute voltages, so no flag may hold the period back.
    m_workingSampling.setValue(VelmoraDriverSampling::PeakPeakActive, false);
    m_workingSampling.setValue(VelmoraDriverSampling::SweepActive, false);

    m_savedMux.assign(document.analogMux());
    m_workingMux.assign(document.analogMux());
    // All four MUX keys get the same value 1, so both ADCs are set up alike.
    for (const int key : {VelmoraDriverAnalogMUX::Adc1Mux, VelmoraDriverAnalogMUX::Adc2Mux,
                          VelmoraDriverAnalogMUX::Adc1Mode, VelmoraDriverAnalogMUX::Adc2Mode})
        m_workingMux.setValue(key, 1);

    m_savedRanges.assign(document.voltageRange());
    m_workingRanges.assign(document.voltageRange());

    // Whatever channels the user acquires, the calibration needs exactly both ADCs.
    m_savedInputInterface.assign(document.inputInterface());
    m_workingInputInterface.assign(document.inputInterface());
    m_workingInputInterface.setValue(VelmoraDriverInputInterface::AcquisitionChannels,
                                     VelmoraDriverInputInterface::AcquireAdc1 |
                                         VelmoraDriverInputInterface::AcquireAdc2);

    // The new offsets are built on a copy; the document's user data changes only in finishRun, so
    // an abandoned run leaves it untouched.
    m_workingUserData.assign(document.userData());
    m_workingUserData.resetZeroOffsets();

    // m_ranges and m_periods are queues consumed from the front; m_measured false makes the first
    // step start a measurement without storing anything.
    m_ranges = AllRanges;
    m_periods = CalibratedPeriods;
    m_accumulators = {{0, 0.0}, {1, 0.0}};
    m_sampleCounts = {{0, 0}, {1, 0}};
    m_measured = false;
    m_measurementStarted = false;
    m_finishedMeasurements = 0;
    m_running = true;
    // From here the interpreter reports raw values to rawAdcValues.
    m_pInterpreter->setCalibrator(this);

    // The input interface is written once per run, while ranges and MUX are written for each
    // measurement. A send that fails at once stops here; a refusal that comes later arrives in
    // customEvent.
    document.inputInterface().assign(m_workingInputInterface);
    const USBResult sent = sendBlock(*m_pDispatcher, VelmoraDriverCommRequest::WriteInputInterface,
                                     m_workingInputInterface.toBytes(), this);
    if (!sent.isSuccess()) {
        stopForRefusedSetting(sent);
        return;
    }
    step();
}

// Called once when the run starts and then each time our own measurement's stream stops.
void VelmoraCalibrateDialog::step()
{
    if (m_measured) {
        const int period = m_periods.first();
        const int range = m_ranges.first();
        // Only used in the message; any count other than exactly SamplesPerMeasurement on either
        // channel, too few or too many, abandons the run.
        const int samples = qMin(m_sampleCounts.value(0), m_sampleCounts.value(1));
        if (m_sampleCounts.value(0) != SamplesPerMeasurement ||
            m_sampleCounts.value(1) != SamplesPerMeasurement) {
            // A partial sum is no offset: keep what the instrument has.
            abandonRun(true);
            m_pMessageLabel->setText(
                QStringLiteral("The calibration was stopped: the measurement on range %1 at %2 "
                               "ended after %3 of %4 samples. The instrument keeps its previous "
                               "calibration.")
                    .arg(range)
                    .arg(VelmoraDriverSampling::periodLabelOf(period))
                    .arg(samples)
                    .arg(SamplesPerMeasurement));
            return;
        }
        // The period at the front is the one just measured; each offset is the sum over the sample
        // count, e.g. a sum of -2350 over 1000 samples stores -2.35.
        m_periods.removeFirst();
        for (int channel = 0; channel < VelmoraDriverUserData::ChannelCount; ++channel) {
            m_workingUserData.setZeroOffset(channel, range, period,
                                            m_accumulators.value(channel) / SamplesPerMeasurement);
        }
        ++m_finishedMeasurements;
    }
    m_measured = true;

    // After a range's five periods, the next range starts with the periods refilled; after range
    // 6, all 7 × 5 = 35 measurements are done.
    if (m_periods.isEmpty()) {
        m_ranges.removeFirst();
        if (m_ranges.isEmpty()) {
            finishRun();
            return;
        }
        m_periods = CalibratedPeriods;
    }
    startMeasurement();
}

void VelmoraCalibrateDialog::startMeasurement()
{
    VelmoraDocument& document = *m_pDocument;
    // Both ADCs measure on the same range; the document is updated before each send so that it
    // matches what the instrument is told.
    const int range = m_ranges.first();
    document.analogMux().assign(m_workingMux);
    m_workingRanges.setValue(VelmoraDriverAnalogVoltageRange::Adc1Range, range);
    m_workingRanges.setValue(VelmoraDriverAnalogVoltageRange::Adc2Range, range);
    document.voltageRange().assign(m_workingRanges);
    // Their results come back (customEvent): a refused setting stops the run.
    for (const USBResult& sent :
         {sendBlock(*m_pDispatcher, VelmoraDriverCommRequest::WriteAnalogVoltageRange,
                    m_workingRanges.toBytes(), this),
          sendBlock(*m_pDispatcher, VelmoraDriverCommRequest::WriteAnalogMux,
                    m_workingMux.toBytes(), this)}) {
        if (!sent.isSuccess()) {
            stopForRefusedSetting(sent);
            return;
        }
    }
    // The period at the front of the queue is the one this measurement uses; step removes it only
    // after storing its result.
    m_workingSampling.setValue(VelmoraDriverSampling::SamplePeriod, m_periods.first());
    document.sampling().assign(m_workingSampling);

    // The sums restart for each measurement, and the interpreter gets the working user data rather
    // than the document's.
    m_accumulators = {{0, 0.0}, {1, 0.0}};
    m_sampleCounts = {{0, 0}, {1, 0}};
    m_pInterpreter->setConfiguration(document.inputInterface(), document.analogMux(),
                                     document.sampling(), document.voltageRange(),
                                     m_workingUserData);
    // A whole run takes a while; which of its measurements is going shows how far it is.
    m_pMessageLabel->setText(QStringLiteral("Measuring %1 of %2: range %3 at %4.")
                                 .arg(m_finishedMeasurements + 1)
                                 .arg(MeasurementCount)
                                 .arg(range)
                                 .arg(VelmoraDriverSampling::periodLabelOf(m_periods.first())));
    m_pStream->start(1);
    // A stream still Stopped right after start() did not start at all.
    if (m_pStream->state() == PlotUSBDataStream::Stopped) {
        abandonRun(true);
        m_pMessageLabel->setText(
            QStringLiteral("The calibration was stopped: the measurement could not be started. "
                           "The instrument keeps its previous calibration."));
        return;
    }
    // Set only now: a Stopped state reported from inside start() is ignored by stateChanged and
    // handled above instead, and rawAdcValues drops values until this point.
    m_measurementStarted = true;
}

void VelmoraCalibrateDialog::finishRun()
{
    VelmoraDocument& document = *m_pDocument;
    // The run is ended and the user's blocks restored before the new offsets go into the document
    // and out to the instrument.
    endRun();
    restoreBlocks();
    document.userData().assign(m_workingUserData);
    // Its result comes back (customEvent) and tells whether the instrument took them.
    const USBResult sent = sendBlock(*m_pDispatcher, VelmoraDriverCommRequest::WriteUserData,
                                     document.userData().toBytes(), this);
    // Sends the user's blocks back, since the working ones were the last the instrument got.
    uploadConfiguration();
    refreshTable();
    // A send accepted for now shows an interim message; customEvent replaces it with reportStore
    // once the instrument answers.
    if (sent.isSuccess()) {
        m_pMessageLabel->setText(
            QStringLiteral("%1 zero offsets measured; storing them in the instrument.")
                .arg(storedOffsetCount()));
    } else {
        reportStore(sent);
    }
}

void VelmoraCalibrateDialog::reportStore(const USBResult& result)
{
    // A warning still counts as stored.
    if (result.isSuccess() || result.isWarning()) {
        m_pMessageLabel->setText(
            QStringLiteral("%1 zero offsets measured and stored in the instrument.")
                .arg(storedOffsetCount()));
    } else {
        m_pMessageLabel->setText(
            QStringLiteral("The instrument did not store the calibration (%1); it keeps its "
                           "previous one.")
                .arg(result.text()));
    }
}

void VelmoraCalibrateDialog::stopForRefusedSetting(const USBResult& result)
{
    abandonRun(true);
    m_pMessageLabel->setText(QStringLiteral("The calibration was stopped: the instrument did not "
                                            "take its settings (%1). It keeps its previous "
                                            "calibration.")
                                 .arg(result.text()));
}

void VelmoraCalibrateDialog::customEvent(QEvent* event)
{
    if (event->type() != USBRequestEvent::EventType) {
        QDialog::customEvent(event);
        return;
    }
    auto* requestEvent = static_cast<USBRequestEvent*>(event);
    requestEvent->accept();
    const std::shared_ptr<USBICommRequest> request = requestEvent->request();
    const USBResult& result = requestEvent->result();
    if (!request)
        return;
    // The user-data result is reported even though the run ended in finishRun.
    if (request->command() == VelmoraDriverCommRequest::WriteUserData) {
        reportStore(result);
        return;
    }
    // A range, MUX or channel setting the instrument did not take: the measurement would not be
    // what it is stored as.
    if (m_running && !result.isSuccess() && !result.isWarning())
        stopForRefusedSetting(result);
}

int VelmoraCalibrateDialog::storedOffsetCount() const
{
    // With two channels, a full run of 35 measurements reports 70.
    return m_finishedMeasurements * VelmoraDriverUserData::ChannelCount;
}

void VelmoraCalibrateDialog::abandonRun(bool sendToInstrument)
{
    // Read before endRun clears the flag; the stream is stopped only if this run started it.
    const bool ownRun = m_measurementStarted;
    endRun();
    if (sendToInstrument && ownRun && m_pStream && m_pStream->state() != PlotUSBDataStream::Stopped)
        m_pStream->stop();
    if (!m_pDocument)
        return;
    // Restores the saved blocks; the working user data is dropped, so the document keeps its old
    // offsets.
    restoreBlocks();
    if (sendToInstrument && m_pDispatcher)
        uploadConfiguration();
    refreshTable();
}

// Shared by the finished and abandoned paths; detaching the interpreter stops raw values from
// arriving.
void VelmoraCalibrateDialog::endRun()
{
    m_running = false;
    m_measurementStarted = false;
    if (m_pInterpreter)
        m_pInterpreter->setCalibrator(nullptr);
    m_pRunButton->setEnabled(true);
}

void VelmoraCalibrateDialog::restoreBlocks()
{
    VelmoraDocument& document = *m_pDocument;
    document.sampling().assign(m_savedSampling);
    document.analogMux().assign(m_savedMux);
    document.voltageRange().assign(m_savedRanges);
    document.inputInterface().assign(m_savedInputInterface);
}

void VelmoraCalibrateDialog::uploadConfiguration()
{
    // Sent without an originator, so the results do not come back to customEvent; the read-back
    // answers go to the document, skipping the sampling block.
    for (const auto& request : m_pDocument->uploadRequests())
        m_pDispatcher->send(request, nullptr, QString());
    for (const int instruction : VelmoraDocument::readBackInstructions()) {
        if (instruction == VelmoraDriverCommRequest::ReadSampling)
            continue;
        m_pDispatcher->send(std::make_shared<VelmoraDriverCommRequest>(instruction), m_pDocument,
                            QString());
    }
}

void VelmoraCalibrateDialog::refreshTable()
{
    if (m_pDocument)
        m_pOffsetLabel->setText(offsetTable(m_pDocument->userData()));
}

// --- closing and losing the instrument ---

void VelmoraCalibrateDialog::onConnectionLost()
{
    // Nothing is sent because the instrument is gone; reject then reaches done with m_running
    // already false, so the run is not abandoned twice.
    if (m_running)
        abandonRun(false);
    if (isVisible())
        reject();
}

void VelmoraCalibrateDialog::done(int result)
{
    // Closing the dialog during a run stops the measurement and sends the user's blocks back.
    if (m_running)
        abandonRun(true);
    QDialog::done(result);
}

// --- observers ---

void VelmoraCalibrateDialog::stateChanged(int state)
{
    // Any non-stopped state keeps the button disabled until endRun enables it again.
    if (!m_running)
        return;
    if (state != PlotUSBDataStream::Stopped) {
        m_pRunButton->setEnabled(false);
        return;
    }
    // Only the end of our own measurement moves the run on.
    if (!m_measurementStarted)
        return;
    // Cleared before step, which sets it again when startMeasurement starts the next measurement.
    m_measurementStarted = false;
    step();
}

void VelmoraCalibrateDialog::streamDestroyed(PlotUSBDataStream* stream)
{
    if (stream != m_pStream)
        return;
    // Cleared before abandonRun, so stop() is never called on the stream being destroyed.
    m_pStream = nullptr;
    if (m_running)
        abandonRun(false);
}

void VelmoraCalibrateDialog::rawAdcValues(int channelIndex, const QVector<double>& values)
{
    // Only channels 0 and 1 are summed, and only while our measurement is running; step checks the
    // counts.
    if (!m_running || !m_measurementStarted || (channelIndex != 0 && channelIndex != 1))
        return;
    // The exact sum: the offsets are stored in tenths of a count, finer than one sample.
    double& sum = m_accumulators[channelIndex];
    for (const double value : values)
        sum += value;
    m_sampleCounts[channelIndex] += values.size();
}

void VelmoraCalibrateDialog::blockChanged(VelmoraDriverUserData*)
{
    // Keeps the table in step with user-data changes made elsewhere, including the read-back after
    // a run.
    refreshTable();
}

void VelmoraCalibrateDialog::blockDestroyed(VelmoraDriverUserData*)
{
    // The document is going away with its blocks.
    m_pDocument = nullptr;
}
