/*
 * Thins out repeated log lines, separately for each category and kind. take() decides whether a
 * line is written or counted; tick() runs while kinds are known, writes the sums and begins the
 * next interval. A kind that overflows is summed up from then on, and forgotten after an interval
 * in which nothing was counted.
 */
#include "messagelog.h"

#include <QDebug>

#include <algorithm>
#include <cstring>

MessageLog::MessageLog()
{
    m_timer.setInterval(kIntervalMs);
    // The timer is the context object, as MessageLog is no QObject; the connection ends with it.
    QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] { tick(); });
}

MessageLog::~MessageLog()
{
    for (const Kind &kind : m_kinds)
        summarise(kind);
}

bool MessageLog::take(Category category, const char *kind, qint64 bytes)
{
    auto it = std::find_if(m_kinds.begin(), m_kinds.end(), [&](const Kind &known) {
        return known.category == category && std::strcmp(known.name.constData(), kind) == 0;
    });
    if (it == m_kinds.end()) {
        m_kinds.push_back(Kind{category, QByteArray(kind)});
        it = m_kinds.end() - 1;
    }
    if (!m_timer.isActive()) {
        m_timer.start();
        m_since.start();
    }
    // Of five lines in the first second, three are written and two counted. tick() then sets
    // summing, so in the next second even the first line is counted.
    if (!it->summing && it->full < kFullLines) {
        ++it->full;
        return true;
    }
    ++it->counted;
    it->bytes += bytes;
    return false;
}

void MessageLog::tick()
{
    for (Kind &kind : m_kinds) {
        summarise(kind);
        // Summed up until a second without one; then written in full again.
        kind.summing = kind.counted > 0;
        kind.full = 0;
        kind.counted = 0;
        kind.bytes = 0;
    }
    m_kinds.erase(std::remove_if(m_kinds.begin(),
                                 m_kinds.end(),
                                 [](const Kind &kind) { return !kind.summing; }),
                  m_kinds.end());
    if (m_kinds.empty())
        m_timer.stop();
    m_since.start();
}

void MessageLog::summarise(const Kind &kind) const
{
    if (kind.counted == 0)
        return;
    qCDebug(kind.category).noquote()
            << QStringLiteral("%1 more \"%2\" lines from this connection in %3 s, for "
                              "messages of %4 bytes in all")
                       .arg(kind.counted)
                       .arg(QString::fromUtf8(kind.name))
                       .arg(double(m_since.elapsed()) / 1000, 0, 'f', 1)
                       .arg(kind.bytes);
}
