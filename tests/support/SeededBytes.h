#pragma once

#include <QByteArray>

// Bytes that look random but are the same for the same seed, so that a lost, doubled or moved
// byte shows in a comparison.
inline QByteArray seededBytes(int size, int seed)
{
    QByteArray bytes(size, 0);
    quint32 state = quint32(seed) * 2654435761u + 7;
    for (int i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        bytes[i] = char(state >> 16);
    }
    return bytes;
}
