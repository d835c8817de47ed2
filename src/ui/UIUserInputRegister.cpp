/*
 * Maps names to inputs, remembering each input's QObject through a QPointer. Entries whose object
 * was destroyed stay in the map, but contains, input and names all treat them as absent. An input
 * without an object is always treated as alive.
 */
#include "ui/UIUserInputRegister.h"

#include "ui/UIIUserInput.h"

#include <QObject>

void UIUserInputRegister::add(const QString& name, UIIUserInput* input)
{
    if (!input) {
        remove(name);
        return;
    }
    Entry entry;
    entry.input = input;
    entry.object = input->object();
    entry.isObject = entry.object != nullptr;
    // insert replaces an entry already stored under name.
    m_inputs.insert(name, entry);
}

void UIUserInputRegister::remove(const QString& name)
{
    m_inputs.remove(name);
}

bool UIUserInputRegister::contains(const QString& name) const
{
    const auto it = m_inputs.constFind(name);
    return it != m_inputs.constEnd() && isAlive(*it);
}

UIIUserInput* UIUserInputRegister::input(const QString& name) const
{
    // Fires only in debug builds; in release the checks below return null.
    Q_ASSERT_X(contains(name), "src\\UIUserInputRegister, line 20", "m_inputs.contains(name)");
    const auto it = m_inputs.constFind(name);
    if (it == m_inputs.constEnd() || !isAlive(*it))
        return nullptr;
    return it->input;
}

QStringList UIUserInputRegister::names() const
{
    QStringList result;
    for (auto it = m_inputs.cbegin(); it != m_inputs.cend(); ++it) {
        if (isAlive(*it))
            result.append(it.key());
    }
    return result;
}

void UIUserInputRegister::clear()
{
    m_inputs.clear();
}
