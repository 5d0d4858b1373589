#pragma once

#include "doctorsource.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QMutex>
#include <QString>

struct PortInfo;
struct VolumeInfo;

// The doctor behind the check page: what the agent sees of each port, and a
// dry check that opens and closes each port nobody holds and reads each
// micro:bit drive's DETAILS.TXT. Safe from any thread; dry checks take turns.
class PortDoctor : public DoctorSource
{
public:
    QJsonObject ports() const override;
    QJsonObject check() const override;
    QJsonObject flow() const override;

    // DETAILS.TXT's "Key: Value" lines, and the board's version where the
    // board ID names one.
    static QJsonObject detailsOf(const QByteArray &text);

private:
    static QJsonObject describe(const PortInfo &port);
    static QJsonObject checkPort(const PortInfo &port);
    static QJsonArray checkDrive(const VolumeInfo &volume);
    static QString deviceOf(const PortInfo &port);

    mutable QMutex m_checkMutex;
};
