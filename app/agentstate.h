#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

// What the window tells a user about the agent: built from what the scanner
// and the channels report, rendered as plain text.
struct AgentState
{
    struct Result
    {
        QString board;
        QString port;
        QString result;
        QString message;
        QString detail;
        QDateTime at;
    };

    static constexpr int kResultsKept = 5;

    bool scanning = false;
    QStringList ports; // the scanner's entries, e.g. "ttyACM0-Uno"
    QStringList eventPages;
    QStringList passthPages;
    QStringList allowedPages; // besides this computer's, e.g. "https://ide.example (user)"
    QStringList waitingPages; // refused, waiting for the user's answer
    QString uploadPort;
    int uploadPercent = -1; // -1: no upload under way
    QList<Result> results;  // newest first

    void addResult(const Result &result);
    QString toText() const;
};
