#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// What avrdude's own words say about a failed run, read from the text it
// wrote. Both the 6.x form ("avrdude: stk500_getsync() attempt 1 of 10: not in
// sync: resp=0x00") and the 7.x form ("avrdude stk500_getsync() warning:
// attempt 1 of 10: not in sync: resp=0x00") are read.
class AvrdudeOutput
{
public:
    explicit AvrdudeOutput(const QByteArray &text);

    // The bootloader did not answer its sync request.
    bool notInSync() const { return m_notInSync; }
    bool notResponding() const { return m_notResponding; }
    // The bytes that came back in place of the sync answer, in order.
    const QList<quint8> &syncReplies() const { return m_syncReplies; }

    // The signature check failed: the chip's signature (e.g. "1e9406"),
    // avrdude's short name for it ("m168") and the part it expected.
    bool signatureMismatch() const { return !m_expectedPart.isEmpty(); }
    QString signature() const { return m_signature; }
    QString probablePart() const { return m_probablePart; }
    QString expectedPart() const { return m_expectedPart; }

    // The port could not be opened: the system's reason ("Permission
    // denied", "Device or resource busy", "No such file or directory").
    QString openError() const { return m_openError; }
    bool openRefused() const { return m_openError.contains(QLatin1String("Permission denied")); }
    bool openBusy() const { return m_openError.contains(QLatin1String("busy")); }
    // A read or write on the open port failed (the device went away under it).
    QString ioError() const { return m_ioError; }

private:
    bool m_notInSync = false;
    bool m_notResponding = false;
    QList<quint8> m_syncReplies;
    QString m_signature;
    QString m_probablePart;
    QString m_expectedPart;
    QString m_openError;
    QString m_ioError;
};
