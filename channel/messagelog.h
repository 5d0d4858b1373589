#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QTimer>

#include <vector>

// The log lines one connection's messages cause, so that a page cannot
// flood the log: of each kind of line, the first few in a second are
// written in full; once more come, the rest are counted and summed up in one
// line a second, until a second passes without one. Main thread only.
class MessageLog
{
public:
    using Category = const QLoggingCategory &(*)();
    // Lines of one kind written in full in the second they begin.
    static constexpr int kFullLines = 3;
    static constexpr int kIntervalMs = 1000;

    MessageLog();
    // Writes the summary of what is counted still.
    ~MessageLog();
    MessageLog(const MessageLog &) = delete;
    MessageLog &operator=(const MessageLog &) = delete;

    // Whether a line of `kind` (a text that stays valid, such as a literal)
    // in `category` is to be written now; false when it is counted instead,
    // with the `bytes` of the message that caused it.
    bool take(Category category, const char *kind, qint64 bytes = 0);

private:
    struct Kind
    {
        Category category;
        QByteArray name;
        int full = 0;       // written in full in this second
        qint64 counted = 0; // left out in this second
        qint64 bytes = 0;
        bool summing = false; // counted from the first line of the second on
    };
    void tick();
    void summarise(const Kind &kind) const;

    std::vector<Kind> m_kinds;
    QTimer m_timer;
    QElapsedTimer m_since;
};
