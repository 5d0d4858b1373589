#pragma once

#include <QJsonObject>

// What the check page's doctor view and its flow counters show. The page
// server asks on its own threads, so an implementation answers from any
// thread, and two requests may ask at once.
class DoctorSource
{
public:
    virtual ~DoctorSource() = default;
    // Each port as the agent sees it, and what on the machine may get in its way.
    virtual QJsonObject ports() const = 0;
    // The dry check: each port opened and closed unless someone holds it,
    // each micro:bit drive read; every finding with its fix.
    virtual QJsonObject check() const = 0;
    // Each open port's traffic.
    virtual QJsonObject flow() const = 0;
};
