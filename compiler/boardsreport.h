#pragma once

#include <QByteArray>

class CompileSettings;
class CoreWarmUp;

// What GET /boards answers, as JSON: each board with what it compiles with
// or what it lacks, how its warm-up went, and the folders searched for cores
// and libraries. For a person or a check page to see what was found.
class BoardsReport
{
public:
    // `warmUp` is null when the server does not warm up.
    static QByteArray json(const CompileSettings &settings, const CoreWarmUp *warmUp);
};
