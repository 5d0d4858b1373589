#include "uploadbatch.h"

#include "eventlog.h"

#include "burnthread.h"
#include "heldports.h"
#include "retiredjobs.h"
#include "uno.h"

#include <QCoreApplication>
#include <QSet>

#include <utility>

UploadBatch::UploadBatch(Command command, const Settings &settings)
    : m_command(std::move(command))
    , m_kind(UploadKind::boardOf(m_command.board))
    , m_settings(settings)
{}

UploadBatch::~UploadBatch()
{
    qCDebug(lcEvent, "~UploadBatch");
    // The page is gone or the agent ends: no job is waited for here.
    for (const auto &job : m_jobs) {
        if (job->isRunning())
            job->burnThread_kill_board_process();
    }
    for (auto &job : m_jobs)
        RetiredJobs::retire(std::move(job));
    m_jobs.clear();
    m_loans.clear();
}

void UploadBatch::refuse(const QString &port, const QString &message, const QString &detail)
{
    qCInfo(lcEvent).noquote() << "burnToboards:" << (port.isEmpty() ? QStringLiteral("-") : port)
                              << message << "-" << detail;
    Q_EMIT boardResult(m_command.board,
                       m_command.burnType,
                       m_command.interfaceType,
                       port,
                       QStringLiteral("fail"),
                       message,
                       detail,
                       QString());
}

burnThread *UploadBatch::addJob(const QString &port)
{
    auto job = std::make_unique<burnThread>(
            m_command.board, port, m_command.burnType, m_command.interfaceType, m_command.code);
    job->setFiles(m_command.files);
    job->setSettings(m_settings);
    // Re-emitted on this thread; end() delivers what is still on its way.
    connect(job.get(), &burnThread::percentSend, this, &UploadBatch::boardProgress);
    connect(job.get(),
            &burnThread::burnResultReport,
            this,
            [this](QString board,
                   int burnType,
                   QString interfaceType,
                   QString port,
                   QString result,
                   QString message,
                   QString detail,
                   QString cause) {
                m_loans.erase(port);
                Q_EMIT boardResult(
                        board, burnType, interfaceType, port, result, message, detail, cause);
            });
    m_jobs.push_back(std::move(job));
    return m_jobs.back().get();
}

void UploadBatch::start()
{
    const bool known = m_kind != UploadKind::Board::Other;
    if (m_command.ports.isEmpty()) {
        refuse(QString(),
               QStringLiteral("interface is none"),
               QStringLiteral("the command lists no port"));
        return;
    }
    QStringList ports;
    QSet<QString> devices;
    for (const QString &port : m_command.ports) {
        // Two names of one device would have two avrdudes fight over it.
        const QString argument = uno::portArgument(port);
        const QString device = HeldPorts::deviceOf(argument.isEmpty() ? port : argument);
        if (!known)
            refuse(port,
                   QStringLiteral("no such board: ") + m_command.board,
                   QStringLiteral("the agent programs \"Uno\" and \"Microbit\""));
        else if (devices.contains(device))
            refuse(port,
                   QStringLiteral("interface listed twice"),
                   QStringLiteral("%1 is already in this command; each board is programmed once")
                           .arg(port));
        else if (ports.size() >= kMaxPorts)
            refuse(port,
                   QStringLiteral("too many interfaces"),
                   QStringLiteral("one command programs at most %1 boards").arg(kMaxPorts));
        else {
            devices.insert(device);
            ports.append(port);
        }
    }
    if (ports.isEmpty())
        return;

    burnThread *lead = addJob(ports.first());
    lead->getHttpFile();
    for (const QString &port : ports.mid(1))
        addJob(port)->followCompile(*lead);
    // Each micro:bit's image goes to its own drive, told by the USB device
    // it shares with the port: the first-drive rule would give them all one.
    for (const auto &job : m_jobs)
        job->setDriveMustMatch(isMicrobit() && ports.size() > 1);
    qCInfo(lcEvent).noquote() << "burnToboards:" << m_command.board << "onto" << ports.size()
                              << "boards from one compile:" << ports.join(QStringLiteral(", "));
    for (const auto &job : m_jobs) {
        // avrdude needs each board's port: a page's monitor lends it.
        if (m_kind == UploadKind::Board::Uno && UploadKind::writesToBoard(m_command.burnType))
            m_loans.emplace(job->comNum(), PortLoans::borrow(job->comNum()));
        job->start();
    }
}

bool UploadBatch::isRunning() const
{
    for (const auto &job : m_jobs) {
        if (job->isRunning())
            return true;
    }
    return false;
}

void UploadBatch::end()
{
    for (const auto &job : m_jobs) {
        if (job->isRunning())
            job->burnThread_kill_board_process();
    }
    for (const auto &job : m_jobs)
        job->wait();
    // The jobs' last progress and results, queued to this thread, reach the
    // page now, before a command that ended them starts anything new.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    m_loans.clear();
}
