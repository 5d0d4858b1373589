#pragma once

#include "doctorsource.h"
#include "portdiagnosis.h"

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
    // Where the diagnosis reads the machine; the machine's own unless a test
    // hands in another.
    explicit PortDoctor(PortDiagnosis::Environment environment = {});

    QJsonObject ports() const override;
    // Waits this long for an earlier check to end before it answers that
    // one is still running.
    static constexpr int kTurnWaitMs = 3000;
    QJsonObject check() const override;
    QJsonObject flow() const override;

    // DETAILS.TXT's "Key: Value" lines, and the board's version where the
    // board ID names one.
    static QJsonObject detailsOf(const QByteArray &text);

private:
    PortDiagnosis::Report examine(const PortInfo &port) const;
    QJsonObject describe(const PortInfo &port) const;
    QJsonArray checkPort(const PortInfo &port) const;
    static QJsonArray checkDrive(const VolumeInfo &volume);
    static QString deviceOf(const PortInfo &port);

    const PortDiagnosis m_diagnosis;
    mutable QMutex m_checkMutex;
};
