/*
 * Looks through a sketch's text for ways to make the compiler read files outside the sketch's
 * folder, and returns the first one found as a message. lex() makes one pass and yields three
 * views of the text. The includes are checked line by line on the view that keeps the literals,
 * the assembler directives first on the decoded literals and then on the code around them. The
 * last check is for token pasting next to inline assembler, which text searches cannot follow.
 */
#include "sketchcheck.h"

#include <QByteArrayList>
#include <QRegularExpression>

namespace {

// The sketch split by the preprocessor's first phases: `code` has comments
// turned into a space and string and character literals left as written;
// `outside` is the code without its literals; `literals` is every string
// literal's decoded bytes, one after the other.
struct Lexed
{
    QByteArray code;
    QByteArray outside;
    // Joined without a separator, as the compiler joins neighbouring literals: ".inc" "bin" is
    // found as ".incbin".
    QByteArray literals;
};

bool isIdentifier(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes one escape sequence starting after the backslash at `i`; moves `i`
// past it.
char decodeEscape(const QByteArray &text, int &i)
{
    const char c = i < text.size() ? text.at(i++) : '\\';
    switch (c) {
    case 'n':
        return '\n';
    case 't':
        return '\t';
    case 'r':
        return '\r';
    case 'a':
        return '\a';
    case 'b':
        return '\b';
    case 'f':
        return '\f';
    case 'v':
        return '\v';
    case 'x': {
        int value = 0;
        // Takes as many hex digits as follow, as C does. The mask keeps a long run from
        // overflowing, and the low byte is what counts: \x2e and \x12e both give a dot.
        while (i < text.size() && hexValue(text.at(i)) >= 0)
            value = (value * 16 + hexValue(text.at(i++))) & 0xffff;
        return char(value);
    }
    case 'u':
    case 'U': {
        int value = 0;
        for (int n = c == 'u' ? 4 : 8; n > 0 && i < text.size() && hexValue(text.at(i)) >= 0; --n)
            value = (value * 16 + hexValue(text.at(i++))) & 0xffffff;
        return value < 0x80 ? char(value) : '?';
    }
    default:
        // At most three octal digits: \056 is 5 * 8 + 6 = 46, a dot.
        if (c >= '0' && c <= '7') {
            int value = c - '0';
            for (int n = 1; n < 3 && i < text.size() && text.at(i) >= '0' && text.at(i) <= '7'; ++n)
                value = value * 8 + (text.at(i++) - '0');
            return char(value);
        }
        return c; // \\ \" \' \? and the unknown ones as gcc reads them
    }
}

// Whether the quote at `quote` opens a raw string: an R prefix, alone or
// after u8, u, U or L, that is not the end of a longer name.
bool isRawStringStart(const QByteArray &text, int quote)
{
    if (quote < 1 || text.at(quote - 1) != 'R')
        return false;
    // Walks back over the whole name before the quote, so that u8R counts as a prefix while the R
    // ending a macro name such as FOOR does not.
    int start = quote - 1;
    while (start > 0 && isIdentifier(text.at(start - 1)))
        --start;
    const QByteArray prefix = text.mid(start, quote - start);
    return prefix == "R" || prefix == "u8R" || prefix == "uR" || prefix == "UR" || prefix == "LR";
}

Lexed lex(const QByteArray &sketch)
{
    QByteArray text = sketch;
    // Done before anything else, so that a directive, a comment mark or a literal broken over two
    // lines is seen in one piece.
    text.replace("\\\r\n", QByteArray()).replace("\\\n", QByteArray());
    Lexed out;
    int i = 0;
    while (i < text.size()) {
        const char c = text.at(i);
        if (c == '/' && i + 1 < text.size() && text.at(i + 1) == '/') {
            while (i < text.size() && text.at(i) != '\n')
                ++i;
            out.code += ' ';
            out.outside += ' ';
        } else if (c == '/' && i + 1 < text.size() && text.at(i + 1) == '*') {
            // Its line breaks are kept, so a directive after it is still
            // seen at the start of a line.
            const int end = text.indexOf("*/", i + 2);
            const int stop = end < 0 ? text.size() : end + 2;
            const QByteArray breaks(text.mid(i, stop - i).count('\n'), '\n');
            i = stop;
            out.code += ' ' + breaks;
            out.outside += ' ' + breaks;
        } else if (c == '"' && isRawStringStart(text, i)) {
            // The R was already copied as ordinary code. In R"x(abc)x" the delimiter is x, the
            // literal is abc with no escapes decoded, and `end` lies three characters after
            // `close`, past the )x" mark. Without an end mark the rest of the text belongs to the
            // literal.
            const int open = text.indexOf('(', i + 1);
            const QByteArray delimiter = open < 0 ? QByteArray() : text.mid(i + 1, open - i - 1);
            const int close = open < 0 ? -1 : text.indexOf(")" + delimiter + "\"", open + 1);
            const int end = close < 0 ? text.size() : close + delimiter.size() + 2;
            out.literals += text.mid(open + 1, (close < 0 ? text.size() : close) - open - 1);
            out.code += text.mid(i, end - i);
            i = end;
        } else if (c == '"' || c == '\'') {
            const int start = i++;
            QByteArray decoded;
            // A line break ends an unclosed literal, so a lone apostrophe, say in an #error line,
            // cannot hide the lines after it.
            while (i < text.size() && text.at(i) != c && text.at(i) != '\n') {
                if (text.at(i) == '\\') {
                    ++i;
                    decoded += decodeEscape(text, i);
                } else {
                    decoded += text.at(i++);
                }
            }
            if (i < text.size() && text.at(i) == c)
                ++i;
            // Character literals are read just to get past them: the quote in '"' must not open a
            // string.
            if (c == '"')
                out.literals += decoded;
            out.code += text.mid(start, i - start);
        } else {
            out.code += c;
            out.outside += c;
            ++i;
        }
    }
    return out;
}

QString includeProblem(const QByteArray &line)
{
    static const QRegularExpression directive(
            QStringLiteral("^\\s*#\\s*(include_next|include|import)\\b\\s*(.*)$"));
    const QRegularExpressionMatch match = directive.match(QString::fromUtf8(line));
    if (!match.hasMatch())
        return {};
    // The whole operand must be one quoted or bracketed name. Anything else, such as a bare
    // HEADER, is taken for a macro and refused.
    static const QRegularExpression literal(
            QRegularExpression::anchoredPattern(QStringLiteral("(\"([^\"]*)\"|<([^>]*)>)\\s*")));
    const QString operand = match.captured(2);
    const QRegularExpressionMatch name = literal.match(operand);
    if (!name.hasMatch()) {
        return QStringLiteral("#%1 %2 names its file through a macro")
                .arg(match.captured(1), operand.trimmed());
    }
    // One of the two groups is empty, so the sum is the name from whichever form was used.
    const QString file = name.captured(2) + name.captured(3);
    if (file.startsWith(QLatin1Char('/')) || file.contains(QLatin1String(".."))) {
        return QStringLiteral("#%1 %2 reaches outside the sketch's folder and the libraries")
                .arg(match.captured(1), name.captured(1).trimmed());
    }
    return {};
}

QString assemblerProblem(const QByteArray &text)
{
    const QByteArray lower = text.toLower();
    // Plain substring search: a harmless string that contains "incbin" is refused too, and ".irp"
    // also covers .irpc. "incbin" is searched for without its dot but reported with it.
    for (const char *directive : {"incbin", ".include", ".macro", ".irp"}) {
        if (lower.contains(directive)) {
            return QStringLiteral("assembler text with %1 is not allowed")
                    .arg(QLatin1String(directive[0] == '.' ? directive : ".incbin"));
        }
    }
    return {};
}

} // namespace

QString SketchCheck::problem(const QByteArray &sketch)
{
    const Lexed lexed = lex(sketch);
    for (const QByteArray &line : lexed.code.split('\n')) {
        const QString problem = includeProblem(line);
        if (!problem.isEmpty())
            return problem;
    }
    QString problem = assemblerProblem(lexed.literals);
    // Code outside the literals counts as well, since a macro's # operator can turn bare tokens
    // into assembler text.
    if (problem.isEmpty())
        problem = assemblerProblem(lexed.outside);
    // Pasted tokens can spell any directive in assembler text a macro makes.
    static const QRegularExpression assembler(QStringLiteral("\\b(asm|__asm|__asm__)\\b"));
    if (problem.isEmpty() && lexed.outside.contains("##")
        && assembler.match(QString::fromUtf8(lexed.outside)).hasMatch())
        problem = QStringLiteral(
                "token pasting (##) in a sketch with inline assembler is not allowed");
    return problem;
}
