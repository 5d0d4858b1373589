#pragma once

#include <QList>
#include <QString>

// An upload may borrow a serial port that a page's serial monitor holds: the
// monitor lets the port go for the upload, as a close would, and opens it
// again when the upload is over, as the desktop IDEs do. Main thread only.
class PortLoans
{
public:
    class Lender
    {
    public:
        virtual ~Lender() = default;
        // Lets the port go when this lender holds `portName`; true if it did.
        virtual bool lend(const QString &portName) = 0;
        // The upload is over: the lender takes its port back.
        virtual void takeBack() = 0;
    };

    // A port borrowed from its lender, handed back when the loan ends. An
    // empty loan borrowed nothing.
    class Loan
    {
    public:
        Loan() = default;
        Loan(Loan &&other) noexcept;
        Loan &operator=(Loan &&other) noexcept;
        Loan(const Loan &) = delete;
        Loan &operator=(const Loan &) = delete;
        ~Loan();

        bool isEmpty() const { return !m_lender; }

    private:
        friend class PortLoans;
        explicit Loan(Lender *lender)
            : m_lender(lender)
        {}
        void end();

        Lender *m_lender = nullptr;
    };

    static void addLender(Lender *lender);
    // A lender that goes away takes nothing back.
    static void removeLender(Lender *lender);
    // Asks whoever holds `portName` to lend it.
    static Loan borrow(const QString &portName);

private:
    static QList<Lender *> &lenders();
};
