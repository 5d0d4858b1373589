/*
 * The record calls add to maps of counts keyed by label, and render() writes those maps out as
 * text, together with the queue gauges its caller passes in. One mutex guards the maps, so
 * recording and rendering may happen in any order and from different threads. Compile times are
 * kept as one plain count per bucket and added up to the cumulative form only when rendered. A
 * labelled series first appears when its first event is recorded; until then its metric has just
 * the HELP and TYPE lines.
 */
#include "compilemetrics.h"

namespace {

QByteArray number(double value)
{
    // Twelve significant digits keep a large sum moving: with the default six, 1234567.8 would
    // print as 1.23457e+06 and short compiles would no longer show.
    return QByteArray::number(value, 'g', 12);
}

void header(QByteArray &out, const char *name, const char *type, const char *help)
{
    out += QByteArray("# HELP ") + name + ' ' + help + "\n# TYPE " + name + ' ' + type + '\n';
}

} // namespace

CompileMetrics::CompileMetrics(const QStringList &boards)
    : m_boards(boards)
{}

const std::vector<double> &CompileMetrics::buckets()
{
    // Must stay in ascending order: recordCompile() stops at the first bound that fits, and
    // render() adds the counts up from left to right.
    static const std::vector<double> bounds{0.1, 0.25, 0.5, 1, 2, 5, 10, 30, 60};
    return bounds;
}

QString CompileMetrics::boardLabel(const QString &board) const
{
    return m_boards.contains(board) ? board : QStringLiteral("other");
}

void CompileMetrics::recordCompile(const QString &board,
                                   const QString &outcome,
                                   double seconds,
                                   Cache cache)
{
    // Needs no lock, since the list of boards is const.
    const QString label = boardLabel(board);
    const std::lock_guard<std::mutex> lock(m_mutex);
    ++m_compiles[{label, outcome}];
    // A negative time means there is none to record: the outcome is still counted, but the
    // histogram is left alone.
    if (seconds >= 0) {
        Times &times = m_times[label];
        // Sizes the vector on a board's first timed compile and changes nothing later; render()
        // indexes every bucket and relies on this.
        times.counts.resize(buckets().size());
        for (size_t i = 0; i < buckets().size(); ++i) {
            // Bounds are inclusive and one bucket is counted: 0.3 s goes to the 0.5 bucket alone.
            // A compile of 75 s fits none and shows up just in `count`, hence under +Inf.
            if (seconds <= buckets()[i]) {
                ++times.counts[i];
                break;
            }
        }
        ++times.count;
        times.sum += seconds;
    }
    if (cache == Cache::Hit)
        ++m_cacheHits[label];
    else if (cache == Cache::Miss)
        ++m_cacheMisses[label];
}

void CompileMetrics::recordRefusal(const QString &reason)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    ++m_refusals[reason];
}

QByteArray CompileMetrics::render(int slotCount, int slotsInUse, int waiting, bool ready) const
{
    // Held for the whole text, so a histogram's buckets, sum and count all describe the same
    // moment.
    const std::lock_guard<std::mutex> lock(m_mutex);
    QByteArray out;
    header(out,
           "boardlink_compiles_total",
           "counter",
           "Compile requests answered, by board and outcome.");
    for (auto it = m_compiles.cbegin(); it != m_compiles.cend(); ++it) {
        out += "boardlink_compiles_total{board=\"" + it.key().first.toUtf8() + "\",outcome=\""
               + it.key().second.toUtf8() + "\"} " + QByteArray::number(it.value()) + '\n';
    }
    header(out,
           "boardlink_compile_duration_seconds",
           "histogram",
           "Time a compile held its slot, by board.");
    for (auto it = m_times.cbegin(); it != m_times.cend(); ++it) {
        const QByteArray board = "board=\"" + it.key().toUtf8() + '"';
        quint64 cumulative = 0;
        for (size_t i = 0; i < buckets().size(); ++i) {
            // Turns the separate counts into running totals: one compile of 0.3 s gives 0 for 0.1
            // and 0.25, then 1 from 0.5 upwards.
            cumulative += it->counts[i];
            out += "boardlink_compile_duration_seconds_bucket{" + board + ",le=\""
                   + number(buckets()[i]) + "\"} " + QByteArray::number(cumulative) + '\n';
        }
        out += "boardlink_compile_duration_seconds_bucket{" + board + ",le=\"+Inf\"} "
               + QByteArray::number(it->count) + '\n';
        out += "boardlink_compile_duration_seconds_sum{" + board + "} " + number(it->sum) + '\n';
        out += "boardlink_compile_duration_seconds_count{" + board + "} "
               + QByteArray::number(it->count) + '\n';
    }
    header(out,
           "boardlink_compile_cache_hits_total",
           "counter",
           "Compiles that found their board's core already built.");
    for (auto it = m_cacheHits.cbegin(); it != m_cacheHits.cend(); ++it)
        out += "boardlink_compile_cache_hits_total{board=\"" + it.key().toUtf8() + "\"} "
               + QByteArray::number(it.value()) + '\n';
    header(out,
           "boardlink_compile_cache_misses_total",
           "counter",
           "Compiles that had to build their board's core first.");
    for (auto it = m_cacheMisses.cbegin(); it != m_cacheMisses.cend(); ++it)
        out += "boardlink_compile_cache_misses_total{board=\"" + it.key().toUtf8() + "\"} "
               + QByteArray::number(it.value()) + '\n';
    header(out,
           "boardlink_requests_refused_total",
           "counter",
           "Requests refused before any compile, by reason.");
    for (auto it = m_refusals.cbegin(); it != m_refusals.cend(); ++it)
        out += "boardlink_requests_refused_total{reason=\"" + it.key().toUtf8() + "\"} "
               + QByteArray::number(it.value()) + '\n';
    header(out, "boardlink_compile_slots", "gauge", "Compiles that may run at once.");
    out += "boardlink_compile_slots " + QByteArray::number(slotCount) + '\n';
    header(out, "boardlink_compile_slots_in_use", "gauge", "Compiles running now.");
    out += "boardlink_compile_slots_in_use " + QByteArray::number(slotsInUse) + '\n';
    header(out, "boardlink_compile_queue_length", "gauge", "Compiles waiting for a slot.");
    out += "boardlink_compile_queue_length " + QByteArray::number(waiting) + '\n';
    header(out, "boardlink_ready", "gauge", "1 once every board's core is warm.");
    out += "boardlink_ready " + QByteArray::number(ready ? 1 : 0) + '\n';
    return out;
}
