/*
 * Makes a temporary Arduino folder whose avrdude is either a link to the system's program or a
 * shell script that imitates it. The object and the script talk through files in that folder.
 * setMode() writes `mode`, which the script reads at its start to choose its output and exit
 * status. The script writes `argv` and `calls`, which lastArguments() and calls() read back. The
 * linked program uses none of these files.
 */
#include "arduinoroot.h"

#include <QDir>
#include <QFile>

namespace {

// The arguments are written to a temporary file and renamed, so a reader finds a whole list and
// not a part of one. `calls` gains the shell's process ID; in sleep mode `exec` keeps that ID, so
// it is also the ID of the sleeping process. The port is cut from the -P argument: -P/dev/pts/5
// gives /dev/pts/5. vanish deletes that path, so it must be one the test can spare. A mode without
// a branch of its own is the exit status: 3 exits with 3, and a missing or empty mode with 0.
const char kScript[] = R"SCRIPT(#!/bin/sh
root='@ROOT@'
# The mode is read before the call is recorded: a test that has seen the
# call may change the mode for the next one.
mode=$(cat "$root/mode" 2>/dev/null)
printf '%s\0' "$@" > "$root/argv.tmp" && mv "$root/argv.tmp" "$root/argv"
echo $$ >> "$root/calls"
port=
for argument in "$@"; do
    case "$argument" in -P*) port="${argument#-P}" ;; esac
done
# avrdude 7.1's own words with -v, as it writes them to standard error.
banner() {
    echo ""
    echo "avrdude: Version 7.1"
    echo "         Copyright the AVRDUDE authors;"
    echo "         see https://github.com/avrdudes/avrdude/blob/main/AUTHORS"
    echo ""
    echo "         Using Port                    : $port"
    echo "         Using Programmer              : arduino"
    echo "         Overriding Baud Rate          : 115200"
}
# Ten sync attempts that got these replies, in 7.1's or 6.3's form.
sync71() {
    i=1
    for resp in "$@"; do
        [ "$resp" = 0x00 ] && echo "avrdude stk500_recv() error: programmer is not responding"
        echo "avrdude stk500_getsync() warning: attempt $i of 10: not in sync: resp=$resp"
        i=$((i+1))
    done
    echo "avrdude main() error: unable to open programmer arduino on port $port"
    echo ""
    echo "avrdude done.  Thank you."
    echo ""
}
sync63() {
    i=1
    for resp in "$@"; do
        [ "$resp" = 0x00 ] && echo "avrdude: stk500_recv(): programmer is not responding"
        echo "avrdude: stk500_getsync() attempt $i of 10: not in sync: resp=$resp"
        i=$((i+1))
    done
    echo ""
    echo "avrdude done.  Thank you."
    echo ""
}
opened() {
    echo "avrdude ser_open() OS error: cannot open port $port: $1"
    echo "avrdude main() error: unable to open programmer arduino on port $port"
    echo ""
    echo "avrdude done.  Thank you."
    echo ""
}
case "$mode" in
sleep) exec sleep 120 ;;
chatter) echo "STANDIN-STDOUT-TEXT"; echo "STANDIN-STDERR-TEXT" >&2; exit 0 ;;
refused) echo "avrdude: ser_open(): can't open device" >&2; echo "avrdude done.  Thank you." >&2; exit 1 ;;
flood) i=0; while [ $i -lt 2000 ]; do echo "avrdude: noise line $i ---------------------------------"; i=$((i+1)); done
       echo "avrdude: stk500_recv(): programmer is not responding" >&2; exit 1 ;;
segv) kill -SEGV $$ ;;
silent) { banner; sync71 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00; } >&2; exit 1 ;;
silent6) sync63 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 0x00 >&2; exit 1 ;;
# A sketch printing "count 12" at 115200 baud while avrdude waits for the bootloader.
sketch) { banner; sync71 0x63 0x6f 0x75 0x6e 0x74 0x20 0x31 0x32 0x0d 0x0a; } >&2; exit 1 ;;
# A bootloader at 57600 baud heard at 115200.
noise) sync63 0xfc 0xe0 0x80 0xf8 0x00 0xfe 0x80 0xe0 0xfc 0x80 >&2; exit 1 ;;
signature) { banner
             echo "avrdude: AVR device initialized and ready to accept instructions"
             echo "avrdude: device signature = 0x1e9406 (probably m168)"
             echo "avrdude main() error: expected signature for ATmega328P is 1E 95 0F"
             echo "        double check chip or use -F to override this check"
             echo ""
             echo "avrdude done.  Thank you."; } >&2; exit 1 ;;
signature6) { echo "avrdude: AVR device initialized and ready to accept instructions"
              echo "avrdude: Device signature = 0x1e9516 (probably m328pb)"
              echo "avrdude: Expected signature for ATmega328P is 1E 95 0F"
              echo "         Double check chip, or use -F to override this check."
              echo ""
              echo "avrdude done.  Thank you."; } >&2; exit 1 ;;
busy) { banner; opened "Device or resource busy"; } >&2; exit 1 ;;
denied) { banner; opened "Permission denied"; } >&2; exit 1 ;;
# The board is pulled out while the flash is written: its device node goes.
vanish) { banner
          echo "avrdude: writing 20530 bytes flash ..."
          rm -f "$port"
          echo "avrdude ser_send() OS error: unable to write: Input/output error"
          echo "avrdude stk500_paged_write() error: protocol expects sync byte 0x14 but got 0x00"
          echo ""
          echo "avrdude done.  Thank you."; } >&2; exit 1 ;;
*) exit "${mode:-0}" ;;
esac
)SCRIPT";

// Replaces any old content; a short write counts as a failure. The file is closed on return, so
// the script can be run or can read it straight away.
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
        // A symbolic link can be made even when its target does not exist, so success here does
        // not show that avrdude is installed.
        m_valid = QFile::link("/usr/bin/avrdude", toolPath())
                  && QFile::link("/etc/avrdude.conf", configPath());
        return;
    }
    QByteArray script(kScript);
    // The script gets its folder as an absolute text, so it finds its files whatever the working
    // directory of the program that starts it.
    script.replace("@ROOT@", QFile::encodeName(m_dir.path()));
    // The permissions come last because the file must exist first; without the execute bit the
    // tool could not be started.
    m_valid = writeFile(toolPath(), script) && writeFile(configPath(), "# stand-in\n")
              && QFile::setPermissions(toolPath(),
                                       QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                               | QFileDevice::ExeOwner);
    // Until a test chooses otherwise, the script prints nothing and exits with 0.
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

// Takes a branch name of the script or a number: "busy" prints the port error and exits with 1,
// while "1" fails without output. A script already running has read its mode and keeps it.
void ArduinoRoot::setMode(const QString &mode)
{
    writeFile(m_dir.path() + "/mode", mode.toUtf8());
}

// For the system's avrdude this removes only the link, not the program.
void ArduinoRoot::removeTool()
{
    QFile::remove(toolPath());
}

// The arguments of the latest run, or an empty list if the script has not run yet.
QStringList ArduinoRoot::lastArguments() const
{
    QFile file(m_dir.path() + "/argv");
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray all = file.readAll();
    // The script ends every argument with a zero byte, so "-v", 0, "-D", 0 would split into three
    // parts, the last one empty. Dropping the final zero leaves the two real ones, and an empty
    // argument in between is kept.
    if (all.endsWith('\0'))
        all.chop(1);
    QStringList arguments;
    for (const QByteArray &argument : all.split('\0'))
        arguments.append(QString::fromUtf8(argument));
    return arguments;
}

// One process ID for each run of the script, oldest first, so the size of the list is the number
// of runs.
QList<qint64> ArduinoRoot::calls() const
{
    QFile file(m_dir.path() + "/calls");
    QList<qint64> pids;
    if (!file.open(QIODevice::ReadOnly))
        return pids;
    for (const QByteArray &line : file.readAll().split('\n')) {
        // The newline after the last ID leaves an empty piece, which would otherwise be counted as
        // a process 0.
        if (!line.trimmed().isEmpty())
            pids.append(line.trimmed().toLongLong());
    }
    return pids;
}
