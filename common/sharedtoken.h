#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

class OptionSource;

// The secret a lab's agents and its compile server share, sent in the
// X-Boardlink-Token header. A command-line value would show in every user's
// process list, so it comes from a file the option names (only its first
// line counts), from the environment, or from the INI file, in that order.
class SharedToken
{
public:
    static constexpr const char *kHeader = "X-Boardlink-Token";
    static constexpr int kMinLength = 16;

    // Reads the token; an empty one when none is set. nullopt with `error`
    // set when the file cannot be read or the token is unfit for a header.
    static std::optional<QByteArray> read(const OptionSource &source,
                                          const QString &fileOption,
                                          const QString &iniKey,
                                          const char *environmentName,
                                          QString *error);

    // Why `token` cannot be used (too short, or bytes a header cannot carry),
    // or an empty string.
    static QString problem(const QByteArray &token);
};
