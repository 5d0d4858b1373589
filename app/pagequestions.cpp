#include "pagequestions.h"

#include "allowedorigins.h"
#include "applog.h"
#include "originpolicy.h"

#include <QDebug>

#include <algorithm>

PageQuestions::PageQuestions(AllowedOrigins *allowed, int intervalMs, QObject *parent)
    : QObject(parent)
    , m_allowed(allowed)
    , m_intervalMs(intervalMs)
{
    m_next.setSingleShot(true);
    // A coarse timer may fire early, inside the interval.
    m_next.setTimerType(Qt::PreciseTimer);
    connect(&m_next, &QTimer::timeout, this, &PageQuestions::askNext);
    // A page allowed meanwhile (by --allow-page, say) no longer waits.
    connect(m_allowed, &AllowedOrigins::changed, this, [this] {
        const int before = m_queue.size();
        m_queue.erase(std::remove_if(m_queue.begin(),
                                     m_queue.end(),
                                     [this](const QString &origin) { return !mayAsk(origin); }),
                      m_queue.end());
        if (m_queue.size() != before)
            Q_EMIT waitingChanged();
    });
}

QStringList PageQuestions::waiting() const
{
    QStringList all;
    if (!m_current.isEmpty())
        all.append(m_current);
    return all + m_queue;
}

bool PageQuestions::mayAsk(const QString &origin) const
{
    // Only the form a browser sends: another spelling would be stored in
    // that form and still be refused as it is.
    return OriginPolicy::trustOf(origin) == OriginPolicy::Trust::Askable
           && OriginPolicy::normalized(origin) == origin && !m_allowed->isAllowed(origin)
           && !m_settled.contains(origin);
}

void PageQuestions::knock(const QString &origin)
{
    if (!mayAsk(origin) || origin == m_current || m_queue.contains(origin))
        return;
    if (m_queue.size() >= kMaxWaiting) {
        qCInfo(lcApp).noquote() << "too many pages wait for an answer; not asking about" << origin
                                << "now";
        return;
    }
    m_queue.append(origin);
    Q_EMIT waitingChanged();
    // Never from within the handshake that knocked.
    if (m_current.isEmpty() && !m_next.isActive()) {
        const qint64 since
                = m_sinceLastQuestion.isValid() ? m_sinceLastQuestion.elapsed() : m_intervalMs;
        m_next.start(int(qMax<qint64>(0, m_intervalMs - since)));
    }
}

void PageQuestions::askNext()
{
    if (!m_current.isEmpty())
        return;
    if (m_queue.isEmpty())
        return;
    m_current = m_queue.takeFirst();
    qCInfo(lcApp).noquote() << "asking whether" << m_current << "may use the boards";
    Q_EMIT waitingChanged();
    // The interval runs from the question itself, after whatever the line
    // and the change cost on a busy machine.
    m_sinceLastQuestion.start();
    Q_EMIT asking(m_current);
}

void PageQuestions::answer(const QString &origin, bool allow)
{
    if (origin.isEmpty() || origin != m_current)
        return;
    m_current.clear();
    QString error;
    if (!allow) {
        m_settled.insert(origin);
        qCInfo(lcApp).noquote() << "the user denied" << origin << "until the agent ends";
    } else if (m_allowed->allow(origin, &error)) {
        qCInfo(lcApp).noquote() << "the user allowed" << origin;
    } else {
        // Asking again would fail the same way.
        m_settled.insert(origin);
        qCWarning(lcApp).noquote() << "cannot allow" << origin << "-" << error;
    }
    Q_EMIT waitingChanged();
    if (!m_queue.isEmpty())
        m_next.start(int(qMax<qint64>(0, m_intervalMs - m_sinceLastQuestion.elapsed())));
}
