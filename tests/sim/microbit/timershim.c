/*
 * millis(), micros() and delay() for the nRF5 core on QEMU's micro:bit.
 *
 * The core counts time on RTC1, which QEMU 7.2 does not model: its counter
 * stays 0 and the first delay() never returns. These take the time from
 * TIMER0 instead, which QEMU does model, run as a free 32-bit counter at
 * 1 MHz. Linked ahead of the core's archive, they keep its delay.o out of the
 * image. For test images only.
 */
#include <stdint.h>

#define TIMER0_BASE 0x40008000u
#define TIMER0(offset) (*(volatile uint32_t *)(TIMER0_BASE + (offset)))
#define TASKS_START 0x000u
#define TASKS_CLEAR 0x00Cu
#define TASKS_CAPTURE0 0x040u
#define MODE 0x504u
#define BITMODE 0x508u
#define PRESCALER 0x510u
#define CC0 0x540u

extern void yield(void);

static int running;

static void startTimer(void)
{
    TIMER0(MODE) = 0;      /* timer, not counter */
    TIMER0(BITMODE) = 3;   /* 32 bits */
    TIMER0(PRESCALER) = 4; /* 16 MHz / 2^4: one tick a microsecond */
    TIMER0(TASKS_CLEAR) = 1;
    TIMER0(TASKS_START) = 1;
    running = 1;
}

uint32_t micros(void)
{
    if (!running)
        startTimer();
    TIMER0(TASKS_CAPTURE0) = 1;
    return TIMER0(CC0);
}

uint32_t millis(void)
{
    return micros() / 1000u;
}

void delay(uint32_t ms)
{
    const uint32_t start = micros();
    while (micros() - start < ms * 1000u)
        yield();
}
