#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QString>

#include <httplib.h>

// Shared by the compile server's tests: the request exactly as the agent's
// compile client builds it, and checks on what comes back.
namespace compiletest {

// The client percent-encodes every byte but A-Z a-z 0-9 - . _ ~, once.
inline QByteArray encodeLikeClient(const QByteArray &value)
{
    return value.toPercentEncoding();
}

inline std::string
formBody(const QByteArray &board, const QByteArray &sketch, const QByteArray &userId = "user1")
{
    const QByteArray body = "boardname=" + encodeLikeClient(board) + "&userid="
                            + encodeLikeClient(userId) + "&inocontent=" + encodeLikeClient(sketch);
    return body.toStdString();
}

inline const char *formType()
{
    return "application/x-www-form-urlencoded";
}

// Every record well formed with a matching checksum, the last one EOF.
inline bool isIntelHex(const QByteArray &image)
{
    const QList<QByteArray> lines = image.trimmed().split('\n');
    if (lines.isEmpty() || lines.last().trimmed() != ":00000001FF")
        return false;
    for (const QByteArray &raw : lines) {
        const QByteArray line = raw.trimmed();
        if (line.size() < 11 || line.size() % 2 == 0 || line.at(0) != ':')
            return false;
        const QByteArray bytes = QByteArray::fromHex(line.mid(1));
        if (bytes.size() * 2 != line.size() - 1 || bytes.size() != 5 + quint8(bytes.at(0)))
            return false;
        quint8 sum = 0;
        for (char byte : bytes)
            sum += quint8(byte);
        if (sum != 0)
            return false;
    }
    return true;
}

// The data bytes of an Intel HEX image's data records, in order.
inline QByteArray intelHexData(const QByteArray &image)
{
    QByteArray data;
    for (const QByteArray &raw : image.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (!line.startsWith(':'))
            continue;
        const QByteArray bytes = QByteArray::fromHex(line.mid(1));
        if (bytes.size() >= 5 && bytes.at(3) == 0)
            data += bytes.mid(4, quint8(bytes.at(0)));
    }
    return data;
}

inline int entryCount(const QString &dir)
{
    return int(QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).size());
}

inline bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

} // namespace compiletest
