#pragma once

#include "channelclient.h"
#include "portloans.h"
#include "settings.h"

#include <QJsonObject>
#include <QString>

#include <memory>

class burnThread;
class UploadBatch;
class UploadObserver;

// One page on the event channel: its upload commands and their results. A
// page runs one upload at a time: one board ("burnToboard") or one image onto
// many ("burnToboards"); a new command ends the running one, but for a
// micro:bit copy, which cannot be cut short.
class eventSocketClient : public ChannelClient
{
public:
    eventSocketClient();
    ~eventSocketClient() override;

    void processTextMessage(QString message) override;
    // Whether this page's upload job runs now; its result is still to come.
    bool jobRunning() const;

    // Told of this page's progress and results as well; it outlives the client.
    void setObserver(UploadObserver *observer) { m_observer = observer; }
    // The settings this page's uploads run with; the process's unless set.
    void setSettings(const Settings &settings) { m_settings = settings; }

    // The job's progress and result, sent to this client's page only.
    void onPercentSend(QString com, int percent);
    void onBurnResultReport(QString board,
                            int burnType,
                            QString interfaceType,
                            QString port,
                            QString result,
                            QString message,
                            QString detail,
                            QString cause);

private:
    void handleBurnCommand(const QJsonObject &command);
    void handleBatchCommand(const QJsonObject &command);
    // Ends a running batch, unless it copies to a micro:bit; false then.
    bool endBatch(const char *command);
    void sendBatchProgress(int id, const QString &port, int percent);
    void sendBatchResult(int id,
                         const QString &board,
                         int burnType,
                         const QString &interfaceType,
                         const QString &port,
                         const QString &result,
                         const QString &message,
                         const QString &detail,
                         const QString &cause);
    void createJob(const QString &board,
                   const QString &port,
                   int burnType,
                   const QString &interfaceType,
                   const QString &code);
    // Ends a running job's board step and waits until its thread has ended.
    void endJob();
    // Whether the job's thread runs; one that has reported its run is let
    // end first, within kEndingWaitMs.
    bool isRunningUnreported();
    static constexpr int kEndingWaitMs = 1000;

    std::unique_ptr<burnThread> burnthread;
    std::unique_ptr<UploadBatch> m_batch;
    UploadObserver *m_observer = nullptr;
    // The port a monitor lent to the latest run, if any, until that run reports.
    PortLoans::Loan m_loan;
    quint64 m_runsStarted = 0;
    quint64 m_runsReported = 0;
    quint64 m_loanRun = 0;
    Settings m_settings;
};
