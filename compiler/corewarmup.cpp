#include "corewarmup.h"

#include "compilerlog.h"
#include "sketchcompiler.h"

#include <QDebug>
#include <QElapsedTimer>

CoreWarmUp::CoreWarmUp(SketchCompiler &compiler)
    : m_compiler(compiler)
{}

CoreWarmUp::~CoreWarmUp()
{
    if (m_thread.joinable())
        m_thread.join();
}

void CoreWarmUp::start(const QStringList &boards)
{
    if (m_thread.joinable() || boards.isEmpty())
        return;
    m_thread = std::thread([this, boards] {
        for (const QString &board : boards) {
            QElapsedTimer timer;
            timer.start();
            const SketchCompiler::Result result = m_compiler.compile(
                    board, QByteArrayLiteral("void setup() {}\nvoid loop() {}\n"));
            if (result.ok) {
                qCInfo(lcCompiler).noquote() << QStringLiteral("warm-up: %1 ready in %2 ms")
                                                        .arg(board)
                                                        .arg(timer.elapsed());
            } else {
                qCWarning(lcCompiler).noquote()
                        << QStringLiteral("warm-up: %1 failed (%2): %3")
                                   .arg(board,
                                        result.verdict,
                                        QString::fromUtf8(result.body.left(500)));
            }
        }
    });
}
