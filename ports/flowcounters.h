#pragma once

#include <QList>
#include <QMutex>
#include <QString>

#include <atomic>
#include <memory>

// What one open port has carried, for the check page: a user whose monitor
// seems slow sees whether bytes arrive, how many wait for the page and how
// long reading the port was paused because they did. The passthrough client
// and its worker count; any thread reads.
class FlowCounters
{
public:
    struct Figures
    {
        QString port;
        quint64 bytesToPage = 0;      // from the port, sent to the page
        quint64 messagesToPage = 0;   // "serialData" messages
        quint64 bytesToPort = 0;      // from the page, queued for the port
        quint64 messagesFromPage = 0; // "serialWrite" messages
        qint64 queuedToPage = 0;      // sent, not yet written to the page's socket
        qint64 queuedToPort = 0;      // from the page, not yet handed to the port
        qint64 pausedMs = 0;          // reading the port paused, the current pause included
        bool paused = false;
    };

    // A port's counters, listed by all() for as long as a holder keeps them.
    static std::shared_ptr<FlowCounters> open(const QString &port);
    // Every open port's figures, in the order the ports were opened.
    static QList<Figures> all();

    explicit FlowCounters(QString port);

    void countToPage(qint64 bytes);
    void countFromPage(qint64 bytes);
    void setQueuedToPage(qint64 bytes);
    void setQueuedToPort(qint64 bytes);
    // Flow control stopped (true) or resumed (false) reading the port; a
    // repeated call changes nothing.
    void setPaused(bool paused);

    Figures figures() const;

private:
    static qint64 nowNs();

    const QString m_port;
    std::atomic<quint64> m_bytesToPage{0};
    std::atomic<quint64> m_messagesToPage{0};
    std::atomic<quint64> m_bytesToPort{0};
    std::atomic<quint64> m_messagesFromPage{0};
    std::atomic<qint64> m_queuedToPage{0};
    std::atomic<qint64> m_queuedToPort{0};
    // Either thread may pause or resume; a figure sees both values of one moment.
    mutable QMutex m_pauseMutex;
    qint64 m_pausedNs = 0;     // pauses that have ended
    qint64 m_pausedSince = -1; // the current pause's start, or -1
};
