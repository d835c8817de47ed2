#pragma once

#include "ui/UIWidgetFor.h"

#include <QWidget>

class UIUserInputRegister;
class VelmoraDocument;

// Settings of one quadrature decoder: the pull configuration of its two inputs and the counts per
// revolution, which it registers as "Quadrature1CPR" or "Quadrature2CPR" for the measurement tab.
class VelmoraIOQuadratureWidget : public QWidget
{
    Q_OBJECT

public:
    // index 0 is quadrature 1, 1 is quadrature 2. inputs may be null.
    VelmoraIOQuadratureWidget(QWidget* parent, VelmoraDocument* document, int index,
                              UIUserInputRegister* inputs);
    ~VelmoraIOQuadratureWidget() override;

    int index() const { return m_index; }
    // The name the counts per revolution are registered under.
    static QString countsPerRevolutionName(int index);

    UIWidgetFor<QComboBox>* pullInputA() const { return m_pPullA; }
    UIWidgetFor<QComboBox>* pullInputB() const { return m_pPullB; }
    UIWidgetFor<QSpinBox>* countsPerRevolutionInput() const { return m_pCounts; }

signals:
    // The user changed a setting of the input interface.
    void inputInterfaceChanged();

private:
    int m_index;
    UIWidgetFor<QComboBox>* m_pPullA;
    UIWidgetFor<QComboBox>* m_pPullB;
    UIWidgetFor<QSpinBox>* m_pCounts;
};
