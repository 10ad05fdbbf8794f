#include "measurement_validation.hpp"

#include <cstring>

struct s_power_limit {
    const char *id;
    double max_kw;
};

// Power readings are signed: an export shows as a negative value.
static const s_power_limit power_limits[] = {
    {"PV_P", 6.0},
    {"P_active", 10.0},
    {"P_peak", 10.0},
    {"P_reactive", 10.0},
};

int sun_measurement_limits(const char *id, double *value, double *min_value, double *max_value, const uint16_t *regs)
{
    for (const s_power_limit &limit : power_limits) {
        if (strcmp(id, limit.id) == 0) {
            int32_t raw = (int32_t)(((uint32_t)regs[0] << 16) | regs[1]);
            *value = (double)raw / 1000.0;
            *max_value = limit.max_kw;
            *min_value = -limit.max_kw;
            return 1;
        }
    }
    if (strcmp(id, "Frequency") == 0) {
        *value = regs[0] / 100.0;
        *min_value = 47.0;
        *max_value = 53.0;
        return 1;
    }
    return 0;
}

int sun_measurement_in_range(const char *id, double value, double min_value, double max_value)
{
    // The inverter reports 0 Hz at night, when it is off the grid.
    if (strcmp(id, "Frequency") == 0 && value == 0.0)
        return 1;
    return min_value <= value && value <= max_value;
}
