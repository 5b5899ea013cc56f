// gtest prints a value it has no printer for as the bytes of the object; a QString in a failed
// expectation would read as "24-byte object <...>". This prints its text instead, Japanese as
// Japanese. Include it in every test file that compares QStrings (it must be seen before the
// comparison is compiled). A std::string or char string needs nothing: gtest escapes its UTF-8
// bytes and then, with its print_utf8 flag (on unless --gtest_print_utf8=0), adds an "As Text:"
// line that shows the text.
#pragma once

#include <QString>
#include <QStringList>
#include <ostream>

// In the global namespace, QString's own, where gtest's unqualified PrintTo call finds it.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}
