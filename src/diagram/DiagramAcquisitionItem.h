#pragma once

#include <QColor>

#include "diagram/DiagramItem.h"

#include <QList>
#include <QMap>
#include <QPair>
#include <QPointF>
#include <QPointer>
#include <QStringList>

class QGraphicsRectItem;
class QStackedWidget;

// One acquisition function of the instrument (ADC, DAC, quadrature decoder, event counter, PWM):
// its symbol, the input terminals that channels are wired to, and the output that a buffer takes
// samples from. Giving it the focus shows its settings page.
class DiagramAcquisitionItem : public DiagramItem
{
public:
    // The frame around the selected item.
    static constexpr QRgb SelectionColor = 0xff1e64c8;
    // Kinds of channel restriction.
    enum Restriction {
        // Terminal t accepts only the channels t + 1 to t + 1 + (MaxChannelNumber - terminals):
        // successive channels in terminal order. Needs MaxChannelNumber.
        OrderRestriction = 0,
        // The highest channel number the terminals accept.
        MaxChannelNumber = 1
    };

    // One input terminal: the function it carries and its label.
    struct Input {
        int function;
        QString label;
    };

    // id is the acquisition id (the bit a buffer records as its source; 0 for an item without
    // output). stack and pageIndex name the settings page that focus shows.
    DiagramAcquisitionItem(int id, const QString& iconPath, const QColor& color,
                           const QList<Input>& inputs, const QString& outputLabel,
                           QStackedWidget* stack, int pageIndex);
    ~DiagramAcquisitionItem() override;

    int id() const { return m_id; }
    bool hasOutput() const { return m_id != 0; }
    int pageIndex() const { return m_pageIndex; }

    int inputTerminalCount() const { return m_inputs.count(); }
    int terminalFunction(int terminalIndex) const;
    QString terminalLabel(int terminalIndex) const;
    // The index of the terminal that carries function, -1 when none does.
    int terminalIndexOf(int function) const;
    // Terminal positions in item and in scene coordinates.
    QPointF inputTerminalPos(int terminalIndex) const;
    QPointF inputTerminalScenePos(int terminalIndex) const;
    QPointF outputTerminalPos() const;
    QPointF outputTerminalScenePos() const;

    void setChannelRestriction(Restriction kind, int value);
    QMap<int, int> channelRestrictions() const { return m_channelRestrictions; }
    // Whether terminal terminalIndex admits channel by number (restrictions only; the function
    // and the occupation are the diagram's to check).
    bool admitsChannel(int terminalIndex, int channel) const;

    // Icons drawn beside a terminal, left to right; replaces what was there.
    void setTerminalSymbols(int terminalIndex, const QStringList& iconPaths);
    QGraphicsPixmapItem* terminalSymbol(int terminalIndex) const;

    QGraphicsRectItem* focusFrame() const { return m_pFocusFrame; }

protected:
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    struct Terminal {
        QPointF pos;
        int function = 0;
        QString label;
        QGraphicsPixmapItem* symbol = nullptr;
    };

    int m_id;
    QPointer<QStackedWidget> m_pStack;
    int m_pageIndex;
    QList<Terminal> m_inputs;
    QPointF m_outputPos;
    QMap<int, int> m_channelRestrictions;
    QGraphicsRectItem* m_pFocusFrame = nullptr;
};
