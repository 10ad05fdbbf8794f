// The inverter's plausibility limits, keyed by register identifier.
#pragma once

#include <cstdint>

int sun_measurement_limits(const char *id, double *value, double *min_value, double *max_value, const uint16_t *regs);
int sun_measurement_in_range(const char *id, double value, double min_value, double max_value);
