#pragma once

#include "ui/UIWidgetFor.h"

#include <QWidget>

class VelmoraDocument;

// Settings of one event counter input: its pull configuration and the edge it counts.
class VelmoraIOEventWidget : public QWidget
{
    Q_OBJECT

public:
    // index 0 is event 1, 1 is event 2.
    VelmoraIOEventWidget(QWidget* parent, VelmoraDocument* document, int index);
    ~VelmoraIOEventWidget() override;

    int index() const { return m_index; }
    UIWidgetFor<QComboBox>* pullInput() const { return m_pPull; }
    UIWidgetFor<QComboBox>* edgeInput() const { return m_pEdge; }

signals:
    // The user changed a setting of the input interface.
    void inputInterfaceChanged();

private:
    int m_index;
    UIWidgetFor<QComboBox>* m_pPull;
    UIWidgetFor<QComboBox>* m_pEdge;
};
