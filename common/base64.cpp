#include "base64.h"

#include <array>

namespace Base64 {

namespace {

// The value of each character, or -1 for one outside the alphabet.
const std::array<qint8, 256> &values()
{
    static const std::array<qint8, 256> table = [] {
        std::array<qint8, 256> t{};
        t.fill(-1);
        const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i)
            t[uchar(alphabet[i])] = qint8(i);
        return t;
    }();
    return table;
}

} // namespace

QByteArray decode(const QByteArray &text)
{
    const std::array<qint8, 256> &value = values();
    const auto *in = reinterpret_cast<const uchar *>(text.constData());
    const qsizetype size = text.size();
    QByteArray out(int(size / 4 * 3 + 3), Qt::Uninitialized);
    char *o = out.data();
    quint32 pending = 0; // bits read and not yet written, `bits` of them
    int bits = 0;
    qsizetype i = 0;
    while (i < size) {
        if (bits == 0 && i + 4 <= size) {
            const int a = value[in[i]], b = value[in[i + 1]], c = value[in[i + 2]],
                      d = value[in[i + 3]];
            if ((a | b | c | d) >= 0) {
                const quint32 quad
                        = quint32(a) << 18 | quint32(b) << 12 | quint32(c) << 6 | quint32(d);
                o[0] = char(quad >> 16);
                o[1] = char(quad >> 8);
                o[2] = char(quad);
                o += 3;
                i += 4;
                continue;
            }
        }
        // A character outside the alphabet, or the end: one at a time.
        const int v = value[in[i++]];
        if (v < 0)
            continue;
        pending = pending << 6 | quint32(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            *o++ = char(pending >> bits);
            pending &= (1u << bits) - 1;
        }
    }
    out.truncate(int(o - out.constData()));
    return out;
}

} // namespace Base64
