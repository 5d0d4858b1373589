#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

class AllowedOrigins;

// Decides which refused pages the user is asked about, and when. Only pages
// whose content cannot be changed on the way are asked about; each at most
// once at a time, one question open at a time, and no more than one new
// question per interval however many pages knock, so that no page can flood
// the desktop with dialogs. An allowed page goes into the user's list at once;
// a denied one is not asked about again until the agent ends.
class PageQuestions : public QObject
{
    Q_OBJECT
public:
    static constexpr int kDefaultIntervalMs = 5000;
    // Pages waiting beyond these are not asked about; they knock again.
    static constexpr int kMaxWaiting = 10;

    explicit PageQuestions(AllowedOrigins *allowed,
                           int intervalMs = kDefaultIntervalMs,
                           QObject *parent = nullptr);

    // A channel refused a page from `origin`.
    void knock(const QString &origin);
    // The user's answer about `origin`; ignored unless it is the open question.
    void answer(const QString &origin, bool allow);

    // The origin asked about now, or an empty text.
    QString current() const { return m_current; }
    // Every page waiting for an answer: the open question's first.
    QStringList waiting() const;

Q_SIGNALS:
    // `origin` is the open question now.
    void asking(const QString &origin);
    // waiting() changed.
    void waitingChanged();

private:
    bool mayAsk(const QString &origin) const;
    void askNext();

    AllowedOrigins *m_allowed;
    int m_intervalMs;
    QString m_current;
    QStringList m_queue;
    QSet<QString> m_settled; // denied, or failed to allow: not asked again
    QElapsedTimer m_sinceLastQuestion;
    QTimer m_next;
};
