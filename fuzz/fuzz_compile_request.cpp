// What a request to the compile server brings from outside: its Host
// headers, whether it has an Origin, and its form body, through the same
// checks the server makes before it would run a compiler: the request guard,
// the form's fields, the sketch's bound and the board's name. No recipe is
// configured, so no compiler ever runs.
//
// Input: one flag byte (bit 0: the request has an Origin), then the Host
// header values one per line, then 0x1E, then the form body.
//
// The checks also insist that an accepted Host is a well-formed authority (no
// control characters, a port of at most 65535) and that a valid board name
// holds nothing but its allowed characters.

#include "boardrecipe.h"
#include "compilesettings.h"
#include "fuzzsupport.h"
#include "requestguard.h"
#include "sketchcompiler.h"

#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

std::unique_ptr<SketchCompiler> g_compiler;
constexpr qint64 kMaxSketchBytes = 4096;

void fail(const char *what, const QString &text)
{
    std::fprintf(stderr, "compile request: %s: \"%s\"\n", what, qUtf8Printable(text));
    std::abort();
}

void checkAcceptedHost(const QString &host)
{
    static const QRegularExpression control(QStringLiteral("[\\x00-\\x20\\x7f]"));
    if (host.contains(control))
        fail("accepted Host with a control character or space", host);
    const QUrl url(QStringLiteral("http://") + host, QUrl::StrictMode);
    if (!url.isValid() || url.port() > 65535 || !url.path().isEmpty())
        fail("accepted Host that is no host[:port]", host);
}

void checkForm(const std::string &body)
{
    httplib::Params params;
    httplib::detail::parse_query_text(body, params);
    for (const char *field : {"boardname", "userid", "inocontent"}) {
        if (params.find(field) == params.end())
            return;
    }
    const QString board = QString::fromStdString(params.find("boardname")->second);
    const QByteArray sketch = QByteArray::fromStdString(params.find("inocontent")->second);
    const bool validName = BoardRecipe::isValidBoardName(board);
    if (validName) {
        static const QRegularExpression allowed(QStringLiteral("\\A[A-Za-z0-9_-]{1,64}\\z"));
        if (!allowed.match(board).hasMatch())
            fail("board name let through with characters outside [A-Za-z0-9_-]", board);
    }
    const SketchCompiler::Result result = g_compiler->compile(board, sketch);
    if (result.ok)
        fail("compiled without a recipe", board);
    if (result.body.isEmpty() || result.verdict.isEmpty())
        fail("refused without a reason", board);
    if (sketch.size() > kMaxSketchBytes && result.verdict != QLatin1String("sketch too large"))
        fail("oversized sketch not refused as such", result.verdict);
    if (sketch.size() <= kMaxSketchBytes && !validName
        && result.verdict != QLatin1String("invalid board name"))
        fail("invalid board name not refused as such", board);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    FuzzSupport::initApplication(argc, argv);
    CompileSettings settings;
    settings.boards.clear();
    settings.maxSketchBytes = kMaxSketchBytes;
    g_compiler = std::make_unique<SketchCompiler>(settings);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const bool hasOrigin = data[0] & 1;
    const QList<QByteArray> parts = FuzzSupport::splitParts(data + 1, size - 1, 2);
    QStringList hosts;
    if (!parts.first().isEmpty()) {
        for (const QByteArray &line : parts.first().split('\n'))
            hosts.append(QString::fromStdString(line.toStdString()));
    }

    const QString refusal = RequestGuard::refusal(hosts, hasOrigin);
    for (const QString &host : qAsConst(hosts)) {
        if (RequestGuard::isLoopbackHost(host))
            checkAcceptedHost(host);
    }
    if (refusal.isEmpty()) {
        if (hosts.size() != 1 || hasOrigin || !RequestGuard::isLoopbackHost(hosts.first()))
            fail("request let through past the guard", hosts.join(QLatin1Char('|')));
    } else if (refusal != QLatin1String("forbidden host")
               && refusal != QLatin1String("cross-origin requests are refused")) {
        fail("unknown refusal", refusal);
    }
    if (parts.size() > 1)
        checkForm(parts.at(1).toStdString());
    return 0;
}
