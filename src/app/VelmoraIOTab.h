#pragma once

#include "device/VelmoraDriverInputInterface.h"
#include "usb/USBResult.h"

#include <QList>
#include <QMap>
#include <QPointer>
#include <QWidget>

#include <memory>

class Diagram;
class QAbstractButton;
class QGraphicsView;
class QLabel;
class QStackedWidget;
class UIIUserInput;
class UIUserInputRegister;
class VelmoraDocument;
class VelmoraIOADCWidget;
class VelmoraIODACWidget;
class VelmoraIOEventWidget;
class VelmoraIOPWMWidget;
class VelmoraIOQuadratureWidget;
class VelmoraRequestDispatcher;

// The "IO" page: the connection diagram on the left, the settings of the selected function on
// the right. The diagram shows the document's input interface; the user rewires it and uploads
// the result. Invalid wiring is marked in the diagram and keeps the upload buttons disabled.
class VelmoraIOTab : public QWidget,
                     public VelmoraDriverInputInterface::IInputInterfaceChangeObserver
{
    Q_OBJECT

public:
    // Stack indices of the settings pages.
    enum Page {
        Adc1Page,
        Adc2Page,
        DacPage,
        Quadrature1Page,
        Quadrature2Page,
        Event1Page,
        Event2Page,
        PwmPage,
        PageCount
    };

    static QString bothInputsMessage()
    {
        return QStringLiteral("Both quadrature inputs must be connected!");
    }
    static QString successiveMessage()
    {
        return QStringLiteral("Successive channels must be used!");
    }

    // Said in the status bar once the instrument has read back an upload's blocks.
    static QString uploadConfirmedMessage()
    {
        return QStringLiteral("The wiring is uploaded: the instrument confirmed it.");
    }

    VelmoraIOTab(QWidget* parent, VelmoraDocument* document,
                 std::shared_ptr<VelmoraRequestDispatcher> dispatcher, UIUserInputRegister* inputs);
    ~VelmoraIOTab() override;

    Diagram* diagram() const { return m_pDiagram; }
    QGraphicsView* view() const { return m_pView; }
    QStackedWidget* stack() const { return m_pStack; }
    // The upload button of each page, in page order; their enabled state follows the validity.
    QList<QAbstractButton*> uploadButtons() const;
    QLabel* wiringProblemLabel() const { return m_pWiringProblem; }
    VelmoraIOADCWidget* adcWidget(int index) const { return m_pAdc[index & 1]; }
    VelmoraIOQuadratureWidget* quadratureWidget(int index) const
    {
        return m_pQuadrature[index & 1];
    }
    VelmoraIOEventWidget* eventWidget(int index) const { return m_pEvent[index & 1]; }
    VelmoraIODACWidget* dacWidget() const { return m_pDac; }
    VelmoraIOPWMWidget* pwmWidget() const { return m_pPwm; }

    // Redraws the diagram from the document's input interface.
    void rebuild();
    // Writes the diagram's wiring into the document's input interface.
    void apply();
    // Checks the wiring and marks what is wrong; true when nothing is.
    bool validate();
    // Redraws the pull and edge icons beside the terminals from the settings controls.
    void refreshTerminalSymbols();

    // VelmoraDriverInputInterface::IInputInterfaceChangeObserver
    void blockChanged(VelmoraDriverInputInterface* block) override;
    void blockDestroyed(VelmoraDriverInputInterface* block) override;

signals:
    // A request of this tab or of one of its pages failed.
    void statusMessage(USBResult result);
    // Information for the status bar, not a failure.
    void statusText(const QString& text);

public slots:
    void onUpload();
    void userChangedInputInterface();
    void onConnectionsChanged();
    // The dispatcher's report of a failed request of this tab.
    void onRequestFailed(USBResult result);

protected:
    // The dispatcher's word on a finished request of this object: a failure goes to the status
    // bar.
    void customEvent(QEvent* event) override;

private:
    QWidget* addPage(const QString& title, QWidget* settings);
    void addAcquisitionItem(int page, int id, const QString& icon, const QColor& color,
                            const QList<QPair<int, QString>>& inputs, const QString& output,
                            bool ordered);
    void buildDiagram();
    void followValidity(bool valid);

    VelmoraDocument* m_pDocument;
    std::shared_ptr<VelmoraRequestDispatcher> m_pDispatcher;
    VelmoraDriverInputInterface* m_pInputInterface;
    Diagram* m_pDiagram = nullptr;
    QGraphicsView* m_pView = nullptr;
    QStackedWidget* m_pStack = nullptr;
    VelmoraIOADCWidget* m_pAdc[2] = {};
    VelmoraIOQuadratureWidget* m_pQuadrature[2] = {};
    VelmoraIOEventWidget* m_pEvent[2] = {};
    VelmoraIODACWidget* m_pDac = nullptr;
    VelmoraIOPWMWidget* m_pPwm = nullptr;
    // The widgets whose enabled state follows the wiring's validity: the upload buttons.
    QList<QPointer<QWidget>> m_follow;
    // The "Pull configuration" and "Edge sense" controls by diagram function (not owned).
    QMap<int, UIIUserInput*> m_pullInputs;
    QMap<int, UIIUserInput*> m_edgeInputs;
    // Set while the tab writes the input interface itself (no rebuild from that write).
    bool m_busy = false;
    // Why the wiring cannot be uploaded, below the diagram; hidden while it can.
    QLabel* m_pWiringProblem = nullptr;
    // An upload's read-back of the MUX, the last of its requests, is awaited.
    bool m_uploadPending = false;
    // Set while the constructor runs (no change handling yet).
    bool m_constructing = true;
};
