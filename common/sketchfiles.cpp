/*
 * Carries a sketch's extra files between a page's JSON, the compile server's form fields and
 * memory, and checks that they can be compiled beside the main sketch. The two readers decode the
 * Base64 and stop at the first malformed entry, keeping the reason in m_readProblem instead of
 * returning an error. Names and total size are judged only in problem(), so a caller has to ask it
 * before using files() or formValues().
 */
#include "sketchfiles.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QRegularExpression>
#include <QSet>

namespace {

// Decodes strict Base64: anything outside the alphabet is refused, not skipped.
bool decodeBase64(const QByteArray &text, QByteArray *out)
{
    // Line breaks and spaces are outside the alphabet too, so wrapped Base64 is refused.
    const auto result
            = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    if (!result)
        return false;
    *out = result.decoded;
    return true;
}

QString tooMany(qsizetype count)
{
    return QStringLiteral("%1 files besides the main sketch; at most %2")
            .arg(count)
            .arg(SketchFiles::kMaxFiles);
}

QString nameProblem(const QString &name)
{
    // Tested before the general pattern, which would refuse a slash as well, so that a path gets a
    // message of its own.
    if (name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')))
        return QStringLiteral("a path; each file is a plain file name beside the main sketch");
    // One first character and up to 63 more make the limit of 64.
    static const QRegularExpression plain(QRegularExpression::anchoredPattern(
            QStringLiteral("[A-Za-z0-9_][A-Za-z0-9_.-]{0,63}")));
    if (!plain.match(name).hasMatch())
        return QStringLiteral("not a plain file name (letters, digits, _ . and -, at most 64,"
                              " not starting with . or -)");
    // Letter case counts: start.S passes and start.s does not. Searching for the ending is enough,
    // since the whole name has already matched the plain pattern.
    static const QRegularExpression compiled(QStringLiteral("\\.(ino|h|hpp|c|cpp|S)$"));
    if (!compiled.match(name).hasMatch())
        return QStringLiteral("not a file a sketch compiles: the names end in .ino, .h, .hpp,"
                              " .c, .cpp or .S");
    return {};
}

} // namespace

SketchFiles SketchFiles::fromJson(const QJsonValue &value)
{
    SketchFiles files;
    // A page that sends no files, or null, simply has no tabs; an empty array comes to the same.
    if (value.isUndefined() || value.isNull())
        return files;
    if (!value.isArray()) {
        files.m_readProblem = QStringLiteral("\"files\" is not an array of {\"name\", \"code\"}");
        return files;
    }
    const QJsonArray array = value.toArray();
    if (array.size() > kMaxFiles) { // refused before any is decoded
        files.m_readProblem = tooMany(array.size());
        return files;
    }
    for (int i = 0; i < array.size(); ++i) {
        // An entry that is no object gives an empty one here, and a missing key gives an undefined
        // value, so the lookups can come before the type checks.
        const QJsonObject file = array.at(i).toObject();
        const QJsonValue name = file.value(QStringLiteral("name"));
        const QJsonValue code = file.value(QStringLiteral("code"));
        QByteArray content;
        if (!array.at(i).isObject() || !name.isString() || !code.isString()) {
            files.m_readProblem
                    = QStringLiteral("files[%1] is not {\"name\": text, \"code\": text}").arg(i);
        } else if (!decodeBase64(code.toString().toLatin1(), &content)) {
            // The name is still unchecked, so it is cut to keep the message short, and it is
            // filled in last so that a % in it is not taken for a placeholder.
            files.m_readProblem = QStringLiteral("files[%1] \"%2\": its code is not Base64")
                                          .arg(i)
                                          .arg(name.toString().left(64));
        }
        // The files read before the bad one stay in the list, but problem() reports m_readProblem
        // ahead of everything else.
        if (!files.m_readProblem.isEmpty())
            return files;
        files.append(name.toString(), content);
    }
    return files;
}

SketchFiles SketchFiles::fromFormFields(const QList<QByteArray> &fields)
{
    SketchFiles files;
    if (fields.size() > kMaxFiles) {
        files.m_readProblem = tooMany(fields.size());
        return files;
    }
    for (int i = 0; i < fields.size(); ++i) {
        const QByteArray &field = fields.at(i);
        // The first colon ends the name. Base64 has none, so a name with a colon leaves another in
        // the code part and the field is refused: a:b:YWJj would have to decode b:YWJj.
        const int colon = field.indexOf(':');
        QByteArray content;
        if (colon < 0 || !decodeBase64(field.mid(colon + 1), &content)) {
            // Fields are counted from 1 in this message, while files[...] counts from 0 as the
            // JSON array does.
            files.m_readProblem = QStringLiteral("file field %1 is not NAME:BASE64").arg(i + 1);
            return files;
        }
        files.append(QString::fromUtf8(field.left(colon)), content);
    }
    return files;
}

void SketchFiles::append(const QString &name, const QByteArray &content)
{
    m_files.append({name, content});
}

QString SketchFiles::problem(qint64 mainBytes, qint64 maxBytes) const
{
    if (!m_readProblem.isEmpty())
        return m_readProblem;
    // The readers have checked the count already, but append() has no limit of its own.
    if (m_files.size() > kMaxFiles)
        return tooMany(m_files.size());
    // Counts decoded bytes, not Base64 text. With the default limit of 1048576, a main sketch of
    // 1000000 bytes leaves exactly 48576 for the tabs; one byte more is refused.
    qint64 total = mainBytes;
    for (const File &file : m_files)
        total += file.content.size();
    if (total > maxBytes)
        return QStringLiteral("the sketch's files come to %1 bytes; at most %2 with the main"
                              " sketch")
                .arg(total)
                .arg(maxBytes);
    // Holds lower-case names, because Pitches.h and pitches.h would be one file on a file system
    // that ignores letter case.
    QSet<QString> seen;
    for (int i = 0; i < m_files.size(); ++i) {
        const QString &name = m_files.at(i).name;
        const QString shown = QStringLiteral("files[%1] \"%2\"").arg(i).arg(name.left(80));
        const QString problem = nameProblem(name);
        // Coming first, this leaves only plain ASCII names for the comparisons below, so ignoring
        // letter case is simple there.
        if (!problem.isEmpty())
            return shown + QStringLiteral(": ") + problem;
        // arduino-builder writes the main sketch's own sketch.ino.cpp beside the tabs.
        if (name.compare(mainName(), Qt::CaseInsensitive) == 0
            || name.startsWith(mainName() + QLatin1Char('.'), Qt::CaseInsensitive))
            return shown
                   + QStringLiteral(": the main sketch's name; give the main sketch as"
                                    " \"code\"");
        if (seen.contains(name.toLower()))
            return shown + QStringLiteral(": given twice");
        seen.insert(name.toLower());
    }
    return {};
}

QList<QByteArray> SketchFiles::formValues() const
{
    QList<QByteArray> values;
    // The form fromFormFields() reads back: a tab pitches.h holding abc becomes pitches.h:YWJj. A
    // stored read problem is not carried along.
    for (const File &file : m_files)
        values.append(file.name.toUtf8() + ':' + file.content.toBase64());
    return values;
}
