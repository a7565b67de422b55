// Turns two processor-time stamps from clock() into seconds.
#pragma once

class cTimer
{
  public:
    // Seconds from a_Earlier to a_Later; negative when the stamps come in the other order.
    double diffclock(long a_Later, long a_Earlier);
};
