#pragma once

#include <QGraphicsScene>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QStringList>

class DiagramAcquisitionItem;
class DiagramBufferItem;
class DiagramChannelItem;
class DiagramDraggableItem;
class QGraphicsEllipseItem;

// The wiring board: input channels in the left column, acquisition functions in the middle,
// sample buffers in the right column. It keeps which function each channel is wired to and which
// source each buffer takes, refuses what a terminal forbids, and says connectionsChanged() after
// every change the user makes. It knows numbers and icons only.
class Diagram : public QGraphicsScene
{
    Q_OBJECT

public:
    // How markItem() finds the item to mark.
    enum MarkKind { MarkByFunction = 0, MarkById = 1 };

    // A wire end closer than this to a terminal (squared distance below 64) is dropped onto it.
    static constexpr int SnapDistance = 8;
    // Between the homes of two channels in the left column: more than a channel symbol is tall
    // (42), so that unwired channels never cover each other; ten channels still fit the board.
    static constexpr int ChannelSpacing = 47;

    explicit Diagram(const QRectF& sceneRect, QObject* parent = nullptr);
    ~Diagram() override;

    // Each add places the item in its column (its home) and hands it to the scene.
    void addChannelItem(DiagramChannelItem* item);
    void addAcquisitionItem(DiagramAcquisitionItem* item);
    void addBufferItem(DiagramBufferItem* item);

    // 0 when not wired.
    int channelFunction(int channel) const;
    int bufferSource(int buffer) const;
    QMap<int, int> channelMap() const { return m_channelToFunction; }
    QMap<int, int> bufferMap() const { return m_bufferToSource; }
    // Replace the wiring and put every item in place at once, without connectionsChanged(). An
    // entry the board cannot show (no such terminal, a function the channel may not carry, a
    // terminal that an earlier entry took) leaves its item unwired at home.
    void setChannelMap(const QMap<int, int>& channelToFunction);
    void setBufferMap(const QMap<int, int>& bufferToSource);

    // Icons beside the input terminal that carries function.
    void setTerminalSymbols(int function, const QStringList& iconPaths);
    void clearErrorMarks();
    // Marks the acquisition item with the id key (MarkById) or with a terminal carrying the
    // function key (MarkByFunction).
    void markItem(int kind, int key, const QString& text);

    DiagramChannelItem* channelItem(int number) const { return m_channels.value(number); }
    DiagramBufferItem* bufferItem(int number) const { return m_buffers.value(number); }
    QList<DiagramAcquisitionItem*> acquisitionItems() const { return m_acquisitionItems; }
    // The first acquisition item with this id.
    DiagramAcquisitionItem* acquisitionItem(int id) const;
    // The item with an input terminal carrying function; null when none.
    DiagramAcquisitionItem* itemWithFunction(int function) const;

    // Whether terminal terminalIndex of item would take the channel now.
    bool terminalAccepts(const DiagramAcquisitionItem* item, int terminalIndex,
                         const DiagramChannelItem* channel) const;
    // Whether the output of item would take the buffer now.
    bool outputAccepts(const DiagramAcquisitionItem* item, const DiagramBufferItem* buffer) const;

    // The markers shown while dragging: the accepting terminals, and the one in reach.
    QList<QGraphicsEllipseItem*> highlights() const { return m_highlights; }
    QGraphicsEllipseItem* reachMarker() const { return m_pReachMarker; }

    // Called by the items on the user's mouse actions.
    void channelPressed(DiagramChannelItem* channel);
    void channelMoved(DiagramChannelItem* channel);
    void channelReleased(DiagramChannelItem* channel);
    void bufferPressed(DiagramBufferItem* buffer);
    void bufferMoved(DiagramBufferItem* buffer);
    void bufferReleased(DiagramBufferItem* buffer);

signals:
    void connectionsChanged();

private:
    struct Terminal {
        DiagramAcquisitionItem* item = nullptr;
        int index = -1;
        bool isValid() const { return item != nullptr; }
    };

    Terminal inputTerminal(int function) const;
    // The first accepting terminal (items in order, then terminals in order) within reach of the
    // channel's wire end.
    Terminal terminalInReach(const DiagramChannelItem* channel) const;
    DiagramAcquisitionItem* outputInReach(const DiagramBufferItem* buffer) const;
    void connectChannel(int channel, int function);
    void disconnectChannel(int channel);
    void connectBuffer(int buffer, int source);
    void disconnectBuffer(int buffer);
    // Lays the wire end on target: at once when it is close, gliding otherwise.
    void moveWireEnd(DiagramDraggableItem* item, const QPointF& target);
    QGraphicsEllipseItem* addMarker(const QPointF& centre, const QColor& color, qreal z);
    void clearMarkers();
    void setReachMarker(const QPointF* centre);

    QMap<int, DiagramChannelItem*> m_channels;
    QList<DiagramAcquisitionItem*> m_acquisitionItems;
    QMap<int, DiagramBufferItem*> m_buffers;
    QMap<int, int> m_channelToFunction;
    QMap<int, int> m_functionToChannel;
    QMap<int, int> m_bufferToSource;
    QMap<int, int> m_sourceToBuffer;
    QList<QGraphicsEllipseItem*> m_highlights;
    QGraphicsEllipseItem* m_pReachMarker = nullptr;
    // The item the user holds, and the wiring when it was picked up.
    DiagramDraggableItem* m_pDragged = nullptr;
    QMap<int, int> m_mapAtPress;
    int m_channelCount = 0;
    int m_acquisitionCount = 0;
    int m_bufferCount = 0;
};
