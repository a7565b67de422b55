#include "converter/cTimer.h"

double cTimer::diffclock(long a_Later, long a_Earlier)
{
    // clock() counts one million ticks per second on this platform.
    return static_cast<double>(a_Later - a_Earlier) / 1000000.0;
}
