/*
 * Builds the form for one quadrature decoder, picked by index, and binds its two pull selectors
 * and its counts-per-revolution box to that decoder's keys in the document's input interface
 * block. User edits only emit inputInterfaceChanged; nothing is sent from here. When a register is
 * given, the counts box is also added to it under a name made from the index.
 */
#include "app/VelmoraIOQuadratureWidget.h"

#include "document/VelmoraDocument.h"
#include "ui/UIPropertyBinding.h"
#include "ui/UIUserInputRegister.h"

#include <QFormLayout>

namespace {

using Traits = VelmoraDriverInputInterfaceTraits;

// Each item stores its Traits pull value as int item data, in the order HighZ, PullUp, PullDown.
UIWidgetFor<QComboBox>* pullBox(QWidget* parent)
{
    auto* pBox = new UIWidgetFor<QComboBox>(parent);
    pBox->addItem(QStringLiteral("High-Z"), static_cast<int>(Traits::HighZ));
    pBox->addItem(QStringLiteral("Pull-up"), static_cast<int>(Traits::PullUp));
    pBox->addItem(QStringLiteral("Pull-down"), static_cast<int>(Traits::PullDown));
    return pBox;
}

} // namespace

VelmoraIOQuadratureWidget::VelmoraIOQuadratureWidget(QWidget* parent, VelmoraDocument* document,
                                                     int index, UIUserInputRegister* inputs)
    : QWidget(parent)
    , m_index(index)
{
    // Only 0 and 1 are checked, and only in debug builds. In the bindings below, any index other
    // than 0 picks quadrature 2's keys.
    Q_ASSERT_X(index == 0 || index == 1, "src\\VelmoraIOQuadratureWidget", "0");
    auto* pLayout = new QFormLayout(this);
    m_pPullA = pullBox(this);
    pLayout->addRow(QStringLiteral("Pull configuration A"), m_pPullA);
    m_pPullB = pullBox(this);
    pLayout->addRow(QStringLiteral("Pull configuration B"), m_pPullB);
    m_pCounts = new UIWidgetFor<QSpinBox>(this);
    // Counts per revolution are limited to 1 to 15000; zero cannot be entered.
    m_pCounts->setRange(1, 15000);
    pLayout->addRow(QStringLiteral("Counts per revolution"), m_pCounts);

    VelmoraDriverInputInterface* block = &document->inputInterface();
    using Binding = UIPropertyBinding<VelmoraDriverInputInterfaceTraits>;
    Binding::bind(m_pPullA, block,
                  index == 0 ? Traits::Quadrature1PullA : Traits::Quadrature2PullA);
    Binding::bind(m_pPullB, block,
                  index == 0 ? Traits::Quadrature1PullB : Traits::Quadrature2PullB);
    Binding::bind(m_pCounts, block,
                  index == 0 ? Traits::Quadrature1CountsPerRevolution
                             : Traits::Quadrature2CountsPerRevolution);
    // Only edits made by the user emit the signal. Values set by the program through the bindings
    // do not.
    for (UIIWidget* input : {static_cast<UIIWidget*>(m_pPullA), static_cast<UIIWidget*>(m_pPullB),
                             static_cast<UIIWidget*>(m_pCounts)})
        input->connectChanged(this, SIGNAL(inputInterfaceChanged()), UIIUserInput::UserEditing);

    // With a null register the box still works but is not added to any register.
    if (inputs)
        inputs->add(countsPerRevolutionName(index), m_pCounts);
}

VelmoraIOQuadratureWidget::~VelmoraIOQuadratureWidget() = default;

QString VelmoraIOQuadratureWidget::countsPerRevolutionName(int index)
{
    // The name counts from 1: index 0 gives "Quadrature1CPR".
    return QStringLiteral("Quadrature%1CPR").arg(index + 1);
}
