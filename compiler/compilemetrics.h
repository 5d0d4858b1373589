#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <mutex>
#include <vector>

// Counters for an operator, in the Prometheus text format: compiles by board
// and outcome, their times, refusals, and build-cache hits. Only configured
// board names become labels (anything else counts as "other"), so a client
// cannot grow the output, and nothing of a sketch is kept. Thread-safe.
class CompileMetrics
{
public:
    enum class Cache { None, Hit, Miss };

    explicit CompileMetrics(const QStringList &boards);

    // `outcome` is one word: ok, compile_error, timeout, busy, server_error, rejected.
    void recordCompile(const QString &board, const QString &outcome, double seconds, Cache cache);
    void recordRefusal(const QString &reason);

    // The whole text, with the queue's gauges as given.
    QByteArray render(int slotCount, int slotsInUse, int waiting, bool ready) const;

    // The bucket bounds of the compile time histogram, in seconds.
    static const std::vector<double> &buckets();

private:
    struct Times
    {
        std::vector<quint64> counts; // one per bucket, cumulative when rendered
        quint64 count = 0;
        double sum = 0;
    };

    QString boardLabel(const QString &board) const;

    const QStringList m_boards;
    mutable std::mutex m_mutex;
    QMap<QPair<QString, QString>, quint64> m_compiles; // (board, outcome)
    QMap<QString, Times> m_times;                      // by board, compiles that ran
    QMap<QString, quint64> m_cacheHits;
    QMap<QString, quint64> m_cacheMisses;
    QMap<QString, quint64> m_refusals;
};
