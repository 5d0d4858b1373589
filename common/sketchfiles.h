#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

class QJsonValue;

// The files of a sketch besides its main .ino (its tabs: pitches.h,
// helpers.cpp), compiled in one folder with it. The main sketch is
// "sketch.ino" in that folder. A page sends them as "files", an array of
// {"name", "code"} with the code in Base64; the agent hands them to the
// compile server as one form field "file" each, "NAME:BASE64". Both ends
// check them with problem() before they use them.
class SketchFiles
{
public:
    struct File
    {
        QString name;
        QByteArray content;
    };

    static constexpr int kMaxFiles = 32;
    // The main sketch and its tabs together.
    static constexpr qint64 kMaxBytes = 1024 * 1024;
    static QString mainName() { return QStringLiteral("sketch.ino"); }
    static QString formField() { return QStringLiteral("file"); }

    SketchFiles() = default;
    // A page's "files" value; undefined or null is no tabs. Anything else
    // that is not an array of {"name": text, "code": Base64 text} is kept
    // as a problem() to report.
    static SketchFiles fromJson(const QJsonValue &value);
    // The server's "file" fields, in order.
    static SketchFiles fromFormFields(const QList<QByteArray> &fields);

    bool isEmpty() const { return m_files.isEmpty() && m_readProblem.isEmpty(); }
    const QList<File> &files() const { return m_files; }
    void append(const QString &name, const QByteArray &content);

    // Why these tabs cannot go with a main sketch of `mainBytes` bytes, in
    // words for the user that name the file, or an empty string: a list that
    // was not well formed, more than kMaxFiles files, more than `maxBytes`
    // with the main sketch, a name that is a path, is no plain file name or
    // has an extension arduino-builder does not compile, or a name given
    // twice (letter case aside), the main sketch's or one that starts with it
    // (sketch.ino.cpp is what arduino-builder makes of the main sketch).
    QString problem(qint64 mainBytes, qint64 maxBytes = kMaxBytes) const;

    // One "file" field's value for each tab, in order.
    QList<QByteArray> formValues() const;

private:
    QList<File> m_files;
    QString m_readProblem;
};
