/*
 * Keeps the wiring between channel items, acquisition items and buffer items as two pairs of
 * mutually inverse maps (channel and function, buffer and source) and keeps the items' positions
 * in step with them. Programmatic changes go through setChannelMap() and setBufferMap(), which
 * check every entry and place all items at once. A user drag runs press, move, release: press
 * snapshots the map, unwires the held item and highlights the terminals that would take it; move
 * marks the one in reach; release wires the item there or sends it home, and emits
 * connectionsChanged() only if the map differs from the snapshot.
 */
#include "diagram/Diagram.h"

#include "diagram/DiagramAcquisitionItem.h"
#include "diagram/DiagramBufferItem.h"
#include "diagram/DiagramChannelItem.h"

#include <QGraphicsEllipseItem>
#include <QGraphicsRectItem>
#include <QPen>

namespace {

// Strict comparison of squared distances: a wire end exactly 8 units away does not snap.
bool inReach(const QPointF& a, const QPointF& b)
{
    const QPointF d = a - b;
    return d.x() * d.x() + d.y() * d.y() < Diagram::SnapDistance * Diagram::SnapDistance;
}

} // namespace

Diagram::Diagram(const QRectF& sceneRect, QObject* parent)
    : QGraphicsScene(sceneRect, parent)
{
    // The channel column on the left, the buffer column on the right.
    const QPen outline(Qt::black);
    const QBrush fill(Qt::lightGray);
    // Z value -10 keeps the column backgrounds under every item and marker.
    addRect(QRectF(sceneRect.left(), sceneRect.top(), 100, sceneRect.height()), outline, fill)
        ->setZValue(-10);
    addRect(QRectF(sceneRect.right() - 100, sceneRect.top(), 100, sceneRect.height()), outline,
            fill)
        ->setZValue(-10);
}

Diagram::~Diagram()
{
    // The items call back while the scene tears them down; they must find no drag under way.
    m_pDragged = nullptr;
}

void Diagram::addChannelItem(DiagramChannelItem* item)
{
    if (!item)
        return;
    // Homes stack down the left column in order of addition: the third channel added goes to (3,
    // 47 * 2 + 3) = (3, 97).
    item->setHomePos(QPointF(3, ChannelSpacing * m_channelCount + 3));
    item->placeAt(item->homePos(), false);
    addItem(item);
    m_channels.insert(item->number(), item);
    ++m_channelCount;
    // A fixed channel is wired to its default function as soon as it is added; the map is copied
    // because setChannelMap() clears the members before it reads its argument.
    if (item->isFixed()) {
        Q_ASSERT_X(!item->getAllowableFunctions().isEmpty(), "src\\Diagram",
                   "!pItem->getAllowableFunctions().isEmpty()");
        QMap<int, int> map = m_channelToFunction;
        map.insert(item->number(), item->defaultFunction());
        setChannelMap(map);
    }
}

void Diagram::addAcquisitionItem(DiagramAcquisitionItem* item)
{
    if (!item)
        return;
    // Acquisition items and buffers share the count that spaces the middle column.
    item->setPos(245, 50 * (m_acquisitionCount + m_bufferCount) + 10);
    // With one acquisition item and one buffer already added, this item goes to y = 50 * 2 + 10 =
    // 110.
    addItem(item);
    m_acquisitionItems.append(item);
    ++m_acquisitionCount;
}

void Diagram::addBufferItem(DiagramBufferItem* item)
{
    if (!item)
        return;
    // Buffer homes stack 60 units apart, just inside the right column.
    item->setHomePos(QPointF(sceneRect().right() - 100 + 3, 60 * m_bufferCount + 3));
    item->placeAt(item->homePos(), false);
    addItem(item);
    m_buffers.insert(item->number(), item);
    ++m_bufferCount;
}

int Diagram::channelFunction(int channel) const
{
    return m_channelToFunction.value(channel, 0);
}

int Diagram::bufferSource(int buffer) const
{
    return m_bufferToSource.value(buffer, 0);
}

void Diagram::setChannelMap(const QMap<int, int>& channelToFunction)
{
    // Entries are taken in ascending channel order, so when two channels name one function the
    // lower-numbered channel gets it and the other stays unwired.
    m_channelToFunction.clear();
    m_functionToChannel.clear();
    for (auto it = channelToFunction.cbegin(); it != channelToFunction.cend(); ++it) {
        const DiagramChannelItem* channel = m_channels.value(it.key());
        const int function = it.value();
        if (!channel || function == 0 || !channel->getAllowableFunctions().contains(function) ||
            !inputTerminal(function).isValid() || m_functionToChannel.contains(function))
            continue;
        connectChannel(it.key(), function);
    }
    // Every channel is placed, wired or not, so the picture matches the maps; the offset puts the
    // channel's wire end on the terminal rather than its origin.
    for (DiagramChannelItem* channel : qAsConst(m_channels)) {
        const Terminal terminal = inputTerminal(channelFunction(channel->number()));
        if (terminal.isValid())
            channel->placeAt(terminal.item->inputTerminalScenePos(terminal.index) -
                                 channel->wireEndOffset(),
                             false);
        else
            channel->placeAt(channel->homePos(), false);
    }
}

void Diagram::setBufferMap(const QMap<int, int>& bufferToSource)
{
    m_bufferToSource.clear();
    m_sourceToBuffer.clear();
    for (auto it = bufferToSource.cbegin(); it != bufferToSource.cend(); ++it) {
        const DiagramBufferItem* buffer = m_buffers.value(it.key());
        const int source = it.value();
        // Source 0 means unwired; other sources are acquisition item ids, looked up in order of
        // addition.
        const DiagramAcquisitionItem* item = source != 0 ? acquisitionItem(source) : nullptr;
        if (!buffer || !item || !item->hasOutput() ||
            !buffer->getAllowableSamples().contains(source) || m_sourceToBuffer.contains(source))
            continue;
        connectBuffer(it.key(), source);
    }
    for (DiagramBufferItem* buffer : qAsConst(m_buffers)) {
        const int source = bufferSource(buffer->number());
        const DiagramAcquisitionItem* item = source != 0 ? acquisitionItem(source) : nullptr;
        if (item)
            buffer->placeAt(item->outputTerminalScenePos() - buffer->wireEndOffset(), false);
        else
            buffer->placeAt(buffer->homePos(), false);
    }
}

void Diagram::setTerminalSymbols(int function, const QStringList& iconPaths)
{
    const Terminal terminal = inputTerminal(function);
    if (terminal.isValid())
        terminal.item->setTerminalSymbols(terminal.index, iconPaths);
}

void Diagram::clearErrorMarks()
{
    for (DiagramAcquisitionItem* item : qAsConst(m_acquisitionItems))
        item->clearErrorMark();
    for (DiagramBufferItem* buffer : qAsConst(m_buffers))
        buffer->clearErrorMark();
}

// Any other kind asserts in debug builds and marks nothing otherwise.
void Diagram::markItem(int kind, int key, const QString& text)
{
    DiagramAcquisitionItem* item = nullptr;
    if (kind == MarkById)
        item = acquisitionItem(key);
    else if (kind == MarkByFunction)
        item = itemWithFunction(key);
    else
        Q_ASSERT_X(false, "src\\Diagram", "0");
    if (item)
        item->setErrorMark(text);
}

DiagramAcquisitionItem* Diagram::acquisitionItem(int id) const
{
    for (DiagramAcquisitionItem* item : m_acquisitionItems) {
        if (item->id() == id)
            return item;
    }
    return nullptr;
}

DiagramAcquisitionItem* Diagram::itemWithFunction(int function) const
{
    return inputTerminal(function).item;
}

Diagram::Terminal Diagram::inputTerminal(int function) const
{
    // Function 0 stands for unwired, so it never matches a terminal, even one that carries 0.
    if (function == 0)
        return {};
    for (DiagramAcquisitionItem* item : m_acquisitionItems) {
        const int index = item->terminalIndexOf(function);
        if (index >= 0)
            return {item, index};
    }
    return {};
}

bool Diagram::terminalAccepts(const DiagramAcquisitionItem* item, int terminalIndex,
                              const DiagramChannelItem* channel) const
{
    // The checks run from shape to occupancy: index range, the item's channel restrictions, the
    // channel's allowed functions, then whether another channel already holds the function; a
    // function held by this same channel counts as free.
    if (!item || !channel || terminalIndex < 0 || terminalIndex >= item->inputTerminalCount())
        return false;
    if (!item->admitsChannel(terminalIndex, channel->number()))
        return false;
    const int function = item->terminalFunction(terminalIndex);
    if (!channel->getAllowableFunctions().contains(function))
        return false;
    const auto occupant = m_functionToChannel.constFind(function);
    return occupant == m_functionToChannel.cend() || occupant.value() == channel->number();
}

bool Diagram::outputAccepts(const DiagramAcquisitionItem* item,
                            const DiagramBufferItem* buffer) const
{
    if (!item || !buffer || !item->hasOutput())
        return false;
    // Buffers list the sources they accept by acquisition item id.
    if (!buffer->getAllowableSamples().contains(item->id()))
        return false;
    const auto occupant = m_sourceToBuffer.constFind(item->id());
    return occupant == m_sourceToBuffer.cend() || occupant.value() == buffer->number();
}

Diagram::Terminal Diagram::terminalInReach(const DiagramChannelItem* channel) const
{
    const QPointF wireEnd = channel->wireEndScenePos();
    for (DiagramAcquisitionItem* item : m_acquisitionItems) {
        for (int i = 0; i < item->inputTerminalCount(); ++i) {
            if (terminalAccepts(item, i, channel) &&
                inReach(wireEnd, item->inputTerminalScenePos(i)))
                return {item, i};
        }
    }
    return {};
}

DiagramAcquisitionItem* Diagram::outputInReach(const DiagramBufferItem* buffer) const
{
    const QPointF wireEnd = buffer->wireEndScenePos();
    for (DiagramAcquisitionItem* item : m_acquisitionItems) {
        if (outputAccepts(item, buffer) && inReach(wireEnd, item->outputTerminalScenePos()))
            return item;
    }
    return nullptr;
}

void Diagram::connectChannel(int channel, int function)
{
    disconnectChannel(channel);
    // Wiring a function that is already held moves it: the previous channel loses its entry, so
    // both maps stay one-to-one.
    const int previous = m_functionToChannel.value(function, 0);
    if (previous != 0)
        m_channelToFunction.remove(previous);
    m_channelToFunction.insert(channel, function);
    m_functionToChannel.insert(function, channel);
}

void Diagram::disconnectChannel(int channel)
{
    const auto it = m_channelToFunction.find(channel);
    if (it == m_channelToFunction.end())
        return;
    // Both directions are removed together to keep the maps inverse.
    m_functionToChannel.remove(it.value());
    m_channelToFunction.erase(it);
}

void Diagram::connectBuffer(int buffer, int source)
{
    disconnectBuffer(buffer);
    const int previous = m_sourceToBuffer.value(source, 0);
    if (previous != 0)
        m_bufferToSource.remove(previous);
    m_bufferToSource.insert(buffer, source);
    m_sourceToBuffer.insert(source, buffer);
}

void Diagram::disconnectBuffer(int buffer)
{
    const auto it = m_bufferToSource.find(buffer);
    if (it == m_bufferToSource.end())
        return;
    m_sourceToBuffer.remove(it.value());
    m_bufferToSource.erase(it);
}

void Diagram::moveWireEnd(DiagramDraggableItem* item, const QPointF& target)
{
    const QPointF pos = target - item->wireEndOffset();
    // Example: 3 and 4 units off is a Manhattan length of 7 and is placed directly; 8 and 5 is 13,
    // so the item glides.
    if ((pos - item->pos()).manhattanLength() < 10)
        item->placeAt(pos, true);
    else
        item->glideTo(pos);
}

QGraphicsEllipseItem* Diagram::addMarker(const QPointF& centre, const QColor& color, qreal z)
{
    // An 8 by 8 circle centred on the point, without an outline.
    auto* pMarker =
        addEllipse(QRectF(centre.x() - 4, centre.y() - 4, 8, 8), QPen(Qt::NoPen), QBrush(color));
    pMarker->setZValue(z);
    // Markers only show; the mouse goes to the items.
    pMarker->setAcceptedMouseButtons(Qt::NoButton);
    return pMarker;
}

void Diagram::clearMarkers()
{
    qDeleteAll(m_highlights);
    m_highlights.clear();
    // The reach marker goes too, so no marker outlives a drag.
    setReachMarker(nullptr);
}

void Diagram::setReachMarker(const QPointF* centre)
{
    // Deleting a scene item removes it from the scene; the old marker goes even when a new one
    // follows.
    delete m_pReachMarker;
    m_pReachMarker = nullptr;
    if (centre)
        m_pReachMarker = addMarker(*centre, QColor(0, 0, 0, 100), 30);
}

void Diagram::channelPressed(DiagramChannelItem* channel)
{
    clearMarkers();
    m_pDragged = channel;
    // The snapshot is taken before unwiring, so release can tell whether anything really changed.
    m_mapAtPress = m_channelToFunction;
    // Unwiring first frees the channel's own terminal, so it is highlighted and the channel can be
    // dropped back onto it.
    disconnectChannel(channel->number());
    const QColor color = channel->color().lighter(70);
    for (DiagramAcquisitionItem* item : qAsConst(m_acquisitionItems)) {
        for (int i = 0; i < item->inputTerminalCount(); ++i) {
            // Highlights at z 20 sit below the reach marker at z 30.
            if (terminalAccepts(item, i, channel))
                m_highlights.append(addMarker(item->inputTerminalScenePos(i), color, 20));
        }
    }
}

void Diagram::channelMoved(DiagramChannelItem* channel)
{
    // Moves of any item other than the one pressed are ignored.
    if (channel != m_pDragged)
        return;
    const Terminal terminal = terminalInReach(channel);
    if (terminal.isValid()) {
        const QPointF centre = terminal.item->inputTerminalScenePos(terminal.index);
        setReachMarker(&centre);
    } else {
        setReachMarker(nullptr);
    }
}

void Diagram::channelReleased(DiagramChannelItem* channel)
{
    clearMarkers();
    // A release without a matching press only clears the markers.
    const bool held = m_pDragged == channel;
    m_pDragged = nullptr;
    if (!held)
        return;

    Terminal terminal = terminalInReach(channel);
    if (!terminal.isValid() && channel->isFixed()) {
        // A fixed channel is never left unwired.
        const Terminal fallback = inputTerminal(channel->defaultFunction());
        // The default terminal is still checked, since another channel may hold its function now.
        if (fallback.isValid() && terminalAccepts(fallback.item, fallback.index, channel))
            terminal = fallback;
    }
    if (terminal.isValid()) {
        connectChannel(channel->number(), terminal.item->terminalFunction(terminal.index));
        // The channel was unwired at press, so this connect takes no terminal from another
        // channel: terminalAccepts() refused occupied ones.
        moveWireEnd(channel, terminal.item->inputTerminalScenePos(terminal.index));
    } else {
        channel->glideTo(channel->homePos());
    }
    // A click that leaves everything as it was is no change.
    if (m_channelToFunction != m_mapAtPress)
        emit connectionsChanged();
}

void Diagram::bufferPressed(DiagramBufferItem* buffer)
{
    clearMarkers();
    m_pDragged = buffer;
    // The same snapshot member serves channels and buffers, as only one item is held at a time.
    m_mapAtPress = m_bufferToSource;
    disconnectBuffer(buffer->number());
    const QColor color = buffer->color().lighter(70);
    for (DiagramAcquisitionItem* item : qAsConst(m_acquisitionItems)) {
        if (outputAccepts(item, buffer))
            m_highlights.append(addMarker(item->outputTerminalScenePos(), color, 20));
    }
}

void Diagram::bufferMoved(DiagramBufferItem* buffer)
{
    if (buffer != m_pDragged)
        return;
    if (const DiagramAcquisitionItem* item = outputInReach(buffer)) {
        const QPointF centre = item->outputTerminalScenePos();
        setReachMarker(&centre);
    } else {
        setReachMarker(nullptr);
    }
}

void Diagram::bufferReleased(DiagramBufferItem* buffer)
{
    clearMarkers();
    const bool held = m_pDragged == buffer;
    m_pDragged = nullptr;
    if (!held)
        return;

    if (const DiagramAcquisitionItem* item = outputInReach(buffer)) {
        connectBuffer(buffer->number(), item->id());
        // Unlike a channel, a released buffer jumps onto the output at once instead of gliding.
        buffer->placeAt(item->outputTerminalScenePos() - buffer->wireEndOffset(), false);
    } else {
        buffer->glideTo(buffer->homePos());
    }
    if (m_bufferToSource != m_mapAtPress)
        emit connectionsChanged();
}
