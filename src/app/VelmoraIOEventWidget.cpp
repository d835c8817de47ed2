/*
 * Builds the form for one event counter input: a pull-configuration box and an edge box, bound to
 * the Event 1 or Event 2 properties of the document's input interface block. User edits re-emit
 * inputInterfaceChanged; nothing is sent to the instrument from here.
 */
#include "app/VelmoraIOEventWidget.h"

#include "document/VelmoraDocument.h"
#include "ui/UIPropertyBinding.h"

#include <QFormLayout>

VelmoraIOEventWidget::VelmoraIOEventWidget(QWidget* parent, VelmoraDocument* document, int index)
    : QWidget(parent)
    , m_index(index)
{
    // These checks apply only in debug builds; in a release build, any index other than 0 binds
    // the Event 2 properties.
    Q_ASSERT_X(index >= 0, "src\\VelmoraIOEventWidget", "index >= 0");
    Q_ASSERT_X(index <= 1, "src\\VelmoraIOEventWidget", "index <= 1");
    using Traits = VelmoraDriverInputInterfaceTraits;
    auto* pLayout = new QFormLayout(this);
    m_pPull = new UIWidgetFor<QComboBox>(this);
    m_pPull->addItem(QStringLiteral("High-Z"), static_cast<int>(Traits::HighZ));
    m_pPull->addItem(QStringLiteral("Pull-up"), static_cast<int>(Traits::PullUp));
    m_pPull->addItem(QStringLiteral("Pull-down"), static_cast<int>(Traits::PullDown));
    pLayout->addRow(QStringLiteral("Pull configuration"), m_pPull);
    m_pEdge = new UIWidgetFor<QComboBox>(this);
    m_pEdge->addItem(QStringLiteral("Rising"), static_cast<int>(Traits::Rising));
    m_pEdge->addItem(QStringLiteral("Falling"), static_cast<int>(Traits::Falling));
    pLayout->addRow(QStringLiteral("Edge sense"), m_pEdge);

    VelmoraDriverInputInterface* block = &document->inputInterface();
    using Binding = UIPropertyBinding<VelmoraDriverInputInterfaceTraits>;
    Binding::bind(m_pPull, block, index == 0 ? Traits::Event1Pull : Traits::Event2Pull);
    Binding::bind(m_pEdge, block, index == 0 ? Traits::Event1Edge : Traits::Event2Edge);
    // Only the user-editing kind is connected, so values that the binding sets do not emit
    // inputInterfaceChanged.
    for (UIIWidget* input : {static_cast<UIIWidget*>(m_pPull), static_cast<UIIWidget*>(m_pEdge)})
        input->connectChanged(this, SIGNAL(inputInterfaceChanged()), UIIUserInput::UserEditing);
}

VelmoraIOEventWidget::~VelmoraIOEventWidget() = default;
