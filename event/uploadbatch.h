#pragma once

#include "portloans.h"
#include "settings.h"
#include "sketchfiles.h"
#include "uploadkind.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <vector>

class burnThread;

// One image onto many boards of one kind: a "burnToboards" command's upload
// jobs, one per port, which all take the image of one compile and then program
// their boards in parallel. It lives on the main thread, like its jobs.
class UploadBatch : public QObject
{
    Q_OBJECT
public:
    struct Command
    {
        QString board;                                     // as the page wrote it, for the results
        UploadKind::Board kind = UploadKind::Board::Other; // `board`, read once
        QStringList ports;
        QString interfaceType;
        int burnType = 0;
        QString code;
        SketchFiles files; // the sketch's other files
    };
    // More ports than this in one command are refused, each with its reason.
    static constexpr int kMaxPorts = 64;

    UploadBatch(Command command, const Settings &settings);
    // Its running jobs are told to end and left to end on their own
    // (RetiredJobs); their results go nowhere.
    ~UploadBatch() override;

    // Issues the compile and starts the jobs. A port that cannot take part
    // gets its result at once; every port of the command gets exactly one.
    void start();
    bool isRunning() const;
    bool isMicrobit() const { return m_kind == UploadKind::Board::Microbit; }
    // Ends every job's board step, waits for the jobs' threads, hands on
    // every result they emitted and hands every borrowed port back.
    void end();

Q_SIGNALS:
    void boardProgress(QString port, int percent);
    void boardResult(QString board,
                     int burnType,
                     QString interfaceType,
                     QString port,
                     QString result,
                     QString message,
                     QString detail,
                     QString cause);

private:
    void refuse(const QString &port, const QString &message, const QString &detail);
    burnThread *addJob(const QString &port);

    const Command m_command;
    const UploadKind::Board m_kind; // the command's board, read once
    const Settings m_settings;
    std::vector<std::unique_ptr<burnThread>> m_jobs;
    // The ports borrowed from the pages' monitors, until their job reports.
    std::map<QString, PortLoans::Loan> m_loans;
};
