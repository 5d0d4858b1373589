#pragma once

#include <QString>
#include <QStringList>

#include <string>
#include <vector>

// Gives a compile a root of its own: an empty folder on which only the
// folders it may read and write are mounted, each at its own path, so that
// arduino-builder's paths (and thus the images) stay as they are. Landlock
// refuses to open anything else, but looking a path up still tells whether
// it exists (`__has_include("/etc/...")`); in here nothing else exists.
//
// Like Sandbox, the plan is made in the server, where errors can be
// reported, and the child only replays it between fork and exec with a few
// async-signal-safe system calls.
class MountJail
{
public:
    MountJail();

    // Whether this process can give a child a mount namespace (as root, or
    // in a user namespace of its own); `reason` says why not. Tried once.
    static bool available(QString *reason = nullptr);

    // Plans a root staged on `stage` (an empty folder, not inside a folder
    // of `paths` but maybe one of them) that
    // shows `paths` (existing ones; links as links, with their targets) and
    // starts the compiler in `workingDirectory`.
    bool plan(const QStringList &paths,
              const QString &stage,
              const QString &workingDirectory,
              QString *error);

    // In the child between fork and exec, before Landlock (which forbids
    // mounting). False (errno set) when the kernel refused.
    bool enter() const;

private:
    struct Step
    {
        enum Kind { Folder, File, Link, Bind, BindAlone } kind;
        std::string path;   // inside the stage
        std::string source; // Bind: what is mounted; Link: the link's text
    };
    explicit MountJail(bool ownUsers)
        : m_ownUsers(ownUsers)
    {}
    struct Mode;
    static const Mode &mode();
    static Mode probe(bool ownUsers);
    bool enterNamespace() const;
    bool stepsDone() const;

    std::vector<Step> m_steps;
    std::string m_stage;
    std::string m_workingDirectory;
    bool m_ownUsers = false; // in a user namespace: not root, or root without the right
    std::string m_uidMap;
    std::string m_gidMap;
};
