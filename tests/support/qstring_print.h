// How an assertion prints a QString it names: quoted text, not bytes.
#pragma once

#include <QString>

#include <ostream>

// In the global namespace beside QString, where GoogleTest looks for it.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}
