/*
 * Gives each bound widget its change relays, its binding and its enabled-state helpers. The
 * constructor creates one UISignalRelay per change kind, parented to the widget. setValue silences
 * the user-change relays around applyValue, commits through the binding and then fires ValueSet.
 * setBinding takes ownership of the binding, hangs its commit on the UserCommit relay and shows
 * the stored value at once. Validators, enablers and triggerOn attach to the relays, so the relays
 * must exist before any of these is called.
 */
#include "ui/UIIWidget.h"

#include "ui/UIIBinding.h"
#include "ui/UIInfoTip.h"
#include "ui/UISignalRelay.h"
#include "ui/UISignalRelayMethodCall.h"
#include "ui/UIWidgetEnabler.h"
#include "ui/UIWidgetValidator.h"

#include <QWidget>

UIIWidget::UIIWidget(QWidget* widget)
    : m_pWidget(widget)
{
    // Only these six kinds get a relay; relay() and connectChanged() see any other kind as absent,
    // so connectChanged with, say, kind 4 connects nothing.
    for (int kind : {UserCommit, AnyChange, UserEditing, ChangeFinished, FocusLost, ValueSet})
        m_relays.insert(kind, new UISignalRelay(m_pWidget));
}

UIIWidget::~UIIWidget()
{
    // The widget class below us still runs its destructor and may emit signals on the way; without
    // relays and binding by then, nothing reaches this half-destroyed input or its container.
    setBinding(nullptr);
    qDeleteAll(m_relays);
    m_relays.clear();
}

void UIIWidget::setValue(const QVariant& value)
{
    UISignalRelay* editing = m_relays.value(UserEditing);
    UISignalRelay* commit = m_relays.value(UserCommit);
    // Restore rather than unblock: setValue may run inside another setValue of this input.
    const bool editingWasBlocked = editing->blockSignals(true);
    const bool commitWasBlocked = commit->blockSignals(true);
    // AnyChange is not blocked, so enablers and other program-side watchers still react to values
    // the program sets.
    const bool offered = applyValue(value);
    if (UIIBinding* pBinding = binding())
        pBinding->commit();
    // A value the widget cannot show yet is held but not announced; ValueSet fires only once the
    // value is really shown.
    if (offered)
        m_relays.value(ValueSet)->slot();
    editing->blockSignals(editingWasBlocked);
    commit->blockSignals(commitWasBlocked);
}

void UIIWidget::setEnabled(bool enabled)
{
    m_pWidget->QWidget::setEnabled(enabled);
    // Visibility follows the enabled state only when hide-when-disabled is set; otherwise a
    // disabled widget stays visible.
    if (m_hideWhenDisabled)
        m_pWidget->setVisible(enabled);
    if (m_pBuddy) {
        m_pBuddy->setEnabled(enabled);
        if (m_hideWhenDisabled)
            m_pBuddy->setVisible(enabled);
    }
}

bool UIIWidget::isEnabled() const
{
    return m_pWidget->QWidget::isEnabled();
}

void UIIWidget::setValidator(std::shared_ptr<UIIValidator> validator)
{
    // One validator per input: a new one replaces the old.
    const QList<UIWidgetValidator*> old =
        m_pWidget->findChildren<UIWidgetValidator*>(QString(), Qt::FindDirectChildrenOnly);
    // Earlier validators are direct children of the widget, so deleting them also drops their
    // connection to the ChangeFinished relay.
    qDeleteAll(old);
    if (!validator)
        return;
    // The validator is parented to the widget, so the widget owns it.
    auto* pValidator = new UIWidgetValidator(this, std::move(validator), m_pWidget);
    QObject::connect(m_relays.value(ChangeFinished), &UISignalRelay::signal, pValidator,
                     &UIWidgetValidator::validateWidget);
}

void UIIWidget::triggerOn(UIIUserInput* other)
{
    // Rejecting self keeps the ChangeFinished relay from being connected to itself.
    if (!other || other == this)
        return;
    // A finished change of other now emits this input's ChangeFinished relay, which runs this
    // input's validator as if the user had finished here.
    other->connectChanged(m_relays.value(ChangeFinished), SLOT(slot()), ChangeFinished);
}

QObject* UIIWidget::object()
{
    return m_pWidget;
}

void UIIWidget::connectChanged(QObject* receiver, const char* slot, int kind)
{
    UISignalRelay* pRelay = m_relays.value(kind);
    // A missing relay, receiver or slot makes the call a no-op rather than an error.
    if (!pRelay || !receiver || !slot)
        return;
    QObject::connect(pRelay, SIGNAL(signal()), receiver, slot);
}

void UIIWidget::setBinding(UIIBinding* binding)
{
    UIIBinding* pOld = this->binding();
    // Setting the same binding again must not delete it; passing null with no binding just clears
    // the fields.
    if (pOld == binding && binding)
        return;
    // The fields are cleared before the delete, so binding() finds nothing while the old binding
    // is being destroyed.
    m_pBinding = nullptr;
    m_pBindingObject = nullptr;
    m_bindingIsObject = false;
    // The old binding's commit call stays on the relay but is guarded by the binding's object.
    delete pOld;
    if (!binding)
        return;

    m_pBinding = binding;
    m_pBindingObject = dynamic_cast<QObject*>(binding);
    m_bindingIsObject = m_pBindingObject != nullptr;
    // Parenting the binding to the widget ties its lifetime to the widget even without an explicit
    // setBinding(nullptr).
    binding->setParentObject(m_pWidget);
    binding->setInput(this);
    m_relays.value(UserCommit)
        ->addCall(new UISignalRelayMethodCall<UIIBinding>(binding, &UIIBinding::commit,
                                                          m_pBindingObject));
    // The sync comes last: it needs the input set just above, and the commit call must already be
    // registered.
    binding->syncToWidget();
}

UIIBinding* UIIWidget::binding() const
{
    // A binding that is a QObject and was deleted elsewhere must not be called.
    if (m_bindingIsObject && !m_pBindingObject)
        return nullptr;
    return m_pBinding;
}

void UIIWidget::showErrorTip(const QString& message)
{
    // An earlier error tip on the same parent is replaced, and the tip removes itself after 5000
    // ms.
    UIInfoTip::showTip(UIInfoTip::Error, m_pWidget, message, UIInfoTip::DefaultDuration);
}

void UIIWidget::setBuddy(QWidget* buddy)
{
    m_pBuddy = buddy;
    if (!m_pBuddy)
        return;
    // WA_ForceDisabled marks the widget as explicitly disabled, so the buddy follows the widget's
    // own setting and not a disabled ancestor.
    const bool enabled = !m_pWidget->testAttribute(Qt::WA_ForceDisabled);
    m_pBuddy->setEnabled(enabled);
    if (m_hideWhenDisabled)
        m_pBuddy->setVisible(enabled);
}

QWidget* UIIWidget::buddy() const
{
    return m_pBuddy;
}

void UIIWidget::setHideWhenDisabled(bool hide)
{
    m_hideWhenDisabled = hide;
}

UISignalRelay* UIIWidget::relay(int kind) const
{
    return m_relays.value(kind);
}

UIWidgetEnabler* UIIWidget::enableWhenEqual(UIIUserInput* target, const QVariant& value)
{
    // Each enabler is parented to this input's object by its constructor, so callers need not
    // delete it; the unused target is passed as null.
    return new UIWidgetEnabler(this, target, nullptr, UIWidgetEnabler::EnableWhenEqual, value);
}

UIWidgetEnabler* UIIWidget::disableWhenEqual(UIIUserInput* target, const QVariant& value)
{
    return new UIWidgetEnabler(this, target, nullptr, UIWidgetEnabler::DisableWhenEqual, value);
}

UIWidgetEnabler* UIIWidget::enableWidgetWhenEqual(QWidget* target, const QVariant& value)
{
    return new UIWidgetEnabler(this, nullptr, target, UIWidgetEnabler::EnableWhenEqual, value);
}

UIWidgetEnabler* UIIWidget::disableWidgetWhenEqual(QWidget* target, const QVariant& value)
{
    return new UIWidgetEnabler(this, nullptr, target, UIWidgetEnabler::DisableWhenEqual, value);
}

void UIIWidget::handleFocusLost()
{
    // The container is checked before FocusLost fires, so anything listening to FocusLost already
    // sees corrected values and their error tips.
    if (UIIBinding* pBinding = binding())
        pBinding->validateContainer();
    m_relays.value(FocusLost)->slot();
}
