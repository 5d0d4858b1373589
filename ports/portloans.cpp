/*
 * Finds the lender that holds a port and ties the return of that port to the life of a Loan.
 * Lenders are asked in the order they were added, until one agrees.
 */
#include "portloans.h"

#include <utility>

QList<PortLoans::Lender *> &PortLoans::lenders()
{
    static QList<Lender *> list;
    return list;
}

void PortLoans::addLender(Lender *lender)
{
    lenders().append(lender);
}

void PortLoans::removeLender(Lender *lender)
{
    lenders().removeAll(lender);
}

PortLoans::Loan PortLoans::borrow(const QString &portName)
{
    if (portName.isEmpty())
        return Loan();
    // The loop runs over a copy, so a change to the list inside lend() does not disturb it.
    const QList<Lender *> current = lenders();
    for (Lender *lender : current) {
        if (lender->lend(portName))
            return Loan(lender);
    }
    return Loan();
}

PortLoans::Loan::Loan(Loan &&other) noexcept
    : m_lender(std::exchange(other.m_lender, nullptr))
{}

PortLoans::Loan &PortLoans::Loan::operator=(Loan &&other) noexcept
{
    if (this != &other) {
        end();
        m_lender = std::exchange(other.m_lender, nullptr);
    }
    return *this;
}

PortLoans::Loan::~Loan()
{
    end();
}

void PortLoans::Loan::end()
{
    // The pointer is cleared first, so a second end() does nothing. It is used only if still
    // registered, which is why a lender must be removed before it is destroyed.
    Lender *lender = std::exchange(m_lender, nullptr);
    if (lender && lenders().contains(lender))
        lender->takeBack();
}
