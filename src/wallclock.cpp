#include "wallclock.hpp"

bool wall_clock_trusted()
{
    return true;
}
