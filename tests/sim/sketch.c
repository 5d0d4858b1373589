/*
 * Test sketch for unosim, without the Arduino core: USART0 at 115200 baud
 * (U2X, UBRR = 16 at 16 MHz) and a line "<SKETCH_TEXT> <n>\r\n" every ~100 ms,
 * n counting up from 0 forever.
 *
 * With BIG_TABLE defined it also carries a 20000-byte table in flash (so the
 * image is about 20 KB) and prints "<SKETCH_TEXT> <n> ok" when the table reads
 * back as expected, "<SKETCH_TEXT> <n> BAD" otherwise.
 */
#include <avr/io.h>
#include <avr/pgmspace.h>
#include <stdint.h>
#include <util/delay.h>

#ifndef SKETCH_TEXT
#define SKETCH_TEXT "count"
#endif

#ifdef BIG_TABLE
/* value of entry i; the table holds entries 10000..29999 */
#define V(i) ((uint8_t)(((i)*31u) ^ ((i) >> 7)))
#define X10(p)                                                                                     \
    V(p##0), V(p##1), V(p##2), V(p##3), V(p##4), V(p##5), V(p##6), V(p##7), V(p##8), V(p##9)
#define X100(p)                                                                                    \
    X10(p##0), X10(p##1), X10(p##2), X10(p##3), X10(p##4), X10(p##5), X10(p##6), X10(p##7),        \
            X10(p##8), X10(p##9)
#define X1000(p)                                                                                   \
    X100(p##0), X100(p##1), X100(p##2), X100(p##3), X100(p##4), X100(p##5), X100(p##6),            \
            X100(p##7), X100(p##8), X100(p##9)
#define X10000(p)                                                                                  \
    X1000(p##0), X1000(p##1), X1000(p##2), X1000(p##3), X1000(p##4), X1000(p##5), X1000(p##6),     \
            X1000(p##7), X1000(p##8), X1000(p##9)
static const uint8_t table[20000] PROGMEM = {X10000(1), X10000(2)};

static uint8_t table_ok(void)
{
    for (uint16_t k = 0; k < sizeof table; k++) {
        uint16_t i = k + 10000u;
        if (pgm_read_byte(&table[k]) != V(i))
            return 0;
    }
    return 1;
}
#endif

static void uart_init(void)
{
    UBRR0H = 0;
    UBRR0L = 16; /* 16 MHz / (8 * (16 + 1)) = 117647 baud, -2.1 % */
    UCSR0A = _BV(U2X0);
    UCSR0C = _BV(UCSZ01) | _BV(UCSZ00); /* 8N1 */
    UCSR0B = _BV(TXEN0);
}

static void uart_putc(char c)
{
    while (!(UCSR0A & _BV(UDRE0)))
        ;
    UDR0 = (uint8_t)c;
}

static void uart_puts(const char *s)
{
    while (*s)
        uart_putc(*s++);
}

static void uart_putu(uint32_t v)
{
    char buf[11];
    uint8_t n = 0;
    do {
        buf[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    while (n)
        uart_putc(buf[--n]);
}

int main(void)
{
    uart_init();
#ifdef BIG_TABLE
    uint8_t ok = table_ok();
#endif
    for (uint32_t n = 0;; n++) {
        uart_puts(SKETCH_TEXT " ");
        uart_putu(n);
#ifdef BIG_TABLE
        uart_puts(ok ? " ok" : " BAD");
#endif
        uart_puts("\r\n");
        _delay_ms(100);
    }
}
