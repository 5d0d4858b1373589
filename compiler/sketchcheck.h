#pragma once

#include <QByteArray>
#include <QString>

// Where the compiler cannot be confined by the kernel, sketches are checked
// instead for the two ways a sketch reads files: preprocessor includes that
// leave the sketch's folder (an absolute path, "..", or a name only a macro
// gives) and assembler text that includes files (.incbin, .include, or the
// macro directives that could spell them). It works on the text after line
// splicing, with comments removed and string literals decoded, and errs on
// the side of refusing.
class SketchCheck
{
public:
    // Why the sketch is refused, or an empty string.
    static QString problem(const QByteArray &sketch);
};
