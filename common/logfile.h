#pragma once

#include <QString>
#include <QtGlobal>

// Every log line of the process goes to standard error, as it always has, and
// to a file a user can send along with a question. The file is kept below a
// cap: when a line would take it past the cap, it becomes "<file>.1"
// (replacing the older one) and a new file begins, so at most two caps' worth
// of the latest lines are kept. Every file begun so starts with the head
// lines (the version and the settings), which tell how the program was set up.
// Lines are formatted by Qt's message pattern, with control characters
// written as escapes, so that a line is always one line; they may come from
// any thread.
class LogFile
{
public:
    static constexpr qint64 kDefaultCap = 5 * 1024 * 1024;

    // Installs the process's message handler. An empty path logs to standard
    // error only. False, with the reason in `error`, when the file cannot be
    // opened; standard error is used alone then.
    static bool install(const QString &path, qint64 cap = kDefaultCap, QString *error = nullptr);
    // Restores Qt's own handler and closes the file.
    static void uninstall();
    // Writes `text` to the file alone, formatted as a log line: for what the
    // program prints on standard output or error itself, such as the lines
    // that say it is ready, so that the file has them too without a second
    // copy on the terminal. Nothing when no file is open.
    static void mirror(QtMsgType type, const QMessageLogContext &context, const QString &text);
    // Logs `text` as any line, and keeps it: every later file begins with
    // the lines kept so, after a line that says where the earlier ones went.
    static void head(QtMsgType type, const QMessageLogContext &context, const QString &text);

    // `text` with each control character (but a tab) as an escape: "\n",
    // "\r", "\x1b", "\u009b".
    static QString escaped(const QString &text);

    // The user's state folder (XDG_STATE_HOME on Linux, the application's
    // data folder elsewhere) plus boardlink/`fileName`.
    static QString defaultPath(const QString &fileName = QStringLiteral("agent.log"));
};
