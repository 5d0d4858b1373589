#include "arduinoroot.h"

#include <QDir>
#include <QFile>

namespace {

const char kScript[] = R"(#!/bin/sh
root='@ROOT@'
# The mode is read before the call is recorded: a test that has seen the
# call may change the mode for the next one.
mode=$(cat "$root/mode" 2>/dev/null)
printf '%s\0' "$@" > "$root/argv.tmp" && mv "$root/argv.tmp" "$root/argv"
echo $$ >> "$root/calls"
case "$mode" in
sleep) exec sleep 120 ;;
chatter) echo "STANDIN-STDOUT-TEXT"; echo "STANDIN-STDERR-TEXT" >&2; exit 0 ;;
refused) echo "avrdude: ser_open(): can't open device" >&2; echo "avrdude done.  Thank you." >&2; exit 1 ;;
flood) i=0; while [ $i -lt 2000 ]; do echo "avrdude: noise line $i ---------------------------------"; i=$((i+1)); done
       echo "avrdude: stk500_recv(): programmer is not responding" >&2; exit 1 ;;
segv) kill -SEGV $$ ;;
*) exit "${mode:-0}" ;;
esac
)";

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

} // namespace

ArduinoRoot::ArduinoRoot(Kind kind)
{
    if (!m_dir.isValid() || !QDir().mkpath(m_dir.path() + "/hardware/tools/avr/bin")
        || !QDir().mkpath(m_dir.path() + "/hardware/tools/avr/etc"))
        return;
    if (kind == SystemAvrdude) {
        m_valid = QFile::link("/usr/bin/avrdude", toolPath())
                  && QFile::link("/etc/avrdude.conf", configPath());
        return;
    }
    QByteArray script(kScript);
    script.replace("@ROOT@", QFile::encodeName(m_dir.path()));
    m_valid = writeFile(toolPath(), script) && writeFile(configPath(), "# stand-in\n")
              && QFile::setPermissions(toolPath(),
                                       QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                               | QFileDevice::ExeOwner);
    setMode("0");
}

QString ArduinoRoot::toolPath() const
{
    return m_dir.path() + "/hardware/tools/avr/bin/avrdude";
}

QString ArduinoRoot::configPath() const
{
    return m_dir.path() + "/hardware/tools/avr/etc/avrdude.conf";
}

void ArduinoRoot::setMode(const QString &mode)
{
    writeFile(m_dir.path() + "/mode", mode.toUtf8());
}

void ArduinoRoot::removeTool()
{
    QFile::remove(toolPath());
}

QStringList ArduinoRoot::lastArguments() const
{
    QFile file(m_dir.path() + "/argv");
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray all = file.readAll();
    if (all.endsWith('\0'))
        all.chop(1);
    QStringList arguments;
    for (const QByteArray &argument : all.split('\0'))
        arguments.append(QString::fromUtf8(argument));
    return arguments;
}

QList<qint64> ArduinoRoot::calls() const
{
    QFile file(m_dir.path() + "/calls");
    QList<qint64> pids;
    if (!file.open(QIODevice::ReadOnly))
        return pids;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (!line.trimmed().isEmpty())
            pids.append(line.trimmed().toLongLong());
    }
    return pids;
}
