#pragma once

#include <QMutex>
#include <QMutexLocker>

#include <memory>

// A process-wide instance of one of the agent's seams to the outside world
// (ports, volumes, the desktop). It is the system's own unless a test installs
// another. Several threads read it, so it is handed out as a shared pointer
// under a lock: a replacement never pulls an instance from under a reader.
//
// Interface derives from Replaceable<Interface> and defines
//     static std::shared_ptr<const Interface> makeDefault();
// which builds the system's instance on first use.
template<typename Interface>
class Replaceable
{
public:
    static std::shared_ptr<const Interface> instance()
    {
        QMutexLocker lock(&s_mutex);
        if (!s_instance)
            s_instance = Interface::makeDefault();
        return s_instance;
    }

    // nullptr restores the system's instance.
    static void setInstance(std::shared_ptr<const Interface> replacement)
    {
        QMutexLocker lock(&s_mutex);
        s_instance = std::move(replacement);
    }

protected:
    Replaceable() = default;
    ~Replaceable() = default;

private:
    static inline QMutex s_mutex;
    static inline std::shared_ptr<const Interface> s_instance;
};
