#pragma once

#include <QMutex>
#include <QStringList>
#include <QtGlobal>

// Collects every message that goes through Qt's logger while it lives, from
// any thread, and still forwards it to the previous handler so a failing
// test shows its log.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QStringList lines() const;
    bool contains(const QString &line) const;
    int count(const QString &line) const;
    // Index of the first line equal to `line` at or after `from`, or -1.
    int indexOf(const QString &line, int from = 0) const;
    void clear();

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &message);

    mutable QMutex m_mutex;
    QStringList m_lines;
    QtMessageHandler m_previous = nullptr;
};
