#pragma once

#include "finding.h"
#include "portdiagnosis.h"

class AvrdudeOutput;

// Why an avrdude run for an Uno failed, from avrdude's words and from what
// the machine says about the port: gone, no permission, held by another
// program, a different chip, or a bootloader that does not answer, told
// apart as far as the evidence goes (another kind of board on the port, a
// sketch talking in its place, or nothing at all answering).
class UnoDiagnosis
{
public:
    static Finding diagnose(const AvrdudeOutput &output, const PortDiagnosis::Report &port);

    // The chip a signature belongs to, e.g. "ATmega168" for "1e9406"; empty
    // when unknown.
    static QString chipOf(const QString &signature);
    // A board that is no Uno, by its USB identifiers, e.g. "Arduino Leonardo";
    // empty for an Uno, a USB serial chip, or an unknown pair.
    static QString otherBoardOf(quint16 vendor, quint16 product);

private:
    static Finding chipMismatch(const AvrdudeOutput &output);
    static Finding bootloader(const AvrdudeOutput &output, const PortDiagnosis::Report &port);
};
