#pragma once

#include <QMap>
#include <QPointer>
#include <QString>
#include <QStringList>

class QObject;
class UIIUserInput;

// Inputs by name, so that one tab can find another tab's control (the measurement tab reads the
// counts per revolution that the I/O tab edits). Holds the inputs, does not own them; an input
// that has been destroyed counts as absent.
class UIUserInputRegister
{
public:
    // Adds input under name, replacing an earlier entry; null removes the entry.
    void add(const QString& name, UIIUserInput* input);
    void remove(const QString& name);
    bool contains(const QString& name) const;
    // The input under name; asking for an absent name is a programming error (null in release).
    UIIUserInput* input(const QString& name) const;
    QStringList names() const;
    void clear();

private:
    struct Entry {
        UIIUserInput* input = nullptr;
        QPointer<QObject> object;
        bool isObject = false;
    };

    bool isAlive(const Entry& entry) const { return !entry.isObject || entry.object; }

    QMap<QString, Entry> m_inputs;
};
